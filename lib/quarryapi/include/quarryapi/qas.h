// Assertion reporter: broken invariants end the process loudly, in every build.
#pragma once

enum QAS_kind_e {
	QAS_SYSCALL = 0,	// a failed call; errno holds its error number
	QAS_INCOMPLETE = 1,	// code that should not be reached
	QAS_ASSERT = 2,		// a broken assertion
};

// Reports function, file, line and condition (kind 0 adds errno's text) on
// standard error, then aborts.
[[noreturn]] void QAS_Fail(const char *func, const char *file, int line,
    const char *cond, int kind);
// The same, followed by a hex dump of the first bytes of the record.
[[noreturn]] void QAS_Fail_Dump(const char *func, const char *file, int line,
    const char *cond, const void *rec, unsigned len, int kind);

#define QAS_ASSERT_IMPL(e, kind) \
	do { \
		if (!(e)) \
			QAS_Fail(__func__, __FILE__, __LINE__, #e, kind); \
	} while (0)

// A condition that must hold.
#define AN(e)		QAS_ASSERT_IMPL((e) != 0, QAS_ASSERT)
#define AZ(e)		QAS_ASSERT_IMPL((e) == 0, QAS_ASSERT)
#define QAS_assert(e)	QAS_ASSERT_IMPL(e, QAS_ASSERT)
// A call that returns 0 on success and an error number otherwise
// (the pthread calls): the number is reported as errno.
#define PTOK(call) \
	do { \
		int qas_rc_ = (call); \
		if (qas_rc_ != 0) { \
			errno = qas_rc_; \
			QAS_Fail(__func__, __FILE__, __LINE__, #call, QAS_SYSCALL); \
		} \
	} while (0)
// A system call that sets errno on failure (result checked by the caller's
// condition).
#define SYSOK(e)	QAS_ASSERT_IMPL(e, QAS_SYSCALL)
// A record pointer that must be set and carry its magic number.
#define CHECK_OBJ_NOTNULL(ptr, magic_value) \
	do { \
		QAS_ASSERT_IMPL((ptr) != nullptr, QAS_ASSERT); \
		QAS_ASSERT_IMPL((ptr)->magic == (magic_value), QAS_ASSERT); \
	} while (0)
#define CHECK_OBJ(ptr, magic_value) \
	QAS_ASSERT_IMPL((ptr)->magic == (magic_value), QAS_ASSERT)
#define INCOMPL() \
	QAS_Fail(__func__, __FILE__, __LINE__, "NEEDLESS_RETURN", QAS_INCOMPLETE)

#include <cerrno>
