// Record layout, record checks and the transcript text.
#include "quarryapi/qsl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A record is two header words, then the payload with its NUL, padded with zero bytes to a whole
// word. The first word holds the tag in its top byte and the length in its low 16 bits, the second
// the id in its low 30 bits. The length counts the NUL but not the padding.
TEST(QslRecords, LayoutOfOneRecord)
{
	std::vector<uint32_t> w;

	ASSERT_TRUE(QSL_Encode(w, SLT_ReqURL, 0x3fffffff, "/abcd"));
	ASSERT_EQ(w.size(), 2u + 2u);	// 6 bytes with the NUL: two words
	EXPECT_EQ(w[0], (uint32_t)SLT_ReqURL << 24 | 6u);
	EXPECT_EQ(w[1], 0x3fffffffu);
	EXPECT_EQ(std::string(QSL_CDATA(w.data()), 5), "/abcd");
	EXPECT_EQ(QSL_CDATA(w.data())[5], '\0');
	EXPECT_EQ(QSL_CDATA(w.data())[6], '\0');	// padding
	EXPECT_EQ(QSL_NEXT(w.data()), w.data() + w.size());
	// Bits that are written 0 are ignored on read.
	w[0] |= 0x00ab0000;
	// These two bits lie above the 30-bit id, as 0x00ab0000 lies between tag and length, so the
	// accessors must mask them out.
	w[1] |= 0xc0000000;
	EXPECT_EQ(QSL_TAG(w.data()), (unsigned)SLT_ReqURL);
	EXPECT_EQ(QSL_LEN(w.data()), 6u);
	EXPECT_EQ(QSL_ID(w.data()), 0x3fffffffu);
}

TEST(QslRecords, EveryByteSurvivesTheTranscript)
{
	std::string payload;
	std::vector<uint32_t> a, b;
	const char *err;

	for (int c = 0; c < 256; c++)
		payload += (char)c;
	// Text that already looks like an escape: unless backslashes are escaped too, \x41 would come
	// back as "A" and the last backslash as an unfinished escape.
	payload += "\\x41\\";
	ASSERT_TRUE(QSL_Encode(a, 200, 42, payload));
	std::string line = QSL_FormatRecord(a.data());
	EXPECT_EQ(line.find('\n'), std::string::npos);
	EXPECT_EQ(line.find('\r'), std::string::npos);
	ASSERT_TRUE(QSL_ParseLine(line, b, &err)) << err;
	EXPECT_EQ(a, b);
	// The id comes first, then the tag, here written as a number, which the parser takes as well
	// as a name.
	EXPECT_EQ(line.substr(0, 7), "42 200 ");
}

TEST(QslRecords, TranscriptLines)
{
	struct {
		const char *line;
		const char *payload;	// nullptr: skipped or refused
		bool error;
	} cases[] = {
		{"1 End", "", false},
		{"1 End ", "", false},
		{"1 Debug  two  blanks ", " two  blanks ", false},
		{"7 ReqHeader Host: a\\tb\\x7f\\0", "Host: a\tb\x7f\0", false},
		{"5 255 numbered", "numbered", false},
		{"", nullptr, false},
		{"   ", nullptr, false},
		{"# comment", nullptr, false},
		{"  # indented comment", nullptr, false},
		{"1", nullptr, true},
		{"x Debug a", nullptr, true},
		{"-1 Debug a", nullptr, true},
		{"1073741824 Debug a", nullptr, true},	// above 30 bits
		{"1 NoSuchTag a", nullptr, true},
		{"1 256 a", nullptr, true},
		{"1 Debug a\\", nullptr, true},
		{"1 Debug \\q", nullptr, true},
		{"1 Debug \\x4", nullptr, true},
		{"1 Debug \\xzz", nullptr, true},
	};
	for (const auto &tc : cases) {
		std::vector<uint32_t> w;
		const char *err = nullptr;
		// Three outcomes: a record gives true and no error, a skipped line false and no error, a
		// refused line false and an error. Hence err starts as null for each line.
		bool ok = QSL_ParseLine(tc.line, w, &err);
		EXPECT_EQ(ok, tc.payload != nullptr) << tc.line;
		EXPECT_EQ(err != nullptr, tc.error) << tc.line;
		if (ok) {
			// This length stops at the first NUL, so the payload ending in a decoded \0 counts 10
			// here and 11 after the correction; its record length is 12.
			size_t n = std::char_traits<char>::length(tc.payload);
			if (std::string(tc.line).find("\\0") != std::string::npos)
				n++;
			EXPECT_EQ(QSL_LEN(w.data()), n + 1) << tc.line;
			EXPECT_EQ(std::string(QSL_CDATA(w.data()), n),
			    std::string(tc.payload, n)) << tc.line;
		}
	}
	std::vector<uint32_t> w;
	const char *err;
	// QSL_LENMAX includes the NUL, so this is the longest payload that fits and one more byte is
	// refused.
	std::string longest = "1 Debug " + std::string(QSL_LENMAX - 1, 'a');
	EXPECT_TRUE(QSL_ParseLine(longest, w, &err));
	EXPECT_FALSE(QSL_ParseLine(longest + "a", w, &err));
	EXPECT_NE(err, nullptr);
}

