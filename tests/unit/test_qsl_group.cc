// Grouping of records into request groups, and the per-transaction cursor.
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the callback saw of one transaction, kept as plain values and formatted strings so that
// tests can check it after the delivery call has returned.
struct tx_seen {
	unsigned level;
	uint32_t qxid, parent;
	int type, reason;
	std::vector<std::string> recs;	// transcript lines
};

// One entry in groups for each callback call, so a group's index is also its place in delivery
// order. The default stop_after of -1 matches no call index, which lets delivery run on.
struct collector {
	std::vector<std::vector<tx_seen>> groups;
	int stop_after = -1;	// return 1 from the call with this index
};

// Dispatch callback given to QSL_GroupNew, with the collector as priv. The array of transactions
// ends with a null pointer, and each cursor is read to its end here.
int
collect(struct QSL *, struct QSL_transaction *const trans[], void *priv)
{
	collector *c = static_cast<collector *>(priv);
	std::vector<tx_seen> g;

	for (unsigned i = 0; trans[i] != nullptr; i++) {
		QSL_transaction *tx = trans[i];
		tx_seen t{tx->level, tx->qxid, tx->qxid_parent, tx->type, tx->reason, {}};
		// The cursor has to be advanced before the first record can be read, so QSL_Next is the
		// loop condition and rec is used only after it succeeds.
		while (QSL_Next(tx->c)) {
			t.recs.push_back(QSL_FormatRecord(tx->c->rec));
			// The cursor only ever names records of its own transaction.
			if (tx->type != QSL_t_raw) {
				// A raw transaction is exempt because it can gather records of several ids, as in
				// RawDeliversRecordsInLogOrder, where ids 2, 0 and 1 arrive together.
				EXPECT_EQ(QSL_ID(tx->c->rec), tx->qxid);
			}
		}
		// A cursor that has reached its end must stay there: one more call still gives 0.
		EXPECT_EQ(QSL_Next(tx->c), 0);
		g.push_back(t);
	}
	c->groups.push_back(g);
	// The group is already stored, so size minus one is the index of this call. With stop_after at
	// 0 the first delivery returns 1, which QSL_GroupFeed is expected to hand back to its caller.
	return (int)c->groups.size() - 1 == c->stop_after ? 1 : 0;
}

// Encodes transcript text line by line into the binary words that QSL_GroupFeed takes. A line may
// yield no record, but only without an error: a non-null err fails the test and prints the line.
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

// Owns a group object together with the collector it reports to. c is declared before g because
// g's initializer passes its address on, and the destructor deletes g while c is still alive.
// Don't copy a grouper: both copies would delete the same g, which would still report to the first
// one's collector.
struct grouper {
	collector c;
	QSL_group *g;
	explicit grouper(unsigned limit = 1000, int grouping = QSL_g_request)
	    : g(QSL_GroupNew(grouping, limit, collect, &c, nullptr)) {}
	~grouper() { QSL_GroupDelete(&g); }
	// May be called repeatedly, since g carries unfinished groups from one call to the next. The
	// words live only until the return, so a group completed by a later feed cannot depend on
	// them.
	int feed(const std::string &text) {
		std::vector<uint32_t> w = words_of(text);
		return QSL_GroupFeed(g, w.data(), w.data() + w.size());
	}
	// "qxid:level" of each transaction of group i, in delivery order.
	std::string shape(size_t i) const {
		// Uses at(), so asking for a group that was not delivered throws instead of reading past
		// the vector.
		std::string s;
		for (const tx_seen &t : c.groups.at(i))
			s += (s.empty() ? "" : " ") + std::to_string(t.qxid) + ":" +
			    std::to_string(t.level);
		return s;
	}
};

