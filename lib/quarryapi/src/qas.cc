/*
 * Reports a failed assertion on standard error and aborts the process; the dump variant first
 * prints the start of the offending record, then ends in the same function.
 */
#include "quarryapi/qas.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void
QAS_Fail(const char *func, const char *file, int line, const char *cond, int kind)
{
	// Saved first, because the fprintf calls below may change errno before it is printed.
	int err = errno;
	char buf[256];

	if (kind == QAS_INCOMPLETE)
		fprintf(stderr, "Incomplete code in %s(), %s line %d:\n", func, file, line);
	else
		fprintf(stderr, "Assert error in %s(), %s line %d:\n"
		    "  Condition(%s) not true.\n", func, file, line, cond);
	if (kind == QAS_SYSCALL)
		fprintf(stderr, "  errno = %d (%s)\n", err,
		    strerror_r(err, buf, sizeof buf));
	fflush(stderr);
	abort();
}

void
QAS_Fail_Dump(const char *func, const char *file, int line, const char *cond,
    const void *rec, unsigned len, int kind)
{
	const unsigned char *p = static_cast<const unsigned char *>(rec);

	if (p != nullptr) {
		fprintf(stderr, "Record at %p:", rec);
		// At most 64 bytes are shown, 16 to a row.
		for (unsigned i = 0; i < len && i < 64; i++)
			fprintf(stderr, "%s%02x", i % 16 ? " " : "\n  ", p[i]);
		fputc('\n', stderr);
	}
	QAS_Fail(func, file, line, cond, kind);
}
