// Levelled logger to the standard streams or syslog.
#pragma once

#include <cstdarg>
#include <pthread.h>

#include "quarryapi/qas.h"

typedef int vprint_func(const char *fmt, va_list ap);

enum qslog_logger {
	QSLOG_SYSLOG = 0,
	QSLOG_FOREGROUND = 1,
};

enum qslog_severity {
	QSLOG_ERR = 0,
	QSLOG_INFO = 1,
	QSLOG_DEBUG = 2,
};

struct qslog {
	unsigned magic;
#define QSLOG_MAGIC	0xb80d96f8U
	vprint_func *err;
	vprint_func *notice;
	vprint_func *info;
	vprint_func *debug;
	int level;
	pthread_mutex_t mtx;
};

struct qslog *qslog_init(struct qslog *logger, int output, int level);
int qslog_err(struct qslog *log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Said at -v 0 like an error, on the same stream, but filed as a notice:
// lines that are no fault (start, stop, a peer or the log back).
// Each line of text (lines end in a line feed) as an error line of its
// own: one syslog record each.
void qslog_err_lines(struct qslog *log, const char *text);
int qslog_notice(struct qslog *log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int qslog_info(struct qslog *log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int qslog_debug(struct qslog *log, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void qslog_free(struct qslog **log);

// Whether a message of this level is printed: checked first where making
// the message's arguments costs something (escaping, look-ups).
inline bool
qslog_wants(const struct qslog *log, int sev)
{
	CHECK_OBJ_NOTNULL(log, QSLOG_MAGIC);
	return log->level >= sev;
}
