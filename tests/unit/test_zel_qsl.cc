// Transaction selection: which fetches are replicated, through which client
// transaction, and what is logged for each decision.
#include "support_zel.h"

#include <random>

#include "zel_qsl.h"

namespace {

using strings = std::vector<std::string>;

// Log text of one client transaction with all that the request builder asks for;
// BuilderRefusalsAreNamed shows what happens when a part is left out. begin holds type, parent id
// and reason, as in "req 0 rxreq", where parent 0 stands for none.
std::string
client(uint32_t qxid, const std::string &begin, const std::string &url)
{
	std::string id = std::to_string(qxid) + " ";

	return id + "Begin " + begin + "\n" +
	    id + "ReqStart 192.0.2.1 4711\n" +
	    id + "ReqMethod GET\n" +
	    id + "ReqURL " + url + "\n" +
	    id + "QCL_return deliver\n" +
	    id + "End\n";
}

// Log text of one backend fetch: each line of records becomes a record with the id put in front.
// With empty records only Begin and End are left.
std::string
fetch(uint32_t qxid, const std::string &begin, const std::string &records)
{
	std::string id = std::to_string(qxid) + " ", out;

	out = id + "Begin " + begin + "\n";
	for (const std::string &r : zt::split_lines(records))
		out += id + r + "\n";
	return out + id + "End\n";
}

// The least that lets a fetch through: a storage other than Transient and a TTL above zero.
const char *const GOOD =
    "Storage malloc s0\n"
    "TTL RFC 120 10 0 1700000000 1700000000 1700000000 cacheable\n";

// One agent with P1 as its only peer, so each replicated request adds a single queue entry. The
// agent lives for the whole test: counters and P1's backlog carry over from one table row to the
// next.
class Select : public ::testing::Test {
protected:
	zt::Agent a{"east: self P1"};