TEST(QslGroup, ExampleTranscriptGroupsByRequest)
{
	std::ifstream in(ZEL_SOURCE_DIR "/examples/example.txt");
	std::stringstream ss;
	grouper gr;

	// Stops at once if the example cannot be opened, rather than failing later on a group count of
	// zero.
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
	// Index 2 of "7:1 8:2 9:2 10:3" is transaction 9, a request at level 2 below 7; index 3 is the
	// fetch 10 at level 3.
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
	// Groups come out in order of completion, not of beginning. 20 ends while 10 is still open, so
	// it is delivered first although 10 began before it.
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

// Children come in the order they began, each right after its parent,
// whatever order the parent announced them in.
TEST(QslGroup, ChildrenInBeginOrderDepthFirst)
{
	grouper gr;

	ASSERT_EQ(gr.feed(
	    "1 Begin req 0 rxreq\n"
	    "1 Link req 2 esi\n"
	    "1 Link req 3 esi\n"
	    "3 Begin req 1 esi\n"
	    "3 Link bereq 4 fetch\n"
	    "2 Begin req 1 esi\n"
	    "4 Begin bereq 3 fetch\n"
	    "4 End\n"
	    "2 End\n"
	    "3 End\n"
	    "1 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	// 3 began before 2, so it comes first although 1 announced 2 first. 4 began after 2 yet
	// precedes it, because everything below 3 is listed before the next child of 1.
	EXPECT_EQ(gr.shape(0), "1:1 3:2 4:3 2:2");
}

// The Link alone keeps the group open: neither the End of 1 nor the Begin of 2 releases it, only
// the End of 2. Feeding in three steps lets each state be checked.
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
	// The three groups are 7, 2 and 12. The records of id 0, the raw transaction 9 and the session
	// 1 lead to no delivery.
	ASSERT_EQ(gr.c.groups.size(), 3u);
	EXPECT_EQ(gr.shape(0), "7:1");
	// The parent is reported as the Begin gave it, even though 6 was never seen and 7 stands at
	// level 1.
	EXPECT_EQ(gr.c.groups[0][0].parent, 6u);
	EXPECT_EQ(gr.c.groups[0][0].type, QSL_t_bereq);
	// The session doesn't count as a level, so its request starts at 1.
	EXPECT_EQ(gr.shape(1), "2:1");
	EXPECT_EQ(gr.shape(2), "12:1");
	// Only a Begin tells the type, so without one it stays unknown; the End still completes the
	// group.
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
	// Begin, Link and the Overflow record that was added at delivery.
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r.back(), "1 Overflow " QSL_OVERFLOW_LIMIT);
	// 5 and 6 remain. The announced child 2 was counted towards the limit but left with the group
	// of 1.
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

	// Each of the five rounds begins two requests and ends only the even one. The odd ones stay
	// open and push against the limit of 2 until the limit or the flush delivers them.
	for (int id = 10; id < 20; id += 2) {
		std::string i = std::to_string(id), j = std::to_string(id + 1);
		text += "1 Link req " + i + " rxreq\n" + i + " Begin req 1 rxreq\n" +
		    j + " Begin req 1 rxreq\n" + i + " End\n";
	}
	text += "1 SessClose REM_CLOSE 1.0\n1 End\n";
	ASSERT_EQ(gr.feed(text), 0);
	ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
	// Five rounds of two requests make ten groups; the session adds none.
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
	// Only the group of 1 was complete. It went out during the feed, ahead of 3, which began
	// earlier but still waits for 4.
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
	// fed starts at 1 to count the Begin record encoded below.
	size_t fed = 1, got = 0, overflow = 0;

	ASSERT_TRUE(QSL_Encode(w, SLT_Begin, 1, "req 0 rxreq"));
	// One and a half times the size limit crosses it once and not twice, so the feed delivers one
	// piece and the flush the rest.
	while (w.size() < QSL_GROUP_WORDS_MAX + QSL_GROUP_WORDS_MAX / 2) {
		ASSERT_TRUE(QSL_Encode(w, SLT_Debug, 1, big));
		fed++;
	}
	ASSERT_EQ(QSL_GroupFeed(gr.g, w.data(), w.data() + w.size()), 0);
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.c.groups[0][0].recs.back(), "1 Overflow " QSL_OVERFLOW_SIZE);
	ASSERT_EQ(QSL_GroupFlush(gr.g), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	// Sorts the records of both pieces by prefix: those added as Overflow on one side, those that
	// were fed on the other.
	for (const auto &g : gr.c.groups)
		for (const std::string &r : g[0].recs)
			(r.rfind("1 Overflow ", 0) == 0 ? overflow : got)++;
	EXPECT_EQ(got, fed);
	// One warning for the size limit and one for the flush of the unfinished rest.
	EXPECT_EQ(overflow, 2u);
}

TEST(QslGroup, WrongAnnouncementDoesNotHoldTheGroup)
{
	grouper gr;

	// 1 announces 2, but 2 says it belongs to 5.
	ASSERT_EQ(gr.feed(
	    "1 Begin req 0 rxreq\n"
	    "1 Link bereq 2 fetch\n"
	    "1 End\n"
	    "2 Begin bereq 5 fetch\n"), 0);
	// The Begin of 2 names another parent, which ends the wait of 1 at once, before 2 has ended.
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.shape(0), "1:1");
	ASSERT_EQ(gr.feed("2 End\n"), 0);
	ASSERT_EQ(gr.c.groups.size(), 2u);
	EXPECT_EQ(gr.shape(1), "2:1");
}

