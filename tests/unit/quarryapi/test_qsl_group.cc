// Grouping of records into request groups, and the per-transaction cursor.
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct tx_seen {
	unsigned level;
	uint32_t qxid, parent;
	int type, reason;
	std::vector<std::string> recs;	// transcript lines
};

struct collector {
	std::vector<std::vector<tx_seen>> groups;
	int stop_after = -1;	// return 1 from the call with this index
};

int
collect(struct QSL *, struct QSL_transaction *const trans[], void *priv)
{
	collector *c = static_cast<collector *>(priv);
	std::vector<tx_seen> g;

	for (unsigned i = 0; trans[i] != nullptr; i++) {
		QSL_transaction *tx = trans[i];
		tx_seen t{tx->level, tx->qxid, tx->qxid_parent, tx->type, tx->reason, {}};
		while (QSL_Next(tx->c)) {
			t.recs.push_back(QSL_FormatRecord(tx->c->rec));
			// The cursor only ever names records of its own transaction.
			if (tx->type != QSL_t_raw) {
				EXPECT_EQ(QSL_ID(tx->c->rec), tx->qxid);
			}
		}
		EXPECT_EQ(QSL_Next(tx->c), 0);
		g.push_back(t);
	}
	c->groups.push_back(g);
	return (int)c->groups.size() - 1 == c->stop_after ? 1 : 0;
}

std::vector<uint32_t>
words_of(const std::string &text)
{
	std::vector<uint32_t> w;
	std::istringstream in(text);
	std::string line;
	const char *err;

	while (std::getline(in, line)) {
		if (!QSL_ParseLine(line, w, &err)) {
			EXPECT_EQ(err, nullptr) << line;
		}
	}
	return w;
}

struct grouper {
	collector c;
	QSL_group *g;
	explicit grouper(unsigned limit = 1000, int grouping = QSL_g_request)
	    : g(QSL_GroupNew(grouping, limit, collect, &c, nullptr)) {}
	~grouper() { QSL_GroupDelete(&g); }
	int feed(const std::string &text) {
		std::vector<uint32_t> w = words_of(text);
		return QSL_GroupFeed(g, w.data(), w.data() + w.size());
	}
	// "qxid:level" of each transaction of group i, in delivery order.
	std::string shape(size_t i) const {
		std::string s;
		for (const tx_seen &t : c.groups.at(i))
			s += (s.empty() ? "" : " ") + std::to_string(t.qxid) + ":" +
			    std::to_string(t.level);
		return s;
	}
};

// Everything delivered, as text.
std::string
render(const collector &c)
{
	std::string s;

	for (const auto &g : c.groups) {
		s += "group\n";
		for (const tx_seen &t : g) {
			s += std::to_string(t.level) + " " + std::to_string(t.qxid) + " " +
			    std::to_string(t.parent) + " " + std::to_string(t.type) + " " +
			    std::to_string(t.reason) + "\n";
			for (const std::string &r : t.recs)
				s += r + "\n";
		}
	}
	return s;
}

TEST(QslGroup, ExampleTranscriptGroupsByRequest)
{
	std::ifstream in(ZEL_SOURCE_DIR "/examples/example.txt");
	std::stringstream ss;
	grouper gr;

	ASSERT_TRUE(in);
	ss << in.rdbuf();
	ASSERT_EQ(gr.feed(ss.str()), 0);
	EXPECT_EQ(QSL_GroupPending(gr.g), 0u);	// the session ended too
	ASSERT_EQ(gr.c.groups.size(), 5u);
	EXPECT_EQ(gr.shape(0), "2:1 3:2");
	EXPECT_EQ(gr.shape(1), "4:1");
	EXPECT_EQ(gr.shape(2), "5:1 6:2");
	EXPECT_EQ(gr.shape(3), "7:1 8:2 9:2 10:3");
	EXPECT_EQ(gr.shape(4), "11:1 12:2");
	const tx_seen &esi = gr.c.groups[3][2];
	EXPECT_EQ(esi.type, QSL_t_req);
	EXPECT_EQ(esi.reason, QSL_r_esi);
	EXPECT_EQ(esi.parent, 7u);
	EXPECT_EQ(gr.c.groups[3][3].type, QSL_t_bereq);
	EXPECT_EQ(gr.c.groups[0][0].parent, 1u);	// the session, not delivered
	EXPECT_EQ(gr.c.groups[0][0].recs.front(), "2 Begin req 1 rxreq");
	EXPECT_EQ(gr.c.groups[0][0].recs.back(), "2 End");
}

