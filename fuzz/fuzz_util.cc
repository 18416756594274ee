/*
 * Hands out pieces of the fuzzer's input, keeps one scratch file per process and reports failed
 * checks. The views returned point into the input, so they must not outlive it. A scratch call
 * overwrites the previous content, so finish with that first.
 */
#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Present in sanitizer builds only.
extern "C" void __sanitizer_report_error_summary(const char *) __attribute__((weak));

uint8_t
fuzz_input::byte()
{
	if (n == 0)
		return 0;
	n--;
	return *p++;
}

uint32_t
fuzz_input::u32()
{
	uint32_t v = 0;

	// The first byte ends up highest: with only 01 02 left, the result is 0x01020000.
	for (int i = 0; i < 4; i++)
		v = v << 8 | byte();
	return v;
}

std::string_view
fuzz_input::bytes(size_t max)
{
	size_t k = max < n ? max : n;
	std::string_view v((const char *)p, k);

	p += k;
	n -= k;
	return v;
}

std::string_view
fuzz_input::line()
{
	const void *nl = memchr(p, '\n', n);
	size_t k = nl != nullptr ? (size_t)((const uint8_t *)nl - p) : n;
	std::string_view v((const char *)p, k);

	p += k;
	n -= k;
	// Bytes left here mean p stands on the line feed, so "a\n" leaves the input empty after one
	// line.
	if (n > 0) {
		p++;
		n--;
	}
	return v;
}

std::string_view
fuzz_input::rest()
{
	return bytes(n);
}

static std::string scratch_path;

static void
remove_scratch(void)
{
	unlink(scratch_path.c_str());
}

const char *
fuzz_scratch_file(const void *data, size_t len)
{
	std::string &path = scratch_path;
	FILE *f;

	if (path.empty()) {
		const char *dir = getenv("TMPDIR");
		path = std::string(dir != nullptr && *dir ? dir : "/tmp") +
		    "/zel-fuzz." + std::to_string(getpid());
		// Registered after scratch_path is constructed, so the handler runs before that string is
		// destroyed.
		atexit(remove_scratch);
	}
	f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		fuzz_fail("cannot write the scratch file");
	if (len > 0 && fwrite(data, 1, len, f) != len)
		fuzz_fail("cannot write the scratch file");
	// Closing flushes the data, so a reader opening the path sees all of it.
	fclose(f);
	return path.c_str();
}

void
fuzz_fail(const char *what)
{
	std::string msg = std::string("fuzz check failed: ") + what;

	// Standard error may be closed (-close_fd_mask); the report channel is not.
	if (__sanitizer_report_error_summary != nullptr)
		__sanitizer_report_error_summary(msg.c_str());
	else
		fprintf(stderr, "%s\n", msg.c_str());
	abort();
}