	strings
	run(zt::Group &g)
	{
		// Drops what earlier calls printed, so the lines returned belong to this group alone.
		zt::Capture::clear();
		EXPECT_EQ(zel_qsl_cb(nullptr, g.pt(), &a.z), 0);
		return zt::split_lines(zt::Capture::debugs());
	}
};

// One client request and one fetch: the fetch's records decide.
TEST_F(Select, CheckBereqTable)
{
	// The first FetchError or forbid record decides at once, whatever the others say. Without one,
	// a missing storage is reported ahead of a bad TTL, and of several TTL records the last
	// counts: -5 then 60 passes, 120 then "bad" does not. "Transient" is matched in its exact case
	// and inside a longer word, but not when it opens the payload or follows a zero byte.
	struct {
		const char *records;
		const char *reason;	// null: replicated
	} cases[] = {
	    {GOOD, nullptr},
	    {"Storage malloc Transient\nTTL RFC 120 x\n",
		"Transient storage is used"},
	    {"Storage file s1\nStorage mallocTransientx\nTTL RFC 120 x\n",
		"Transient storage is used"},
	    {"Storage Transient\nStorage malloc s0\nTTL RFC 120 x\n", nullptr},
	    {"Storage malloc transient\nTTL RFC 120 x\n", nullptr},
	    {"TTL RFC 120 10 0\n", "Object not inserted in cache"},
	    {"", "Object not inserted in cache"},
	    {"Storage malloc s0\n", "Negative ttl"},
	    {"Storage malloc s0\nTTL RFC 0 x\n", "Negative ttl"},
	    {"Storage malloc s0\nTTL RFC -1 x\n", "Negative ttl"},
	    {"Storage malloc s0\nTTL RFC 120 x\nTTL RFC 60 x\n", nullptr},
	    {"Storage malloc s0\nTTL RFC 120 x\nTTL RFC bad x\n",
		"Negative ttl"},
	    {"Storage malloc s0\nTTL RFC -5 x\nTTL RFC 60 x\n", nullptr},
	    {"Storage malloc s0\nTTL RFC 120 x\nFetchError no backend\n",
		"Fetch failed"},
	    {"FetchError x\nDebug zel-forbid: *\n", "Fetch failed"},
	    {"Storage malloc s0\nTTL RFC 120 x\nDebug zel-forbid: *\n",
		"Replication forbidden"},
	    {"Debug zel-forbid: * \nDebug zel-forbid:*\nDebug zel-forbid\n"
		"Storage malloc s0\nTTL RFC 120 x\n", nullptr},
	    {"QCL_Log zel-instruction: forbid\nFetchError x\n",
		"Replication forbidden"},
	    {"QCL_Log zel-instruction: forbid \nQCL_Log zel-forbid: *\n"
		"Storage malloc s0\nTTL RFC 120 x\n", nullptr},
	    {"Debug zel-forbid: *\\0\nStorage malloc s0\n",
		"Replication forbidden"},
	    {"Storage malloc s0\\0Transient\nTTL RFC 120 x\n", nullptr},
	    {"Storage malloc s0\nTTL RFC 120\\0 x\n", "Negative ttl"},
	    {"Storage malloc s0\nReqURL /x\nBerespStatus 200\n57 RFC 120 x\n",
		nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.records);
		zt::Group g(client(1, "req 0 rxreq", "/obj") +
		    fetch(2, "bereq 1 fetch", c.records));
		strings want = {"zel_qsl: ignoring tx:1 (reason: Not a bereq)"};

		if (c.reason == nullptr) {
			want.push_back("zel_qsl: replicating bereq:2 (fetch) "
			    "<- req:1 (rxreq) (req.url: /obj)");
			// The expected lines are built from the counters as they stand before the call, so
			// this has to come ahead of run(g), which raises them.
			want.push_back("zel_req: backlog: " +
			    std::to_string(a.node("P1")->peer->n_backlog + 1));
		} else {
			want.push_back("zel_qsl: ignoring tx:2 (reason: " +
			    std::string(c.reason) + ")");
		}
		want.push_back("zel_qsl: n_trans: " +
		    std::to_string(a.z.n_trans + 1) + " n_insert: " +
		    std::to_string(a.z.n_insert + (c.reason == nullptr)));
		EXPECT_EQ(run(g), want);
	}
}

TEST_F(Select, ParseTtlTable)
{
	// The number is the second field. It has to parse to its end, be above zero and have white
	// space after it: "RFC 120 " passes, "RFC 120" and "RFC 120s x" do not. Hex, exponent and sign
	// are taken as in any C floating-point number.
	struct {
		const char *ttl;	// TTL payload, escaped
		bool positive;
	} cases[] = {
	    {"RFC 120 10 0 1700000000 1700000000 1700000000 cacheable", true},
	    {"RFC 120 ", true},
	    {"RFC\\t120\\n", true},
	    {"RFC \\t\\x0b\\x0c\\r 3.5\\rx", true},
	    {"  120 x", true},
	    {"RFC 0x10 x", true},
	    {"RFC 1e3 x", true},
	    {"RFC +7 x", true},
	    {"RFC 0.001 x", true},
	    {"RFC 120", false},
	    {"RFC", false},
	    {"RFC ", false},
	    {"", false},
	    {"RFC 120s x", false},
	    {"RFC s120 x", false},
	    {"RFC abc x", false},
	    {"RFC 0 x", false},
	    {"RFC -0.5 x", false},
	    {"RFC -120 x", false},
	    {"RFC 1,5 x", false},
	    {"RFC 12\\x01 x", false},
	    {"RFC 007 x", true},
	    {"RFC 000 x", false},
	    {"RFC 999999999999999 x", true},
	    {"RFC 99999999999999999999999 x", true},
	    {"RFC 1\\x00 x", false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.ttl);
		// The group holds no client transaction, so a fetch with an accepted TTL gets one step
		// further and is refused for its missing parent. That message is the sign that the TTL
		// passed.
		zt::Group g(fetch(2, "bereq 1 fetch",
		    std::string("Storage malloc s0\nTTL ") + c.ttl + "\n"));
		strings lines = run(g);
		std::string refused =
		    "zel_qsl: ignoring tx:2 (reason: Negative ttl)";

		ASSERT_EQ(lines.size(), 2u);
		if (c.positive)
			EXPECT_EQ(lines[0], "zel_qsl: ignoring bereq:2 (fetch) "
			    "<- req:1 (missing) (reason: Parent transaction not "
			    "in the group)");
		else
			EXPECT_EQ(lines[0], refused);
	}
}

TEST_F(Select, EsiSubrequestIsReplicatedNotTheTop)
{
	zt::Group g(client(1, "req 0 rxreq", "/page") +
	    client(3, "req 1 esi", "/fragment") +
	    fetch(4, "bereq 3 fetch", GOOD));

	ASSERT_EQ(g.tx(3).level, 2u);
	// The climb from the fetch ends at the ESI subrequest, although that has a parent itself: the
	// URL queued is /fragment, not /page.
	EXPECT_EQ(run(g), (strings{
	    "zel_qsl: ignoring tx:1 (reason: Not a bereq)",
	    "zel_qsl: ignoring tx:3 (reason: Not a bereq)",
	    "zel_qsl: replicating bereq:4 (fetch) <- req:3 (esi) "
		"(req.url: /fragment)",
	    "zel_req: backlog: 1",
	    "zel_qsl: n_trans: 1 n_insert: 1",
	}));
	ASSERT_EQ(a.queue("P1"), strings{"/fragment"});
}

TEST_F(Select, RestartIsReplicatedThroughTheTop)
{
	zt::Group g(client(1, "req 0 rxreq", "/top") +
	    client(5, "req 1 restart", "/again") +
	    fetch(6, "bereq 5 fetch", GOOD));

	EXPECT_EQ(run(g).at(2), "zel_qsl: replicating bereq:6 (fetch) <- "
	    "req:1 (rxreq) (req.url: /top)");
}

// A fetch below a chain of `links` parent links up to the top request.
std::string
chain(unsigned links, bool top_present)
{
	std::string log;
	uint32_t id = 100;

	if (top_present)
		log += client(id, "req 0 rxreq", "/top");
	// Each turn adds a restart whose parent is the id before it. With links = 3 it makes 101
	// (parent 100) and 102 (parent 101), and the fetch gets parent 102: three links up to 100.
	// With links = 1 it adds none and the fetch names 100 itself.
	for (unsigned i = 1; i < links; i++, id++)
		log += client(id + 1, "req " + std::to_string(id) + " restart",
		    "/link");
	return log + fetch(1, "bereq " + std::to_string(id) + " fetch", GOOD);
}

TEST_F(Select, ClimbIsBoundedAtTwentyMoves)
{
	// Moves count from the fetch's own parent. With 20 links that is 119, and 19 moves reach 100:
	// replicated. With 21 it is 120, and the 20th move reaches 100: refused, though the top was
	// found. With 30 the climb starts at 129 and its 20th move ends at 109, the id in the message.
	struct {
		unsigned links;
		bool top;
		const char *verdict;
	} cases[] = {
	    {1, true, "zel_qsl: replicating bereq:1 (fetch) <- req:100 "
		"(rxreq) (req.url: /top)"},
	    {20, true, "zel_qsl: replicating bereq:1 (fetch) <- req:100 "
		"(rxreq) (req.url: /top)"},
	    {21, true, "zel_qsl: ignoring bereq:1 (fetch) <- req:100 (rxreq) "
		"(reason: Too many levels of recursion)"},
	    {30, true, "zel_qsl: ignoring bereq:1 (fetch) <- req:109 "
		"(restart) (reason: Too many levels of recursion)"},
	    // The 20th move finds nothing: still too far.
	    {21, false, "zel_qsl: ignoring bereq:1 (fetch) <- req:101 "
		"(restart) (reason: Too many levels of recursion)"},
	    {20, false, "zel_qsl: ignoring bereq:1 (fetch) <- req:100 "
		"(missing) (reason: Parent transaction not in the group)"},
	    {2, false, "zel_qsl: ignoring bereq:1 (fetch) <- req:100 "
		"(missing) (reason: Parent transaction not in the group)"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.links);
		SCOPED_TRACE(c.top);
		zt::Group g(chain(c.links, c.top));
		// Each client transaction prints one "Not a bereq" line ahead of the fetch, so this is
		// also the index of the verdict. 20 links with the top make 19 restarts and one top: index
		// 20.
		size_t clients = c.links - 1 + c.top;

		// Without the top, levels still count from it.
		for (uint32_t id = 101; id < 100 + c.links; id++)
			g.tx(id).level = id - 100 + 1;
		strings lines = run(g);
		ASSERT_GE(lines.size(), clients + 2);
		EXPECT_EQ(lines[clients], c.verdict);
	}
}

TEST_F(Select, ParentLoopEndsAsTooDeep)
{
	zt::Group g(client(5, "req 6 restart", "/a") +
	    client(6, "req 5 restart", "/b") + fetch(2, "bereq 5 fetch", GOOD));

	// Neither transaction leads to a top request, so the levels are set by hand.
	g.tx(5).level = 2;
	g.tx(6).level = 3;
	// Twenty moves, an even number, between 5 and 6 end on 5 again, which is why the message names
	// it.
	EXPECT_EQ(run(g).at(2), "zel_qsl: ignoring bereq:2 (fetch) <- req:5 "
	    "(restart) (reason: Too many levels of recursion)");
}

TEST_F(Select, MissingParentThenTheNextFetchStillRuns)
{
	// The refused fetch comes before the good one: a missing parent must end the work on that
	// fetch only, not on the group.
	zt::Group g(client(1, "req 0 rxreq", "/obj") +
	    fetch(2, "bereq 999 fetch", GOOD) +
	    fetch(3, "bereq 1 fetch", GOOD));

	EXPECT_EQ(run(g), (strings{
	    "zel_qsl: ignoring tx:1 (reason: Not a bereq)",
	    "zel_qsl: ignoring bereq:2 (fetch) <- req:999 (missing) "
		"(reason: Parent transaction not in the group)",
	    "zel_qsl: replicating bereq:3 (fetch) <- req:1 (rxreq) "
		"(req.url: /obj)",
	    "zel_req: backlog: 1",
	    "zel_qsl: n_trans: 1 n_insert: 1",
	}));
}

TEST_F(Select, TwoFetchesUnderOneRequestReplicateItOnce)
{
	// Both fetches climb to request 1. The first one uses it up; the second finds it no longer
	// complete and is refused, so the object is not queued twice.
	zt::Group g(client(1, "req 0 rxreq", "/obj") +
	    fetch(2, "bereq 1 fetch", GOOD) + fetch(3, "bereq 1 bgfetch", GOOD));

	EXPECT_EQ(run(g), (strings{
	    "zel_qsl: ignoring tx:1 (reason: Not a bereq)",
	    "zel_qsl: replicating bereq:2 (fetch) <- req:1 (rxreq) "
		"(req.url: /obj)",
	    "zel_req: backlog: 1",
	    "zel_qsl: ignoring bereq:3 (bgfetch) <- req:1 (rxreq) "
		"(reason: incomplete request)",
	    "zel_qsl: n_trans: 1 n_insert: 1",
	}));
	EXPECT_EQ(a.queue("P1"), strings{"/obj"});
}

TEST_F(Select, BuilderRefusalsAreNamed)
{
	// The fetch is good in each row and its parent is present, so the refusal comes from building
	// the request out of the client's records.
	struct {
		std::string client;
		const char *line;
	} cases[] = {
	    {"1 Begin req 0 rxreq\n1 ReqStart 192.0.2.1 1\n1 ReqMethod GET\n"
		"1 ReqURL /f\n1 Debug zel-forbid: *\n1 QCL_return deliver\n",
		"zel_qsl: ignoring bereq:2 (fetch) <- req:1 (rxreq) "
		"(reason: Replication forbidden)"},
	    {"1 Begin req 0 http_1\n1 ReqStart 192.0.2.1 1\n1 ReqMethod GET\n"
		"1 ReqURL /f\n",
		"zel_qsl: ignoring bereq:2 (fetch) <- req:1 (http_1) "
		"(reason: incomplete request)"},
	    {"1 Begin req 0 rxreq\n1 ReqStart 192.0.2.1 1\n"
		"1 QCL_return deliver\n",
		"zel_qsl: ignoring bereq:2 (fetch) <- req:1 (rxreq) "
		"(reason: missing method or URL)"},
	    {"0 Begin req 0 rxreq\n0 ReqStart 192.0.2.1 1\n0 ReqMethod GET\n"
		"0 ReqURL /f\n0 QCL_return deliver\n",
		"zel_qsl: ignoring bereq:2 (fetch) <- req:0 (rxreq) "
		"(reason: transaction id 0)"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.client);
		// The fetch has to name the id the row's client was given, 0 in the last row, or it would
		// be refused for a missing parent instead.
		uint32_t parent = c.client[0] == '0' ? 0 : 1;
		zt::Group g(c.client +
		    fetch(2, "bereq " + std::to_string(parent) + " fetch", GOOD));
		strings lines = run(g);

		// The client's line, the refusal and the summary. A replicated fetch would add a fourth,
		// the backlog.
		ASSERT_EQ(lines.size(), 3u);
		EXPECT_EQ(lines[1], c.line);
	}
	EXPECT_EQ(a.z.n_insert, 0u);
	EXPECT_EQ(a.node("P1")->peer->n_backlog, 0u);
}

TEST_F(Select, ReasonsPastTheTableShowTheirNumber)
{
	zt::Group g(client(1, "req 0 12", "/obj") +
	    fetch(2, "bereq 1 200", GOOD) + fetch(3, "bereq 77 9", GOOD));

	g.tx(1).level = 1;
	EXPECT_EQ(run(g), (strings{
	    "zel_qsl: ignoring tx:1 (reason: Not a bereq)",
	    "zel_qsl: replicating bereq:2 (200) <- req:1 (12) (req.url: /obj)",
	    "zel_req: backlog: 1",
	    "zel_qsl: ignoring bereq:3 (9) <- req:77 (missing) "
		"(reason: Parent transaction not in the group)",
	    "zel_qsl: n_trans: 1 n_insert: 1",
	}));
}

TEST_F(Select, EveryCallCountsOneGroupAndEndsWithTheSummary)
{
	// A group without a fetch still counts in n_trans and still prints the summary.
	for (unsigned i = 1; i <= 3; i++) {
		zt::Group g(client(1, "req 0 rxreq", "/obj"));
		strings lines = run(g);

		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), "zel_qsl: n_trans: " +
		    std::to_string(i) + " n_insert: 0");
		EXPECT_EQ(a.z.n_trans, i);
	}
	// Counters are printed in full, past 32 bits.
	a.z.n_trans = 0x100000000ull;
	// The call adds one to n_trans, 2^32 + 1 = 4294967297, and leaves n_insert at 2^33 + 5 =
	// 8589934597. Cut to 32 bits they would print as 1 and 5.
	a.z.n_insert = 0x200000005ull;
	zt::Group g(client(1, "req 0 rxreq", "/obj"));
	EXPECT_EQ(run(g).back(),
	    "zel_qsl: n_trans: 4294967297 n_insert: 8589934597");
}