TEST(QslGroup, RequestUnderFetchAndSessionStartsGroup)
{
	grouper gr;

	// A req is only ever below a req.
	ASSERT_EQ(gr.feed(
	    "1 Begin bereq 0 fetch\n"
	    "2 Begin req 1 rxreq\n"
	    "2 End\n"
	    "1 End\n"), 0);
	// 2 names the fetch 1 as its parent but gets a group of its own at level 1, and comes first
	// because it ends first.
	ASSERT_EQ(gr.c.groups.size(), 2u);
	EXPECT_EQ(gr.shape(0), "2:1");
	EXPECT_EQ(gr.shape(1), "1:1");
}

TEST(QslGroup, DispatchResultStopsFeeding)
{
	grouper gr;

	gr.c.stop_after = 0;
	// The callback's 1 comes back as the result of the feed. The input holds a second complete
	// request, so a single group shows that feeding stopped.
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
	// Raw grouping has delivered all four records as one group by the time the feed returns, id 0
	// included, with no flush and no End for id 2.
	ASSERT_EQ(gr.c.groups.size(), 1u);
	EXPECT_EQ(gr.c.groups[0][0].recs.size(), 4u);
	EXPECT_EQ(gr.c.groups[0][0].type, QSL_t_raw);
}

// Random structure records over a few ids: whatever arrives, every group
// delivered lists parents before children, and a flush leaves nothing.
TEST(QslGroup, RandomStructureKeepsInvariants)
{
	static const char *const types[] = {"sess", "req", "bereq", "raw", "bogus"};
	static const char *const reasons[] = {"rxreq", "esi", "fetch", "12", "x"};
	// The fixed seed makes each run produce the same input, so a failure can be repeated from the
	// round number it prints.
	std::mt19937 rng(12345);

	for (int round = 0; round < 200; round++) {
		collector c;
		// The limit runs from 1 to 20, never 0. With 24 possible ids it can be reached, so
		// deliveries forced by the limit are mixed in with complete groups.
		QSL_group *g = QSL_GroupNew(QSL_g_request, 1 + rng() % 20, collect, &c, nullptr);
		std::vector<uint32_t> w;
		for (int i = 0; i < 300; i++) {
			// Ids run from 0 to 23, so records of no transaction occur too, and the same id may
			// begin, end or be announced many times.
			uint32_t id = rng() % 24;
			std::string payload;
			unsigned tag;
			// Begin, Link and End each take one value in five; 3 and 4 both fall to the default, a
			// plain Debug record.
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
			// Each later entry needs its parent before it, exactly one level up. In "1:1 3:2 4:3
			// 2:2" the last entry, 2 at level 2, is matched by 1 at level 1 in the first place.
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
