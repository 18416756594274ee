// Levelled logger to the standard streams or syslog.

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

#include "quarryapi/qas.h"
#include "qslog.h"

static int
std_err(const char *fmt, va_list ap)
{
	return (vfprintf(stderr, fmt, ap));
}

static int
std_info(const char *fmt, va_list ap)
{
	return (vfprintf(stdout, fmt, ap));
}

static int
syslog_err(const char *fmt, va_list ap)
{
	vsyslog(LOG_ERR, fmt, ap);
	return (1);
}

static int
syslog_info(const char *fmt, va_list ap)
{
	vsyslog(LOG_INFO, fmt, ap);
	return (1);
}

static int
syslog_debug(const char *fmt, va_list ap)
{
	vsyslog(LOG_DEBUG, fmt, ap);
	return (1);
}

struct qslog *
qslog_init(struct qslog *logger, int output, int level)
{
	struct qslog *log;

	// Reconfiguring a live logger is not supported.
	QAS_assert(logger == nullptr);
	log = static_cast<struct qslog *>(calloc(1, sizeof *log));
	AN(log);
	log->magic = QSLOG_MAGIC;
	if (output != QSLOG_SYSLOG) {
		// A pipe to a journal would get info lines in bursts, or lose
		// them in a crash.
		(void)setvbuf(stdout, nullptr, _IOLBF, 0);
		log->err = std_err;
		log->info = std_info;
		log->debug = std_info;
	} else {
		log->err = syslog_err;
		log->info = syslog_info;
		log->debug = syslog_debug;
		openlog("zel-agent", LOG_PID, LOG_LOCAL0);
	}
	log->level = level;
	PTOK(pthread_mutex_init(&log->mtx, nullptr));
	return (log);
}

static int
qslog_print(struct qslog *log, int sev, const char *fmt, va_list ap)
{
	vprint_func *f;
	int r;

	CHECK_OBJ_NOTNULL(log, QSLOG_MAGIC);
	if (log->level < sev)
		return (0);
	f = sev == QSLOG_ERR ? log->err :
	    sev == QSLOG_INFO ? log->info : log->debug;
	(void)pthread_mutex_lock(&log->mtx);
	r = f(fmt, ap);
	(void)pthread_mutex_unlock(&log->mtx);
	return (r);
}

int
qslog_err(struct qslog *log, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = qslog_print(log, QSLOG_ERR, fmt, ap);
	va_end(ap);
	return (r);
}

int
qslog_info(struct qslog *log, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = qslog_print(log, QSLOG_INFO, fmt, ap);
	va_end(ap);
	return (r);
}

int
qslog_debug(struct qslog *log, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = qslog_print(log, QSLOG_DEBUG, fmt, ap);
	va_end(ap);
	return (r);
}

void
qslog_free(struct qslog **logp)
{
	struct qslog *log;

	AN(logp);
	log = *logp;
	*logp = nullptr;
	CHECK_OBJ_NOTNULL(log, QSLOG_MAGIC);
	log->magic = 0;
	free(log);
}