TEST_F(Select, NothingBelowDebugLevel)
{
	zt::Group g(client(1, "req 0 rxreq", "/obj") +
	    fetch(2, "bereq 1 fetch", GOOD));

	// Only the printing depends on the level: the request is still selected and counted.
	a.z.log->level = 1;
	EXPECT_TRUE(run(g).empty());
	EXPECT_EQ(a.z.n_insert, 1u);
}

TEST(SelectDeath, EmptyGroupAborts)
{
	zt::Agent a("east: self P1");
	// A group ends with a null pointer, so this is a group with no transaction; the second call
	// below has no array at all. "pt" has to appear in what the dying process prints.
	QSL_transaction *none[] = {nullptr};

	EXPECT_DEATH(zel_qsl_cb(nullptr, none, &a.z), "pt");
	EXPECT_DEATH(zel_qsl_cb(nullptr, nullptr, &a.z), "pt");
}

// Arbitrary groups end in decisions and the summary, never in a crash.
TEST_F(Select, ArbitraryGroups)
{
	static const char *const types[] = {"req", "bereq", "sess", "raw"};
	static const char *const reasons[] = {"rxreq", "esi", "restart",
	    "fetch", "bgfetch", "12", "unknown"};
	static const char *const records[] = {
	    "ReqStart 192.0.2.1 1", "ReqMethod GET", "ReqURL /r",
	    "ReqHeader zel-done: west", "QCL_return deliver", "QCL_call RECV",
	    "Storage malloc s0", "Storage Transient", "TTL RFC 120 x",
	    "TTL RFC", "TTL ", "TTL RFC 9e999 x", "FetchError x",
	    "Debug zel-forbid: *", "Debug zel-body:", "RespStatus 200",
	    "Storage ", "Debug ", "ReqHeader ", "ReqHeader zel-done: *",
	};
	// The fixed seed lets a failing round come back on the next run.
	std::mt19937 rng(777);

	// Nothing takes from P1 here, so its queue fills up; the bound is checked after the last
	// round.
	a.opts.backlog_max = 20;
	for (int round = 0; round < 2000; round++) {
		zt::Group g;
		unsigned ntx = 1 + rng() % 5;

		// Records drawn one by one seldom make a complete request, and the check for n_insert
		// above zero needs some that do.
		if (rng() % 4 == 0)	// now and then one that goes through
			g.lines(client(rng() % 6, "req 0 rxreq", "/ok") +
			    fetch(rng() % 6, "bereq " + std::to_string(rng() % 6) +
			    " fetch", GOOD));

		for (unsigned t = 0; t < ntx; t++) {
			// With only six ids, transactions often share one or name each other or themselves as
			// parent. Parents are drawn from 0 to 6, and 6 is never an id, so some are sure to be
			// missing.
			uint32_t id = rng() % 6;
			std::string log = std::to_string(id) + " Begin " +
			    types[rng() % std::size(types)] + " " +
			    std::to_string(rng() % 7) + " " +
			    reasons[rng() % std::size(reasons)] + "\n";
			for (unsigned r = rng() % 8; r > 0; r--)
				log += std::to_string(id) + " " +
				    records[rng() % std::size(records)] + "\n";
			g.lines(log);
		}
		strings lines = run(g);
		ASSERT_FALSE(lines.empty());
		// rfind with position 0 looks at the start of the line only, which makes it a prefix test.
		ASSERT_EQ(lines.back().rfind("zel_qsl: n_trans: ", 0), 0u);
	}
	EXPECT_EQ(a.z.n_trans, 2000u);
	EXPECT_GT(a.z.n_insert, 0u);
	EXPECT_LE(a.node("P1")->peer->n_backlog, 20u);
}

}  // namespace
