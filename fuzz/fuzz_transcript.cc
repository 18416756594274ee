// Transcript lines: QSL_ParseLine on every line of the input, and the round
// trip record -> QSL_FormatRecord -> QSL_ParseLine for a record made of it.
#include <cstring>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "quarryapi/qsl.h"

static void
check_one_record(const std::vector<uint32_t> &w, size_t at)
{
	size_t words = 0;

	FUZZ_CHECK(at < w.size());
	FUZZ_CHECK(QSL_Check(w.data() + at, w.data() + w.size(), &words) == nullptr);
	FUZZ_CHECK(at + words == w.size());
}

// The printed form of a record parses back to the same words.
static void
round_trip(const std::vector<uint32_t> &w)
{
	std::vector<uint32_t> back;
	const char *err = "unset";
	std::string line = QSL_FormatRecord(w.data());

	FUZZ_CHECK(memchr(line.data(), '\n', line.size()) == nullptr);
	FUZZ_CHECK(QSL_ParseLine(line, back, &err));
	FUZZ_CHECK(err == nullptr);
	FUZZ_CHECK(back == w);
}

int
fuzz_one_transcript(const uint8_t *data, size_t size)
{
	fuzz_input in(data, size);

	while (!in.empty()) {
		std::string_view line = in.line();
		std::vector<uint32_t> out;
		const char *err = "unset";

		if (QSL_ParseLine(line, out, &err)) {
			FUZZ_CHECK(err == nullptr);
			check_one_record(out, 0);
			round_trip(out);
		} else if (err == nullptr) {
			size_t i = line.find_first_not_of(" \t");
			FUZZ_CHECK(i == std::string_view::npos || line[i] == '#');
		}
	}

	// Any bytes as one record's payload.
	fuzz_input raw(data, size);
	std::vector<uint32_t> rec;
	unsigned tag = raw.byte();
	uint32_t qxid = raw.u32() & 0x3fffffff;
	std::string_view payload = raw.rest();
	if (QSL_Encode(rec, tag, qxid, payload)) {
		check_one_record(rec, 0);
		FUZZ_CHECK(QSL_LEN(rec.data()) == payload.size() + 1);
		FUZZ_CHECK(memcmp(QSL_CDATA(rec.data()), payload.data(), payload.size()) == 0);
		round_trip(rec);
	}
	return 0;
}
