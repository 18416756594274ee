// Growable byte buffer. Embedded NUL bytes are kept; QSB_finish adds one
// terminating NUL after the data so that text can be read with QSB_data.
#pragma once

#include <cstdarg>
#include <sys/types.h>

#define QSB_FIXEDLEN	0
#define QSB_AUTOEXTEND	1

struct qsb;

// QSB_new(NULL, NULL, 0, QSB_AUTOEXTEND) makes an empty buffer that grows
// as needed. A caller-supplied buffer (buf, len) with QSB_FIXEDLEN never
// grows; data past its end sets the overflow state that QSB_finish reports.
struct qsb *QSB_new(struct qsb *s, char *buf, int len, int flags);
int QSB_bcat(struct qsb *s, const void *buf, ssize_t len);
int QSB_cat(struct qsb *s, const char *str);
int QSB_putc(struct qsb *s, int c);
int QSB_printf(struct qsb *s, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int QSB_vprintf(struct qsb *s, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
// Ends the text: 0, or -1 after an overflow of a fixed buffer.
int QSB_finish(struct qsb *s);
char *QSB_data(const struct qsb *s);
ssize_t QSB_len(const struct qsb *s);
int QSB_error(const struct qsb *s);
void QSB_clear(struct qsb *s);
void QSB_delete(struct qsb *s);
