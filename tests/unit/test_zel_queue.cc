// Node queues: distribution over the clusters, bounded queues, and the
// round-robin takes of the workers.
#include "support_zel.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using strings = std::vector<std::string>;

// A worker's give-back after its exchange.
void
release(zt::Agent &a, zel_req *req, zel_node *to, zel_node *from)
{
	PTOK(pthread_mutex_lock(&a.z.mtx));
	zel_req_free(req);
	to->n_task--;
	zel_free_node(to);
	zel_free_node(from);
	PTOK(pthread_cond_signal(&a.z.cond));
	PTOK(pthread_mutex_unlock(&a.z.mtx));
}

struct Taken {
	int rc = -1;
	std::string url, to;
};

// Takes one request and gives it back; the url tells which one it was.
Taken
take_one(zt::Agent &a)
{
	zel_req *req = nullptr;
	zel_node *to = nullptr, *from = nullptr;
	Taken t;

	t.rc = zel_req_take(&a.z, &req, &to, &from);
	if (t.rc == 0)
		return t;
	EXPECT_EQ(from, a.opts.self);
	t.url = req->url;
	t.to = to->name;
	release(a, req, to, from);
	return t;
}

// Sets do_exit as the main thread does at shutdown, and broadcasts until
// the taker threads have returned (bounded).
void
shut_down(zt::Agent &a, const std::atomic<unsigned> &returned, unsigned n)
{
	PTOK(pthread_mutex_lock(&a.z.mtx));
	a.z.do_exit = 1;
	PTOK(pthread_mutex_unlock(&a.z.mtx));
	for (int i = 0; i < 10000 && returned < n; i++) {
		PTOK(pthread_mutex_lock(&a.z.mtx));
		PTOK(pthread_cond_broadcast(&a.z.cond));
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_EQ(returned.load(), n) << "takers still waiting";
}

TEST(Queue, OwnPeersAllAndOneNodePerForeignCluster)
{
	zt::Agent a("X: self P1 P2; Y: A B");
	zel_req *req = a.request("/1");

	zel_req_insert(&a.z, req);
	EXPECT_EQ(a.queue("P1"), strings{"/1"});
	EXPECT_EQ(a.queue("P2"), strings{"/1"});
	EXPECT_EQ(a.queue("B"), strings{"/1"});
	EXPECT_EQ(a.queue("A"), strings{});
	EXPECT_EQ(a.z.n_insert, 1u);
	EXPECT_EQ(req->refcnt, 3);
	EXPECT_EQ(zt::names(req->todo_clusters), (strings{"Y", "X"}));
	EXPECT_EQ(zt::Capture::debugs(), "zel_req: backlog: 3\n");

	zel_req_insert(&a.z, a.request("/2"));
	EXPECT_EQ(a.queue("A"), strings{"/2"});
	EXPECT_EQ(a.queue("P1"), (strings{"/1", "/2"}));
	EXPECT_EQ(zt::split_lines(zt::Capture::debugs()).back(),
	    "zel_req: backlog: 5");
	EXPECT_EQ(a.z.n_insert, 2u);
	EXPECT_EQ(a.z.n_dropped, 0u);
}

TEST(Queue, SeenClustersTable)
{
	struct {
		const char *map;
		const char *done;	// incoming zel-done list
		strings todo;
		strings queued;		// nodes with the request
	} cases[] = {
	    {"X: self P1 P2; Y: A B", "", {"Y", "X"}, {"P1", "P2", "B"}},
	    {"X: self P1 P2; Y: A B", "Y", {"X"}, {"P1", "P2"}},
	    {"X: self P1 P2; Y: A B", "W", {"Y", "X"}, {"P1", "P2", "B"}},
	    {"X: self P1; Y: A; Z: C", "Z, X*", {"Y", "X"}, {"P1", "A"}},
	    {"W: D; X: self P1; Y: A", "", {"Y", "X", "W"}, {"D", "P1", "A"}},
	    {"X: self P1; Y:; Z: C", "", {"Z", "Y", "X"}, {"P1", "C"}},
	    {"X: self; Y: A", "Y", {"X"}, {}},
	    {"X: self", "", {"X"}, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.map) + " / " + c.done);
		zt::Agent a(c.map);
		zel_req *req = a.request("/r", c.done);
		size_t total = 0;
		strings queued;

		PTOK(pthread_mutex_lock(&a.z.mtx));
		req->refcnt++;	// kept to look at it afterwards
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		zel_req_insert(&a.z, req);
		EXPECT_EQ(zt::names(req->todo_clusters), c.todo);
		for (zel_cluster *cl = a.opts.clusters.first; cl != nullptr;
		    cl = cluster_s::next(cl))
			for (zel_node *nd = cl->nodes.first; nd != nullptr;
			    nd = node_s::next(nd)) {
				total += nd->n_backlog;
				if (nd->n_backlog != 0)
					queued.push_back(nd->name);
			}
		EXPECT_EQ(queued, c.queued);
		EXPECT_EQ(req->refcnt, (int32_t)(1 + c.queued.size()));
		EXPECT_EQ(zt::Capture::debugs(),
		    "zel_req: backlog: " + std::to_string(total) + "\n");
		EXPECT_EQ(a.z.n_insert, 1u);
		zel_req_free(req);
	}
}

