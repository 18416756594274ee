/*
 * Tests a growing string buffer, the binary encoding of log records and their one-line text form.
 * The record tests append words to a vector, then read them back through a cursor or format them
 * as text again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "quarryapi/qsb.h"
#include "quarryapi/qsl.h"

TEST(Qsb, GrowsAndKeepsEmbeddedNul)
{
	struct qsb *s = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	std::string big(10000, 'x');

	ASSERT_EQ(QSB_bcat(s, "a\0b", 3), 0);
	ASSERT_EQ(QSB_bcat(s, big.data(), (ssize_t)big.size()), 0);
	ASSERT_EQ(QSB_putc(s, 'z'), 0);
	ASSERT_EQ(QSB_printf(s, "%d-%s", 42, "end"), 0);
	ASSERT_EQ(QSB_finish(s), 0);
	// 3 + 10000 + 1 + 6 = 10010: the embedded NUL counts, the terminating one does not.
	ASSERT_EQ(QSB_len(s), (ssize_t)(3 + big.size() + 1 + 6));
	EXPECT_EQ(memcmp(QSB_data(s), "a\0b", 3), 0);
	EXPECT_STREQ(QSB_data(s) + 3 + big.size(), "z42-end");
	QSB_clear(s);
	ASSERT_EQ(QSB_finish(s), 0);
	EXPECT_EQ(QSB_len(s), 0);
	EXPECT_STREQ(QSB_data(s), "");
	QSB_delete(s);
}

TEST(QslRecord, EncodeCheckAndCursor)
{
	std::vector<uint32_t> w;
	struct QSL_cursor c;
	size_t n;

	ASSERT_TRUE(QSL_Encode(w, SLT_ReqURL, 7, "/abc"));
	ASSERT_TRUE(QSL_Encode(w, SLT_End, 7, ""));
	ASSERT_EQ(QSL_Check(w.data(), w.data() + w.size(), &n), nullptr);
	// The first record alone: two header words, and "/abc" with its NUL padded from five bytes to
	// two words.
	EXPECT_EQ(n, 4u);
	QSL_CursorInit(&c, w.data(), w.data() + w.size());
	ASSERT_EQ(QSL_Next(&c), 1);
	EXPECT_EQ(QSL_TAG(c.rec), (unsigned)SLT_ReqURL);
	EXPECT_EQ(QSL_ID(c.rec), 7u);
	EXPECT_STREQ(QSL_CDATA(c.rec), "/abc");
	ASSERT_EQ(QSL_Next(&c), 1);
	EXPECT_EQ(QSL_TAG(c.rec), (unsigned)SLT_End);
	EXPECT_EQ(QSL_Next(&c), 0);
	// Three words cut the four-word first record short.
	EXPECT_NE(QSL_Check(w.data(), w.data() + 3, &n), nullptr);
}

TEST(QslText, LineRoundTrip)
{
	const char *lines[] = {
		"12 ReqHeader Host: example.com",
		"12 Debug zel-body:a\\0b\\\\c\\n\\r\\t\\x01\\xff",
		"3 200 payload of a numbered tag",
		"4 End",
	};
	for (const char *line : lines) {
		std::vector<uint32_t> w;
		const char *err;
		ASSERT_TRUE(QSL_ParseLine(line, w, &err)) << line;
		EXPECT_EQ(QSL_FormatRecord(w.data()), line);
	}
	std::vector<uint32_t> w;
	const char *err;
	EXPECT_FALSE(QSL_ParseLine("# comment", w, &err));
	// False with a null err means a line to skip; the malformed lines below set err.
	EXPECT_EQ(err, nullptr);
	EXPECT_FALSE(QSL_ParseLine("x ReqURL /", w, &err));
	EXPECT_NE(err, nullptr);
	EXPECT_FALSE(QSL_ParseLine("1 NoSuchTag /", w, &err));
	EXPECT_NE(err, nullptr);
	EXPECT_FALSE(QSL_ParseLine("1 Debug a\\q", w, &err));
	EXPECT_NE(err, nullptr);
}
