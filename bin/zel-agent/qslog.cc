// Levelled logger to the standard streams or syslog.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "quarryapi/qas.h"
#include "qslog.h"

// Formats printf-style messages and sends them to the standard streams or to syslog. qslog_init
// picks one printer per kind of message and stores it in the logger; the public calls then go
// through qslog_print, which drops what the level excludes and calls the stored printer under the
// logger's mutex. A logger has to come from qslog_init before any message, and qslog_free ends it.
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

// When a stream is the journal's (JOURNAL_STREAM names its device and
// inode), every line starts with its priority, so that the journal files
// errors as errors; the debug dump's lines each get their own.
static bool
is_journal(FILE *f)
{
	const char *js = getenv("JOURNAL_STREAM");
	unsigned long long dev, ino;
	struct stat st;

	if (js == nullptr || sscanf(js, "%llu:%llu", &dev, &ino) != 2)
		return (false);
	return (fstat(fileno(f), &st) == 0 && st.st_dev == dev &&
	    st.st_ino == ino);
}

// Returns the formatted length without the prefixes, or the negative result of a failed format, in
// which case nothing is written.
static int
journal_print(FILE *f, const char *prio, const char *fmt, va_list ap)
{
	std::string msg;
	va_list aq;
	int n;

	// Formatting consumes a va_list, so the measuring pass works on a copy and leaves ap for the
	// real one.
	va_copy(aq, ap);
	n = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (n < 0)
		return (n);
	// The extra byte is room for the terminating NUL, which the second resize drops again.
	msg.resize((size_t)n + 1);
	(void)vsnprintf(msg.data(), msg.size(), fmt, ap);
	msg.resize((size_t)n);
	// "a\nb" is written in two rounds, bytes 0-1 and then byte 2, each after its own prefix; an
	// empty message writes nothing.
	for (size_t b = 0; b < msg.size();) {
		size_t e = msg.find('\n', b);

		e = e == std::string::npos ? msg.size() : e + 1;
		fputs(prio, f);
		fwrite(msg.data() + b, 1, e - b, f);
		b = e;
	}
	return (n);
}

static int
journal_err(const char *fmt, va_list ap)
{
	return (journal_print(stderr, "<3>", fmt, ap));
}

static int
journal_notice(const char *fmt, va_list ap)
{
	return (journal_print(stderr, "<5>", fmt, ap));
}

static int
journal_info(const char *fmt, va_list ap)
{
	return (journal_print(stdout, "<6>", fmt, ap));
}

static int
journal_debug(const char *fmt, va_list ap)
{
	return (journal_print(stdout, "<7>", fmt, ap));
}

// vsyslog returns no value, so the result is a fixed 1, not a length.
static int
syslog_err(const char *fmt, va_list ap)
{
	vsyslog(LOG_ERR, fmt, ap);
	return (1);
}

static int
syslog_notice(const char *fmt, va_list ap)
{
	vsyslog(LOG_NOTICE, fmt, ap);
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
		// Each stream is tested by itself, as one may lead to the journal while the other is
		// redirected.
		log->err = is_journal(stderr) ? journal_err : std_err;
		log->notice = is_journal(stderr) ? journal_notice : std_err;
		log->info = is_journal(stdout) ? journal_info : std_info;
		log->debug = is_journal(stdout) ? journal_debug : std_info;
	} else {
		log->err = syslog_err;
		log->notice = syslog_notice;
		log->info = syslog_info;
		log->debug = syslog_debug;
		openlog("zel-agent", LOG_PID, LOG_LOCAL0);
	}
	log->level = level;
	PTOK(pthread_mutex_init(&log->mtx, nullptr));
	return (log);
}

// A notice comes with severity QSLOG_ERR, so it passes wherever an error does; the flag only
// changes the printer. A message that is filtered out returns 0.
static int
qslog_print(struct qslog *log, int sev, const char *fmt, va_list ap,
    bool notice = false)
{
	vprint_func *f;
	int r;

	CHECK_OBJ_NOTNULL(log, QSLOG_MAGIC);
	if (log->level < sev)
		return (0);
	f = notice ? log->notice : sev == QSLOG_ERR ? log->err :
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

void
qslog_err_lines(struct qslog *log, const char *text)
{
	AN(text);
	// "a\n\nb" gives three records, the middle one empty; a final line feed adds none. The text is
	// passed as an argument, so a percent sign in it is not read as a format.
	while (*text != '\0') {
		const char *nl = strchr(text, '\n');
		int len = nl != nullptr ? (int)(nl - text) : (int)strlen(text);

		(void)qslog_err(log, "%.*s\n", len, text);
		text += len + (nl != nullptr);
	}
}

int
qslog_notice(struct qslog *log, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = qslog_print(log, QSLOG_ERR, fmt, ap, true);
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