TEST(QslGroup, CursorSkipsInterleavedRecords)
{
	grouper gr;

	ASSERT_EQ(gr.feed(
	    "10 Begin req 0 rxreq\n"
	    "20 Begin req 0 rxreq\n"
	    "10 ReqURL /a\n"
	    "20 ReqURL /b\n"
	    "10 Link bereq 11 fetch\n"
	    "11 Begin bereq 10 fetch\n"
	    "20 End\n"
	    "11 Storage malloc s0\n"
	    "10 RespStatus 200\n"
	    "11 End\n"
	    "10 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	EXPECT_EQ(gr.shape(0), "20:1");
	EXPECT_EQ(gr.shape(1), "10:1 11:2");
	std::vector<std::string> want10 = {"10 Begin req 0 rxreq", "10 ReqURL /a",
	    "10 Link bereq 11 fetch", "10 RespStatus 200", "10 End"};
	std::vector<std::string> want11 = {"11 Begin bereq 10 fetch",
	    "11 Storage malloc s0", "11 End"};
	EXPECT_EQ(gr.c.groups[1][0].recs, want10);
	EXPECT_EQ(gr.c.groups[1][1].recs, want11);
}

// Feeds, each with every group delivered so far.
struct group_step {
	const char *feed;
	std::vector<std::string> shapes;	// grouper::shape of each
};

TEST(QslGroup, ShapesTable)
{
	const struct {
		const char *what;
		std::vector<group_step> steps;
	} cases[] = {
	    {"children come in the order they began, each right after its "
	     "parent, whatever order the parent announced them in",
	     {{"1 Begin req 0 rxreq\n"
	       "1 Link req 2 esi\n"
	       "1 Link req 3 esi\n"
	       "3 Begin req 1 esi\n"
	       "3 Link bereq 4 fetch\n"
	       "2 Begin req 1 esi\n"
	       "4 Begin bereq 3 fetch\n"
	       "4 End\n"
	       "2 End\n"
	       "3 End\n"
	       "1 End\n", {"1:1 3:2 4:3 2:2"}}}},
	    {"a wrong announcement does not hold the group: 1 announces 2, "
	     "but 2 says it belongs to 5",
	     {{"1 Begin req 0 rxreq\n"
	       "1 Link bereq 2 fetch\n"
	       "1 End\n"
	       "2 Begin bereq 5 fetch\n", {"1:1"}},
	      {"2 End\n", {"1:1", "2:1"}}}},
	    {"a req is only ever below a req: one under a fetch starts a group",
	     {{"1 Begin bereq 0 fetch\n"
	       "2 Begin req 1 rxreq\n"
	       "2 End\n"
	       "1 End\n", {"2:1", "1:1"}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		grouper gr;
		for (const group_step &st : c.steps) {
			std::vector<std::string> got;

			ASSERT_EQ(gr.feed(st.feed), 0) << st.feed;
			for (size_t i = 0; i < gr.c.groups.size(); i++)
				got.push_back(gr.shape(i));
			EXPECT_EQ(got, st.shapes) << st.feed;
		}
	}
}

TEST(QslGroup, AnnouncedChildIsWaitedFor)
{
	grouper gr;

	ASSERT_EQ(gr.feed(
	    "1 Begin req 0 rxreq\n"
	    "1 Link bereq 2 bgfetch\n"
	    "1 End\n"), 0);
	EXPECT_TRUE(gr.c.groups.empty());
	ASSERT_EQ(gr.feed("2 Begin bereq 1 bgfetch\n"), 0);
	EXPECT_TRUE(gr.c.groups.empty());
	ASSERT_EQ(gr.feed("2 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.shape(0), "1:1 2:2");
	EXPECT_EQ(gr.c.groups[0][1].reason, QSL_r_bgfetch);
	EXPECT_EQ(QSL_GroupPending(gr.g), 0u);
}

TEST(QslGroup, OrphansAndHiddenTransactions)
{
	grouper gr;

	ASSERT_EQ(gr.feed(
	    // A fetch whose request is not known: a group of its own.
	    "7 Begin bereq 6 fetch\n"
	    "7 End\n"
	    // A session with a request: only the request is delivered.
	    "1 Begin sess 0 http_1\n"
	    "1 Link req 2 rxreq\n"
	    "2 Begin req 1 rxreq\n"
	    "2 End\n"
	    "1 End\n"
	    // Records of no transaction, and a raw transaction.
	    "0 Debug no transaction\n"
	    "9 Begin raw 0 unknown\n"
	    "9 Debug raw\n"
	    "9 End\n"
	    // Records of a transaction whose Begin was never seen.
	    "12 ReqURL /late\n"
	    "12 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 3u);
	EXPECT_EQ(gr.shape(0), "7:1");
	EXPECT_EQ(gr.c.groups[0][0].parent, 6u);
	EXPECT_EQ(gr.c.groups[0][0].type, QSL_t_bereq);
	EXPECT_EQ(gr.shape(1), "2:1");
	EXPECT_EQ(gr.shape(2), "12:1");
	EXPECT_EQ(gr.c.groups[2][0].type, QSL_t_unknown);
	EXPECT_EQ(QSL_GroupPending(gr.g), 0u);
}

TEST(QslGroup, LimitDeliversOldestGroupWithWarning)
{
	grouper gr(3);

	ASSERT_EQ(gr.feed(
	    "1 Begin req 0 rxreq\n"
	    "1 Link bereq 2 fetch\n"	// 1 and its announced child: 2 kept
	    "5 Begin req 0 rxreq\n"	// 3 kept
	    "6 Begin req 0 rxreq\n"),	// 4 > 3: the group of 1 goes
	    0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	ASSERT_EQ(gr.shape(0), "1:1");
	const std::vector<std::string> &r = gr.c.groups[0][0].recs;
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r.back(), "1 Overflow " QSL_OVERFLOW_LIMIT);
	EXPECT_EQ(QSL_GroupPending(gr.g), 2u);

	// The child turns up later: its parent is gone, it stands alone.
	ASSERT_EQ(gr.feed("2 Begin bereq 1 fetch\n2 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	EXPECT_EQ(gr.shape(1), "2:1");
	EXPECT_EQ(gr.c.groups[1][0].parent, 1u);
}

// A long session is not pushed out by the requests it carries: its later
// records never turn up as a group of their own.
TEST(QslGroup, LimitLeavesSessionsAlone)
{
	grouper gr(2);
	std::string text = "1 Begin sess 0 http_1\n";

	for (int id = 10; id < 20; id += 2) {
		std::string i = std::to_string(id), j = std::to_string(id + 1);
		text += "1 Link req " + i + " rxreq\n" + i + " Begin req 1 rxreq\n" +
		    j + " Begin req 1 rxreq\n" + i + " End\n";
	}
	text += "1 SessClose REM_CLOSE 1.0\n1 End\n";
	ASSERT_EQ(gr.feed(text), 0);
	ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
	ASSERT_EQ(gr.c.groups.size(), 10u);
	for (const auto &g : gr.c.groups) {
		EXPECT_EQ(g[0].type, QSL_t_req);
		EXPECT_NE(g[0].qxid, 1u);
	}
	EXPECT_EQ(QSL_GroupPending(gr.g), 0u);
}

TEST(QslGroup, FlushDeliversIncompleteGroupsOldestFirst)
{
	grouper gr;

	ASSERT_EQ(gr.feed(
	    "3 Begin req 0 rxreq\n"
	    "3 Link bereq 4 fetch\n"	// never begins
	    "1 Begin req 0 rxreq\n"
	    "1 Link bereq 2 fetch\n"
	    "2 Begin bereq 1 fetch\n"
	    "2 End\n"
	    "1 End\n"	// complete
	    "8 Begin req 0 rxreq\n"
	    "8 ReqURL /x\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
	ASSERT_EQ(gr.c.groups.size(), 3u);
	EXPECT_EQ(gr.shape(1), "3:1");
	EXPECT_EQ(gr.shape(2), "8:1");
	EXPECT_EQ(gr.c.groups[1][0].recs.back(), "3 Overflow " QSL_OVERFLOW_END);
	EXPECT_EQ(gr.c.groups[2][0].recs,
	    (std::vector<std::string>{"8 Begin req 0 rxreq", "8 ReqURL /x",
	    "8 Overflow " QSL_OVERFLOW_END}));
	EXPECT_EQ(QSL_GroupPending(gr.g), 0u);
}

// A transaction that logs without end is delivered in pieces, losing
// nothing, instead of growing for ever.
TEST(QslGroup, OversizedGroupIsDeliveredInPieces)
{
	std::string big(QSL_LENMAX - 1, 'b');
	std::vector<uint32_t> w;
	grouper gr;
	size_t fed = 1, got = 0, overflow = 0;

	ASSERT_TRUE(QSL_Encode(w, SLT_Begin, 1, "req 0 rxreq"));
	while (w.size() < QSL_GROUP_WORDS_MAX + QSL_GROUP_WORDS_MAX / 2) {
		ASSERT_TRUE(QSL_Encode(w, SLT_Debug, 1, big));
		fed++;
	}
	ASSERT_EQ(QSL_GroupFeed(gr.g, w.data(), w.data() + w.size()), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.c.groups[0][0].recs.back(), "1 Overflow " QSL_OVERFLOW_SIZE);
	ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	for (const auto &g : gr.c.groups)
		for (const std::string &r : g[0].recs)
			(r.rfind("1 Overflow ", 0) == 0 ? overflow : got)++;
	EXPECT_EQ(got, fed);
	EXPECT_EQ(overflow, 2u);
}

TEST(QslGroup, DispatchResultStopsFeeding)
{
	grouper gr;

	gr.c.stop_after = 0;
	EXPECT_EQ(gr.feed(
	    "1 Begin req 0 rxreq\n1 End\n"
	    "2 Begin req 0 rxreq\n2 End\n"), 1);
	EXPECT_EQ(gr.c.groups.size(), 1u);
}

TEST(QslGroup, RawDeliversRecordsInLogOrder)
{
	grouper gr(1000, QSL_g_raw);
	const char *text = "2 Debug b\n0 Debug none\n1 Begin sess 0 http_1\n1 End\n";

	ASSERT_EQ(gr.feed(text), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.c.groups[0][0].recs.size(), 4u);
	EXPECT_EQ(gr.c.groups[0][0].type, QSL_t_raw);
}

// Groups refer to the records where they were fed: fed whole, one record a
// call, or in pieces that cut runs (and that make a transaction refer to
// more runs than it keeps before copying them), the same groups come out.
TEST(QslGroup, FeedBoundariesDoNotChangeGroups)
{
	std::ifstream in(ZEL_SOURCE_DIR "/examples/example.txt");
	std::stringstream ss;
	std::string text;
	std::mt19937 rng(99);

	ASSERT_TRUE(in);
	ss << in.rdbuf();
	text = ss.str();
	// Two transactions that take turns, record by record, then runs.
	text += "20 Begin req 0 rxreq\n21 Begin req 0 rxreq\n";
	for (int i = 0; i < 40; i++)
		text += "20 Debug a" + std::to_string(i) + "\n21 Debug b" + std::to_string(i) + "\n";
	for (int i = 0; i < 40; i++)
		text += "2" + std::to_string(i % 2) + " Debug run" + std::to_string(i / 3) + "\n";
	text += "21 End\n20 Debug left open\n";
	// Random structure over a few ids, with a small limit: overflows too.
	for (int i = 0; i < 400; i++) {
		static const char *const kinds[] = {"Begin req 3 rxreq", "Begin bereq 30 fetch",
		    "Link bereq 31 fetch", "End", "Debug x", "Debug y"};
		text += std::to_string(30 + rng() % 4) + " " + kinds[rng() % 6] + "\n";
	}
	std::vector<uint32_t> w = words_of(text);
	std::vector<const uint32_t *> recs;
	for (const uint32_t *p = w.data(); p < w.data() + w.size(); p = QSL_NEXT(p))
		recs.push_back(p);
	recs.push_back(w.data() + w.size());

	for (unsigned limit : {1000u, 3u}) {
		grouper whole(limit);
		ASSERT_EQ(QSL_GroupFeed(whole.g, w.data(), w.data() + w.size()), 0);
		ASSERT_EQ(QSL_GroupFlush(whole.g), 0);
		const std::string want = render(whole.c);
		for (size_t piece : {1, 2, 3, 7, 100}) {
			grouper gr(limit);
			for (size_t i = 0; i + 1 < recs.size(); i += piece) {
				// A copy that is gone after the call.
				std::vector<uint32_t> part(recs[i], recs[std::min(i + piece, recs.size() - 1)]);
				ASSERT_EQ(QSL_GroupFeed(gr.g, part.data(), part.data() + part.size()), 0);
			}
			ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
			EXPECT_EQ(render(gr.c), want) << "limit " << limit << ", " << piece << " records a call";
		}
	}
}

// A group kept when the dispatch function stops the feed holds its records
// past the data fed.
TEST(QslGroup, KeptGroupOutlivesTheDataFed)
{
	grouper gr;

	gr.c.stop_after = 0;
	{
		std::vector<uint32_t> w = words_of(
		    "1 Begin req 0 rxreq\n1 ReqURL /a\n2 Begin req 0 rxreq\n2 End\n1 RespStatus 200\n");
		ASSERT_EQ(QSL_GroupFeed(gr.g, w.data(), w.data() + w.size()), 1);
		std::fill(w.begin(), w.end(), 0u);
	}
	gr.c.stop_after = -1;
	ASSERT_EQ(gr.feed("1 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	EXPECT_EQ(gr.c.groups[1][0].recs,
	    (std::vector<std::string>{"1 Begin req 0 rxreq", "1 ReqURL /a", "1 End"}));
}

// The one pass stops before a record the end of the data cuts (to be
// continued) and before a damaged one (said why), having fed the records
// before it.
TEST(QslGroup, ScanStopsBeforeCutAndDamagedRecords)
{
	std::vector<uint32_t> good = words_of("1 Debug one\n2 Debug two\n");
	std::vector<uint32_t> last;
	ASSERT_TRUE(QSL_Encode(last, SLT_ReqURL, 3, "/abc"));	// 4 words
	std::vector<uint32_t> no_nul = last, zero_len = last;
	no_nul[3] = 0x41414141u;
	zero_len[0] &= 0xff000000u;
	const struct {
		const char *name;
		std::vector<uint32_t> tail;
		const char *why;
	} cases[] = {
		{"whole", last, nullptr},
		{"header cut", {last[0]}, nullptr},
		{"payload cut", {last[0], last[1], last[2]}, nullptr},
		{"no NUL", no_nul, "record without payload NUL"},
		{"length 0", zero_len, "record without payload NUL"},
	};
	for (int grouping : {QSL_g_raw, QSL_g_request}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(c.name) + (grouping == QSL_g_raw ? ", raw" : ", request"));
			grouper gr(1000, grouping);
			std::vector<uint32_t> w = good;
			const uint32_t *stop = nullptr;
			const char *why = "unset";
			size_t n = 0;

			w.insert(w.end(), c.tail.begin(), c.tail.end());
			ASSERT_EQ(QSL_GroupScan(gr.g, w.data(), w.data() + w.size(), &stop, &why), 0);
			ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
			bool whole = c.why == nullptr && c.tail.size() == last.size();
			EXPECT_EQ(stop, w.data() + good.size() + (whole ? last.size() : 0));
			if (c.why == nullptr)
				EXPECT_EQ(why, nullptr);
			else
				EXPECT_STREQ(why, c.why);
			for (const auto &g : gr.c.groups)
				for (const tx_seen &t : g)
					for (const std::string &r : t.recs)
						n += r.find(" Overflow ") == std::string::npos;
			EXPECT_EQ(n, whole ? 3u : 2u);
		}
	}
}

// Whatever the limit, the transactions kept count at most
// QSL_KEPT_BYTES_MAX, the oldest group going with QSL_OVERFLOW_SIZE (also
// within a run of records of one transaction, as record by record), and
// no more than QSL_HIDDEN_MAX sessions are kept.
TEST(QslGroup, BytesKeptStayBoundedWhateverTheLimit)
{
	const uint32_t n = QSL_KEPT_BYTES_MAX / QSL_TX_BYTES + 1000;
	grouper gr(10000000), each(10000000);
	std::vector<uint32_t> w, run;
	size_t kept;

	for (uint32_t id = 1; id <= n; id++)
		ASSERT_TRUE(QSL_Encode(w, SLT_Begin, id, "req 0 rxreq"));
	for (size_t at = 0; at < w.size(); at += 6000) {
		const uint32_t *end = w.data() + std::min(at + 6000, w.size());
		ASSERT_EQ(QSL_GroupFeed(gr.g, w.data() + at, end), 0);
		EXPECT_LE(QSL_GroupHeld(gr.g), QSL_KEPT_BYTES_MAX);
	}
	// Each counts its bookkeeping and its Begin record (5 words).
	kept = QSL_KEPT_BYTES_MAX / (QSL_TX_BYTES + 5 * QSL_WORD_BYTES);
	EXPECT_EQ(QSL_GroupPending(gr.g), kept);
	ASSERT_EQ(gr.c.groups.size(), n - kept);
	EXPECT_EQ(gr.c.groups.front()[0].qxid, 1u);
	EXPECT_EQ(gr.c.groups.back()[0].recs.back(),
	    std::to_string(n - kept) + " Overflow " QSL_OVERFLOW_SIZE);

	for (int i = 0; i < 300; i++)
		ASSERT_TRUE(QSL_Encode(run, SLT_Debug, n, "a record of the newest"));
	ASSERT_EQ(QSL_GroupFeed(gr.g, run.data(), run.data() + run.size()), 0);
	ASSERT_EQ(QSL_GroupFeed(each.g, w.data(), w.data() + w.size()), 0);
	for (const uint32_t *p = run.data(); p < run.data() + run.size(); p = QSL_NEXT(p))
		ASSERT_EQ(QSL_GroupFeed(each.g, p, QSL_NEXT(p)), 0);
	EXPECT_LE(QSL_GroupHeld(gr.g), QSL_KEPT_BYTES_MAX);
	EXPECT_EQ(QSL_GroupHeld(gr.g), QSL_GroupHeld(each.g));
	EXPECT_GT(gr.c.groups.size(), n - kept);
	EXPECT_EQ(render(gr.c), render(each.c));

	grouper sess(10000000);
	w.clear();
	for (uint32_t id = 1; id <= QSL_HIDDEN_MAX + 10; id++)
		ASSERT_TRUE(QSL_Encode(w, SLT_Begin, id, "sess 0 http_1"));
	ASSERT_EQ(QSL_GroupFeed(sess.g, w.data(), w.data() + w.size()), 0);
	EXPECT_EQ(QSL_GroupPending(sess.g), QSL_HIDDEN_MAX);
	EXPECT_EQ(QSL_GroupHeld(sess.g), 0u);
	EXPECT_TRUE(sess.c.groups.empty());
}

// Random structure records over a few ids: whatever arrives, every group
// delivered lists parents before children, and a flush leaves nothing.
TEST(QslGroup, RandomStructureKeepsInvariants)
{
	static const char *const types[] = {"sess", "req", "bereq", "raw", "bogus"};
	static const char *const reasons[] = {"rxreq", "esi", "fetch", "12", "x"};
	std::mt19937 rng(12345);

	for (int round = 0; round < 200; round++) {
		collector c;
		QSL_group *g = QSL_GroupNew(QSL_g_request, 1 + rng() % 20, collect, &c, nullptr);
		std::vector<uint32_t> w;
		for (int i = 0; i < 300; i++) {
			uint32_t id = rng() % 24;
			std::string payload;
			unsigned tag;
			switch (rng() % 5) {
			case 0:
				tag = SLT_Begin;
				payload = std::string(types[rng() % 5]) + " " +
				    std::to_string(rng() % 24) + " " + reasons[rng() % 5];
				break;
			case 1:
				tag = SLT_Link;
				payload = std::string(types[rng() % 5]) + " " +
				    std::to_string(rng() % 24) + " " + reasons[rng() % 5];
				break;
			case 2:
				tag = SLT_End;
				break;
			default:
				tag = SLT_Debug;
				payload = "x";
			}
			ASSERT_TRUE(QSL_Encode(w, tag, id, payload));
		}
		ASSERT_EQ(QSL_GroupFeed(g, w.data(), w.data() + w.size()), 0);
		ASSERT_EQ(QSL_GroupFlush(g), 0);
		EXPECT_EQ(QSL_GroupPending(g), 0u);
		for (const auto &grp : c.groups) {
			ASSERT_FALSE(grp.empty());
			EXPECT_EQ(grp[0].level, 1u);
			for (size_t i = 1; i < grp.size(); i++) {
				bool found = false;
				for (size_t j = 0; j < i; j++)
					found |= grp[j].qxid == grp[i].parent &&
					    grp[j].level + 1 == grp[i].level;
				EXPECT_TRUE(found) << "round " << round;
			}
		}
		QSL_GroupDelete(&g);
	}
}

}  // namespace

// Every transaction of a group carries the position of the group's first
// record; the oldest group kept is known, in two feeds with their own
// positions.
TEST(QslGroup, PositionsOfGroupsAndTheOldestKept)
{
	std::vector<uint64_t> seen;
	auto record = [](struct QSL *, struct QSL_transaction *const t[], void *p) {
		auto *v = static_cast<std::vector<uint64_t> *>(p);

		for (unsigned i = 0; t[i] != nullptr; i++)
			v->push_back(t[i]->pos);
		return 0;
	};
	QSL_group *g = QSL_GroupNew(QSL_g_request, 1000, record, &seen, nullptr);
	uint64_t oldest = 0;

	EXPECT_EQ(QSL_GroupOldest(g, &oldest), 0);
	// 1 and its child 2 are one group at the first record; 3 begins after
	// them and ends in the second feed.
	const std::string first = "1 Begin req 0 rxreq\n1 Link bereq 2 fetch\n"
	    "2 Begin bereq 1 fetch\n2 End\n";
	const uint64_t third = 1000 + 4 * words_of(first).size();
	std::vector<uint32_t> w = words_of(first + "3 Begin req 0 rxreq\n");
	QSL_GroupSetPos(g, w.data(), 1000);
	ASSERT_EQ(QSL_GroupFeed(g, w.data(), w.data() + w.size()), 0);
	ASSERT_EQ(QSL_GroupOldest(g, &oldest), 1);
	EXPECT_EQ(oldest, 1000u);
	std::vector<uint32_t> w2 = words_of("1 End\n3 End\n");
	QSL_GroupSetPos(g, w2.data(), 5000);
	ASSERT_EQ(QSL_GroupFeed(g, w2.data(), w2.data() + w2.size()), 0);
	EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 1000, third}));
	EXPECT_EQ(QSL_GroupOldest(g, &oldest), 0);
	QSL_GroupDelete(&g);
}
