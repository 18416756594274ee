// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Takes typed values off the front of the fuzzer's bytes; an exhausted input
// gives zeros and empty views, so a target never reads past its data.
struct fuzz_input {
	const uint8_t *p;
	size_t n;

	fuzz_input(const uint8_t *data, size_t size) : p(data), n(size) {}
	bool empty() const { return n == 0; }
	uint8_t byte();
	uint32_t u32();
	// At most max bytes.
	std::string_view bytes(size_t max);
	// Up to the next line feed (dropped) or the end.
	std::string_view line();
	std::string_view rest();
};

// Writes len bytes to this process's scratch file and returns its path.
const char *fuzz_scratch_file(const void *data, size_t len);

// Ends the run with a report the fuzzer shows as a crash.
[[noreturn]] void fuzz_fail(const char *what);
#define FUZZ_CHECK(e) \
	do { \
		if (!(e)) \
			fuzz_fail(#e); \
	} while (0)
