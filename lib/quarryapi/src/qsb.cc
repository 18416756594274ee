/*
 * Builds a string piece by piece in a buffer that is either the caller's or allocated here.
 * Appended bytes go in at len, and reserve makes room by doubling the buffer when QSB_AUTOEXTEND
 * is set, or else marks the string as overflowed. That mark makes later appends fail until
 * QSB_clear. Call QSB_finish before using the data as a C string, since QSB_bcat writes no NUL.
 */
#include "quarryapi/qsb.h"

#include "quarryapi/qas.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct qsb {
	char *buf;
	size_t len;	// bytes of data
	size_t cap;	// bytes of buf, one kept for the terminating NUL
	int flags;
	bool own_buf;	// buf was allocated here
	bool own_rec;	// the record was allocated here
	bool overflow;
};

static bool
reserve(struct qsb *s, size_t more)
{
	size_t want, ncap;
	char *nbuf;

	if (s->overflow)
		return false;
	// One byte more for the NUL: with cap 64, len 60 and 10 bytes to add, want is 71 and the
	// buffer grows to 128.
	want = s->len + more + 1;
	if (want <= s->cap)
		return true;
	if (!(s->flags & QSB_AUTOEXTEND)) {
		s->overflow = true;
		return false;
	}
	ncap = s->cap < 64 ? 64 : s->cap;
	while (ncap < want)
		ncap *= 2;
	if (s->own_buf) {
		nbuf = static_cast<char *>(realloc(s->buf, ncap));
		AN(nbuf);
	} else {
		// The caller's buffer must not be passed to realloc, so its data moves to a heap buffer
		// that QSB_delete will free.
		nbuf = static_cast<char *>(malloc(ncap));
		AN(nbuf);
		if (s->len)
			memcpy(nbuf, s->buf, s->len);
		s->own_buf = true;
	}
	s->buf = nbuf;
	s->cap = ncap;
	return true;
}

struct qsb *
QSB_new(struct qsb *s, char *buf, int len, int flags)
{
	if (s == nullptr) {
		s = static_cast<struct qsb *>(calloc(1, sizeof *s));
		AN(s);
		s->own_rec = true;
	} else {
		bool own = s->own_rec;
		memset(s, 0, sizeof *s);
		s->own_rec = own;
	}
	s->flags = flags;
	if (buf != nullptr && len > 0) {
		s->buf = buf;
		s->cap = (size_t)len;
	} else {
		AN(flags & QSB_AUTOEXTEND);
		s->cap = 64;
		s->buf = static_cast<char *>(malloc(s->cap));
		AN(s->buf);
		s->own_buf = true;
	}
	s->buf[0] = '\0';
	return s;
}

int
QSB_bcat(struct qsb *s, const void *buf, ssize_t len)
{
	AN(s);
	QAS_assert(len >= 0);
	if (len == 0)
		return 0;
	AN(buf);
	if (!reserve(s, (size_t)len))
		return -1;
	memcpy(s->buf + s->len, buf, (size_t)len);
	s->len += (size_t)len;
	return 0;
}

int
QSB_cat(struct qsb *s, const char *str)
{
	AN(str);
	return QSB_bcat(s, str, (ssize_t)strlen(str));
}

int
QSB_putc(struct qsb *s, int c)
{
	char ch = (char)c;

	return QSB_bcat(s, &ch, 1);
}

int
QSB_vprintf(struct qsb *s, const char *fmt, va_list ap)
{
	va_list aq;
	int n;

	AN(s);
	AN(fmt);
	if (s->overflow)
		return -1;
	// The first attempt consumes the copy, which leaves ap usable for the second one after the
	// buffer has grown.
	va_copy(aq, ap);
	n = vsnprintf(s->buf + s->len, s->cap - s->len, fmt, aq);
	va_end(aq);
	QAS_assert(n >= 0);
	// An n equal to the space left does not fit either, as vsnprintf needs a byte for the NUL.
	if ((size_t)n >= s->cap - s->len) {
		if (!reserve(s, (size_t)n))
			return -1;
		n = vsnprintf(s->buf + s->len, s->cap - s->len, fmt, ap);
	}
	s->len += (size_t)n;
	return 0;
}

int
QSB_printf(struct qsb *s, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = QSB_vprintf(s, fmt, ap);
	va_end(ap);
	return r;
}

int
QSB_finish(struct qsb *s)
{
	AN(s);
	s->buf[s->len < s->cap ? s->len : s->cap - 1] = '\0';
	return s->overflow ? -1 : 0;
}

char *
QSB_data(const struct qsb *s)
{
	AN(s);
	return s->buf;
}

ssize_t
QSB_len(const struct qsb *s)
{
	AN(s);
	return (ssize_t)s->len;
}

int
QSB_error(const struct qsb *s)
{
	AN(s);
	return s->overflow ? -1 : 0;
}

void
QSB_clear(struct qsb *s)
{
	AN(s);
	s->len = 0;
	s->overflow = false;
	s->buf[0] = '\0';
}

void
QSB_delete(struct qsb *s)
{
	AN(s);
	if (s->own_buf)
		free(s->buf);
	if (s->own_rec)
		free(s);
	else
		memset(s, 0, sizeof *s);
}