TEST(QslRecords, CheckFindsDamagedRecords)
{
	std::vector<uint32_t> w;
	size_t n = 0;

	ASSERT_TRUE(QSL_Encode(w, SLT_Debug, 1, "abcdefg"));	// 8 bytes: 2 words
	EXPECT_EQ(QSL_Check(w.data(), w.data() + w.size(), &n), nullptr);
	EXPECT_EQ(n, 4u);
	EXPECT_NE(QSL_Check(w.data(), w.data() + 1, &n), nullptr);
	// The header is whole here, but the second payload word is cut off; one word, as above, is not
	// even a header.
	EXPECT_NE(QSL_Check(w.data(), w.data() + 3, &n), nullptr);
	std::vector<uint32_t> bad = w;
	// On a little-endian machine the top byte of the last word is the eighth payload byte.
	bad[3] |= 0xff000000u;	// the NUL overwritten
	EXPECT_NE(QSL_Check(bad.data(), bad.data() + bad.size(), &n), nullptr);
	bad = w;
	bad[0] &= 0xff000000u;	// length 0: no NUL at all
	EXPECT_NE(QSL_Check(bad.data(), bad.data() + bad.size(), &n), nullptr);
	bad = w;
	bad[0] |= 0xffff;	// runs past the data
	EXPECT_NE(QSL_Check(bad.data(), bad.data() + bad.size(), &n), nullptr);
}

// A cursor reads its first run, then each further run in order; empty
// runs, also the first one, are passed over.
TEST(QslRecords, CursorReadsItsRunsInOrder)
{
	std::vector<uint32_t> w;

	// Payloads of 4, 7, 10 and 13 bytes with the NUL take 1 to 4 words, so stepping by a fixed
	// size would miss the next record.
	for (uint32_t id = 1; id <= 4; id++)
		ASSERT_TRUE(QSL_Encode(w, SLT_Debug, id, std::string(id * 3, 'r')));
	// Taken only once all records are encoded, since a growing vector may move its data. r[4] is
	// the end of the last record.
	const uint32_t *r[5] = {w.data()};
	for (int i = 1; i < 5; i++)
		r[i] = QSL_NEXT(r[i - 1]);
	const struct {
		const char *name;
		std::vector<std::pair<int, int>> runs;	// records [first, last), the first run first
		std::vector<uint32_t> ids;
	} cases[] = {
		{"one run", {{0, 4}}, {1, 2, 3, 4}},
		{"runs", {{0, 1}, {1, 3}, {3, 4}}, {1, 2, 3, 4}},
		{"empty first run", {{0, 0}, {2, 4}}, {3, 4}},
		{"empty runs between", {{1, 2}, {2, 2}, {2, 2}, {0, 1}}, {2, 1}},
		{"only empty runs", {{0, 0}, {4, 4}}, {}},
	};
	for (const auto &c : cases) {
		std::vector<QSL_span> spans;
		struct QSL_cursor cur;
		std::vector<uint32_t> got;

		for (size_t i = 1; i < c.runs.size(); i++)
			spans.push_back({r[c.runs[i].first], r[c.runs[i].second]});
		QSL_CursorInit(&cur, r[c.runs[0].first], r[c.runs[0].second]);
		// The cursor points into spans, so these are set after the last push_back.
		cur.span = spans.data();
		cur.span_end = spans.data() + spans.size();
		while (QSL_Next(&cur))
			got.push_back(QSL_ID(cur.rec));
		EXPECT_EQ(got, c.ids) << c.name;
		// A cursor that has run out keeps returning 0.
		EXPECT_EQ(QSL_Next(&cur), 0) << c.name;
	}
}

TEST(QslRecords, FileHeaderNamesWhatIsWrong)
{
	const struct {
		// The version is four bytes, lowest first: 0, 1, 0, 0 reads as 256, which a check of the
		// first byte alone would report as 0.
		const char *bytes;	// 8 bytes
		const char *fault;
	} cases[] = {
		{"QSLF\x01\0\0\0", ""},
		{"QSLF\x02\0\0\0", "log format version 2 is not supported (only version 1)"},
		{"QSLF\0\x01\0\0", "log format version 256 is not supported (only version 1)"},
		{"QSLF\0\0\0\0", "log format version 0 is not supported (only version 1)"},
		{"QSLG\x01\0\0\0", "not a log file"},
		{"hello, w", "not a log file"},
	};

	for (const auto &c : cases)
		EXPECT_EQ(QSL_FileHeaderFault(c.bytes), c.fault) << c.bytes;
}

}  // namespace