TEST(Queue, NothingToServeFreesTheRequest)
{
	zt::Agent a("X: self; Y: A");
	zel_req *req = a.request("/r", "Y");

	// ASan reports a leak if the insert does not free it.
	zel_req_insert(&a.z, req);
	EXPECT_EQ(a.node("A")->n_backlog, 0u);
	EXPECT_EQ(a.z.n_insert, 1u);
	EXPECT_EQ(zt::Capture::debugs(), "zel_req: backlog: 0\n");
}

TEST(Queue, ForeignNodesTakeTurnsFromTheTail)
{
	zt::Agent a("X: self; Y: A B C");
	const strings order[] = {
		{"C", "A", "B"}, {"B", "C", "A"}, {"A", "B", "C"},
		{"C", "A", "B"},
	};

	for (int i = 0; i < 4; i++) {
		zel_req_insert(&a.z, a.request("/" + std::to_string(i + 1)));
		EXPECT_EQ(a.order("Y"), order[i]) << i;
	}
	EXPECT_EQ(a.queue("C"), (strings{"/1", "/4"}));
	EXPECT_EQ(a.queue("B"), strings{"/2"});
	EXPECT_EQ(a.queue("A"), strings{"/3"});
}

TEST(Queue, FullQueueDropsItsOldest)
{
	zt::Agent a("X: self P1 P2");

	a.opts.backlog_max = 2;
	for (int i = 1; i <= 3; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	EXPECT_EQ(a.queue("P1"), (strings{"/2", "/3"}));
	EXPECT_EQ(a.queue("P2"), (strings{"/2", "/3"}));
	EXPECT_EQ(a.node("P1")->n_backlog, 2u);
	EXPECT_EQ(a.z.n_dropped, 2u);
	EXPECT_EQ(zt::Capture::errors(),
	    "Warning: P1's backlog is full (node too slow?). Increasing "
	    "n_dropped.\n"
	    "Warning: P2's backlog is full (node too slow?). Increasing "
	    "n_dropped.\n");
	EXPECT_EQ(zt::split_lines(zt::Capture::debugs()),
	    (strings{"zel_req: backlog: 2", "zel_req: backlog: 4",
		"zel_req: backlog: 4"}));
	// The dropped request had no other holder: ASan sees it freed.
}

TEST(Queue, ByteBudgetDropsTheOldestOfTheLongestQueue)
{
	zt::Agent a("X: self P1; Y: A");

	// Same-length URLs, so every request costs the same.
	zel_req_insert(&a.z, a.request("/1"));
	uint64_t one = a.z.req_bytes;
	ASSERT_GT(one, 0u);
	a.opts.backlog_bytes = one * 5 / 2;
	zel_req_insert(&a.z, a.request("/2"));
	zel_req_insert(&a.z, a.request("/3"));
	// /1 is freed only once both of its entries are gone.
	EXPECT_EQ(a.queue("P1"), (strings{"/2", "/3"}));
	EXPECT_EQ(a.queue("A"), (strings{"/2", "/3"}));
	EXPECT_EQ(a.z.n_dropped, 2u);
	EXPECT_EQ(a.z.req_bytes, 2 * one);
	EXPECT_EQ(zt::Capture::errors(),
	    "Warning: P1's backlog is full (node too slow?). Increasing "
	    "n_dropped.\n"
	    "Warning: A's backlog is full (node too slow?). Increasing "
	    "n_dropped.\n");

	// A request being sent still counts until it is given back.
	Taken t = take_one(a);
	EXPECT_EQ(t.url, "/2");
	EXPECT_EQ(a.z.req_bytes, 2 * one);
	for (int i = 0; i < 3; i++)
		take_one(a);
	EXPECT_EQ(a.z.req_bytes, 0u);

	// One that alone exceeds the budget is not queued at all.
	a.opts.backlog_bytes = one - 1;
	zt::Capture::clear();
	zel_req_insert(&a.z, a.request("/4"));
	EXPECT_EQ(a.queue("P1"), strings{});
	EXPECT_EQ(a.z.n_dropped, 3u);
	EXPECT_EQ(a.z.n_insert, 3u);
	EXPECT_EQ(zt::Capture::errors(), "Warning: a request of " +
	    std::to_string(one) + " bytes exceeds backlog_bytes. Increasing "
	    "n_dropped.\n");
	EXPECT_EQ(a.z.req_bytes, 0u);
}

// Which printer ran with the agent mutex held.
pthread_mutex_t *watched;
std::vector<std::string> printed;

int
note(const char *level, const char *fmt, va_list ap)
{
	char buf[512];
	int busy = pthread_mutex_trylock(watched);

	if (busy == 0)
		PTOK(pthread_mutex_unlock(watched));
	vsnprintf(buf, sizeof buf, fmt, ap);
	printed.push_back(std::string(level) + (busy ? " locked: " : " free: ") +
	    buf);
	return (int)strlen(buf);
}
int note_err(const char *fmt, va_list ap) { return note("err", fmt, ap); }
int note_debug(const char *fmt, va_list ap) { return note("debug", fmt, ap); }

// The warning is written inside the agent mutex, the total after it.
TEST(Queue, WarningUnderTheMutexTotalAfterIt)
{
	zt::Agent a("X: self P1");

	a.opts.backlog_max = 1;
	zel_req_insert(&a.z, a.request("/1"));
	watched = &a.z.mtx;
	printed.clear();
	a.z.log->err = note_err;
	a.z.log->debug = note_debug;
	zel_req_insert(&a.z, a.request("/2"));
	EXPECT_EQ(printed, (strings{
	    "err locked: Warning: P1's backlog is full (node too slow?). "
		"Increasing n_dropped.\n",
	    "debug free: zel_req: backlog: 1\n"}));
	EXPECT_EQ(a.queue("P1"), strings{"/2"});
	EXPECT_EQ(a.z.n_dropped, 1u);
}

TEST(Queue, TakesAreOldestFirst)
{
	zt::Agent a("X: self P1");

	for (int i = 1; i <= 3; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	for (int i = 1; i <= 3; i++) {
		zel_req *req;
		zel_node *to, *from;

		ASSERT_EQ(zel_req_take(&a.z, &req, &to, &from), 1);
		EXPECT_STREQ(req->url, ("/" + std::to_string(i)).c_str());
		EXPECT_EQ(to, a.node("P1"));
		EXPECT_EQ(from, a.opts.self);
		EXPECT_EQ(to->n_task, 1u);
		EXPECT_EQ(to->refcnt, 2);
		EXPECT_EQ(from->refcnt, 2);
		EXPECT_EQ(to->n_backlog, (uint32_t)(3 - i));
		EXPECT_EQ(req->refcnt, 1);
		release(a, req, to, from);
		EXPECT_EQ(to->n_task, 0u);
		EXPECT_EQ(to->refcnt, 1);
	}
	EXPECT_EQ(a.z.n_req_total, 3u);
}

TEST(Queue, WalkCrossesClustersBackToTheNodeWithWork)
{
	zt::Agent a("X: self P1; Y: A B");
	zel_node *A = a.node("A");
	zel_cluster *Y = a.opts.clusters.tail();

	// Work on A only, queued by hand: the rotation of Y would spread it.
	for (const char *url : {"/a1", "/a2"}) {
		zel_req *r = a.request(url);
		zel_req_hdl *h = static_cast<zel_req_hdl *>(calloc(1, sizeof *h));

		h->req = r;
		A->reqs.insert_head(h);
		A->n_backlog++;
	}
	ASSERT_STREQ(Y->name, "Y");
	// From A, through B and P1 in the next cluster, back to A.
	for (const char *url : {"/a1", "/a2"}) {
		a.opts.rr_node = A;
		a.opts.rr_cluster = Y;
		Taken t = take_one(a);
		EXPECT_EQ(t.to + t.url, std::string("A") + url);
		EXPECT_EQ(a.opts.rr_node, A);
		EXPECT_EQ(a.opts.rr_cluster, Y);
	}
	// Nothing left: the walk comes back to where it started.
	a.opts.rr_node = a.node("B");
	std::atomic<unsigned> returned{0};
	std::thread t([&] {
		EXPECT_EQ(take_one(a).rc, 0);
		returned++;
	});
	shut_down(a, returned, 1);
	t.join();
	EXPECT_EQ(a.opts.rr_node, a.node("B"));
	EXPECT_EQ(a.opts.rr_cluster, Y);
}

TEST(Queue, RoundRobinOverPeersWithWork)
{
	zt::Agent a("X: self P1 P2; Y: A");

	for (int i = 1; i <= 2; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	// The position starts on the last peer of the map, A.
	strings got;
	for (int i = 0; i < 6; i++) {
		Taken t = take_one(a);
		got.push_back(t.to + t.url);
	}
	EXPECT_EQ(got, (strings{"P1/1", "P2/1", "A/1", "P1/2", "P2/2",
	    "A/2"}));
}

// Empty clusters, the own one among them, are stepped over, also across
// the end of the map.
TEST(Queue, WalkStepsOverEmptyClusters)
{
	zt::Agent a("X: self; E1:; Y: A; E2:; Z: B; E3:");
	std::atomic<unsigned> returned{0};
	strings got;

	ASSERT_EQ(a.opts.rr_node, a.node("B"));
	for (int i = 1; i <= 2; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	for (int i = 0; i < 4; i++) {
		Taken t = take_one(a);
		got.push_back(t.to + t.url);
	}
	EXPECT_EQ(got, (strings{"A/1", "B/1", "A/2", "B/2"}));
	std::thread t([&] {
		EXPECT_EQ(take_one(a).rc, 0);
		returned++;
	});
	shut_down(a, returned, 1);
	t.join();
	EXPECT_EQ(a.opts.rr_node, a.node("B"));
	EXPECT_STREQ(a.opts.rr_cluster->name, "Z");
}

// The exit flag is only looked at after a wait: queued work still goes.
TEST(Queue, ExitFlagDoesNotStopATakeThatFindsWork)
{
	zt::Agent a("X: self P1");

	zel_req_insert(&a.z, a.request("/1"));
	PTOK(pthread_mutex_lock(&a.z.mtx));
	a.z.do_exit = 1;
	PTOK(pthread_mutex_unlock(&a.z.mtx));
	Taken t = take_one(a);
	EXPECT_EQ(t.rc, 1);
	EXPECT_EQ(t.to + t.url, "P1/1");
	EXPECT_EQ(a.z.n_req_total, 1u);
}

TEST(Queue, NodeAtTaskMaxIsSkippedUntilAWorkerFinishes)
{
	zt::Agent a("X: self P1; Y: A", 2);	// task_max 1
	zel_req *r1, *r2;
	zel_node *to1, *to2, *from1, *from2;
	std::atomic<unsigned> returned{0};
	Taken waited;

	ASSERT_EQ(a.opts.task_max, 1u);
	zel_req_insert(&a.z, a.request("/1"));
	zel_req_insert(&a.z, a.request("/2"));
	ASSERT_EQ(zel_req_take(&a.z, &r1, &to1, &from1), 1);
	ASSERT_EQ(zel_req_take(&a.z, &r2, &to2, &from2), 1);
	EXPECT_EQ(std::string(to1->name) + r1->url, "P1/1");
	EXPECT_EQ(std::string(to2->name) + r2->url, "A/1");
	// A has /2 but is at its limit; so is P1.
	{
		std::thread t([&] {
			waited = take_one(a);
			returned++;
		});
		release(a, r2, to2, from2);	// A finishes and signals
		t.join();
	}
	EXPECT_EQ(waited.rc, 1);
	EXPECT_EQ(waited.to + waited.url, "A/2");
	EXPECT_EQ(a.node("P1")->n_backlog, 1u);

	std::thread t2([&] {
		waited = take_one(a);
		returned++;
	});
	release(a, r1, to1, from1);
	t2.join();
	EXPECT_EQ(waited.to + waited.url, "P1/2");
	EXPECT_EQ(a.z.n_req_total, 4u);
}

TEST(Queue, WaitingTakersAreReleasedAtShutdown)
{
	for (const char *map : {"X: self P1; Y: A", "X: self"}) {
		SCOPED_TRACE(map);
		zt::Agent a(map);
		zel_node *rr = a.opts.rr_node;
		std::atomic<unsigned> returned{0};
		std::vector<std::thread> takers;
		std::atomic<int> delivered{0};

		for (int i = 0; i < 3; i++)
			takers.emplace_back([&] {
				delivered += take_one(a).rc;
				returned++;
			});
		shut_down(a, returned, 3);
		for (auto &t : takers)
			t.join();
		EXPECT_EQ(delivered.load(), 0);
		EXPECT_EQ(a.opts.rr_node, rr);	// no node: position kept
	}
}

// A worker that comes to wait after the shutdown broadcast has gone out
// would wait for good: the flag set before the call ends it too.
TEST(Queue, TakeAfterTheShutdownBroadcastDoesNotWait)
{
	for (const char *map : {"X: self P1; Y: A", "X: self"}) {
		SCOPED_TRACE(map);
		zt::Agent a(map);
		std::atomic<unsigned> returned{0};
		bool waited;

		PTOK(pthread_mutex_lock(&a.z.mtx));
		a.z.do_exit = 1;
		PTOK(pthread_cond_broadcast(&a.z.cond));
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		std::thread t([&] {
			EXPECT_EQ(take_one(a).rc, 0);
			returned++;
		});
		for (int i = 0; i < 10000 && returned == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		waited = returned == 0;
		if (waited)
			shut_down(a, returned, 1);	// free it to end the test
		t.join();
		EXPECT_FALSE(waited) << "take waited after the shutdown";
	}
}

// Producer and workers at once, as in the running agent.
TEST(Queue, ProducerAndWorkers)
{
	zt::Agent a("X: self P1 P2; Y: A B; Z: C", 4);
	std::atomic<unsigned> returned{0};
	std::atomic<uint64_t> sent{0};
	std::vector<std::thread> workers;
	const int n = 400;

	a.opts.backlog_max = 8;
	for (int i = 0; i < 4; i++)
		workers.emplace_back([&] {
			Taken t;
			while ((t = take_one(a)).rc == 1)
				sent++;
			returned++;
		});
	for (int i = 0; i < n; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	// Let the workers drain the queues (bounded), then stop them.
	for (int i = 0; i < 10000; i++) {
		uint64_t left = 0;
		PTOK(pthread_mutex_lock(&a.z.mtx));
		for (const char *nd : {"P1", "P2", "A", "B", "C"})
			left += a.node(nd)->n_backlog;
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		if (left == 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	shut_down(a, returned, 4);
	for (auto &t : workers)
		t.join();
	EXPECT_EQ(a.z.n_insert, (uint64_t)n);
	EXPECT_EQ(sent.load() + a.z.n_dropped, 4ull * n);
	EXPECT_EQ(a.z.n_req_total, sent.load());
	for (const char *nd : {"P1", "P2", "A", "B", "C"}) {
		EXPECT_EQ(a.node(nd)->n_task, 0u) << nd;
		EXPECT_EQ(a.node(nd)->refcnt, 1) << nd;
	}
	EXPECT_EQ(a.opts.self->refcnt, 1);
}

}  // namespace
