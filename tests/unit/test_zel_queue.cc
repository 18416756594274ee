// Node queues: distribution over the clusters, bounded queues, and the
// round-robin takes of the workers.
#include "support_zel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using strings = std::vector<std::string>;

// A taker as the engine's threads are: between two takes it sleeps in
// curl_multi_poll on its own multi handle until the queues wake it.
struct Taker {
	zt::Agent &a;
	zel_taker t{};

	explicit Taker(zt::Agent &agent) : a(agent)
	{
		t.multi = curl_multi_init();
		EXPECT_NE(t.multi, nullptr);
	}
	~Taker()
	{
		zel_req_leave(&a.z, &t);
		curl_multi_cleanup(t.multi);
	}
	bool waiting()
	{
		PTOK(pthread_mutex_lock(&a.z.mtx));
		bool w = t.waiting != 0;
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		return w;
	}
	// Sleeps until woken; a wake-up that never comes fails the test
	// instead of hanging it.
	void
	sleep()
	{
		auto t0 = std::chrono::steady_clock::now();

		ASSERT_EQ(curl_multi_poll(t.multi, nullptr, 0, 30000, nullptr),
		    CURLM_OK);
		EXPECT_LT(std::chrono::steady_clock::now() - t0,
		    std::chrono::seconds(30)) << "taker never woken";
	}
};

struct Taken {
	int rc = -1;
	std::string url, to;
};

// Takes one request and gives it back; the url tells which one it was. With
// a taker, waits for work until the exit flag is seen after a wake-up, as
// the engine does; without one, 0 at once when there is nothing.
Taken
take_one(zt::Agent &a, Taker *tk = nullptr)
{
	zel_req *req = nullptr;
	zel_node *to = nullptr, *from = nullptr;
	Taken t;

	while ((t.rc = zel_req_take(&a.z, tk != nullptr ? &tk->t : nullptr,
	    &req, &to, &from)) == 0) {
		if (tk == nullptr || a.z.do_exit)
			return t;
		tk->sleep();
	}
	EXPECT_EQ(from, a.opts.self);
	t.url = req->url;
	t.to = to->name;
	zel_req_give_back(&a.z, req, to, from);
	return t;
}

// Sets do_exit as the main thread does at shutdown and wakes each taker, as
// zel_htc_wait does; the takers' threads then return.
void
shut_down(zt::Agent &a, std::vector<std::unique_ptr<Taker>> &takers)
{
	PTOK(pthread_mutex_lock(&a.z.mtx));
	a.z.do_exit = 1;
	PTOK(pthread_mutex_unlock(&a.z.mtx));
	for (auto &tk : takers)
		ASSERT_EQ(curl_multi_wakeup(tk->t.multi), CURLM_OK);
}

std::vector<std::unique_ptr<Taker>>
takers(zt::Agent &a, int n)
{
	std::vector<std::unique_ptr<Taker>> v;

	for (int i = 0; i < n; i++)
		v.push_back(std::make_unique<Taker>(a));
	return v;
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
		for (zel_cluster *cl : a.opts.clusters)
			for (zel_node *nd : cl->nodes) {
				total += nd->peer->n_backlog;
				if (nd->peer->n_backlog != 0)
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
	EXPECT_EQ(a.node("A")->peer->n_backlog, 0u);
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
	EXPECT_EQ(a.node("P1")->peer->n_backlog, 2u);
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

TEST(Queue, RepeatedDropsAreSummedUp)
{
	// A dead peer drops on every request: the first warning is said, the
	// next ones wait for the interval and are then said as one.
	zt::Agent a("X: self P1");

	a.opts.backlog_max = 1;
	for (int i = 1; i <= 5; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	EXPECT_EQ(a.z.n_dropped, 4u);
	EXPECT_EQ(a.node("P1")->peer->health.n_dropped, 4u);
	EXPECT_EQ(zt::Capture::errors(),
	    "Warning: P1's backlog is full (node too slow?). Increasing "
	    "n_dropped.\n");
	a.node("P1")->peer->health.drops.said -= 60;	// the interval has passed
	zel_req_insert(&a.z, a.request("/6"));
	EXPECT_EQ(zt::split_lines(zt::Capture::errors()).back(),
	    "Warning: P1's backlog is full: 4 more requests dropped in the last "
	    "60 s. Increasing n_dropped.");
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

		ASSERT_EQ(zel_req_take(&a.z, nullptr, &req, &to, &from), 1);
		EXPECT_STREQ(req->url, ("/" + std::to_string(i)).c_str());
		EXPECT_EQ(to, a.node("P1"));
		EXPECT_EQ(from, a.opts.self);
		EXPECT_EQ(to->peer->n_task, 1u);
		EXPECT_EQ(to->refcnt, 2);
		EXPECT_EQ(from->refcnt, 2);
		EXPECT_EQ(to->peer->n_backlog, (uint32_t)(3 - i));
		EXPECT_EQ(req->refcnt, 1);
		zel_req_give_back(&a.z, req, to, from);
		EXPECT_EQ(to->peer->n_task, 0u);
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
		A->peer->reqs.insert_head(h);
		A->peer->n_backlog++;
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
	// Nothing left: the walk comes back to where it started, and the
	// taker waits.
	a.opts.rr_node = a.node("B");
	Taker tk(a);
	zel_req *req;
	zel_node *to, *from;
	EXPECT_EQ(zel_req_take(&a.z, &tk.t, &req, &to, &from), 0);
	EXPECT_TRUE(tk.waiting());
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
	strings got;

	ASSERT_EQ(a.opts.rr_node, a.node("B"));
	for (int i = 1; i <= 2; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	for (int i = 0; i < 4; i++) {
		Taken t = take_one(a);
		got.push_back(t.to + t.url);
	}
	EXPECT_EQ(got, (strings{"A/1", "B/1", "A/2", "B/2"}));
	EXPECT_EQ(take_one(a).rc, 0);
	EXPECT_EQ(a.opts.rr_node, a.node("B"));
	EXPECT_STREQ(a.opts.rr_cluster->name, "Z");
}

// The exit flag keeps a taker from waiting, not from taking: queued work
// still goes.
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
	Taker tk(a);
	zel_req *r1, *r2;
	zel_node *to1, *to2, *from1, *from2;
	Taken waited;

	ASSERT_EQ(a.opts.task_max, 1u);
	zel_req_insert(&a.z, a.request("/1"));
	zel_req_insert(&a.z, a.request("/2"));
	ASSERT_EQ(zel_req_take(&a.z, nullptr, &r1, &to1, &from1), 1);
	ASSERT_EQ(zel_req_take(&a.z, nullptr, &r2, &to2, &from2), 1);
	EXPECT_EQ(std::string(to1->name) + r1->url, "P1/1");
	EXPECT_EQ(std::string(to2->name) + r2->url, "A/1");
	// A has /2 but is at its limit; so is P1.
	{
		std::thread t([&] { waited = take_one(a, &tk); });
		zel_req_give_back(&a.z, r2, to2, from2);	// A finishes
		t.join();
	}
	EXPECT_EQ(waited.rc, 1);
	EXPECT_EQ(waited.to + waited.url, "A/2");
	EXPECT_EQ(a.node("P1")->peer->n_backlog, 1u);

	std::thread t2([&] { waited = take_one(a, &tk); });
	zel_req_give_back(&a.z, r1, to1, from1);
	t2.join();
	EXPECT_EQ(waited.to + waited.url, "P1/2");
	EXPECT_EQ(a.z.n_req_total, 4u);
}

// One waiting taker is woken for each request or freed place that it can
// use, the last one to wait first; nothing wakes it for a node at its limit,
// or for a place its node has no work for.
TEST(Queue, WakesOneTakerForWhatItCanTake)
{
	zt::Agent a("X: self P1", 1);	// task_max 1
	Taker t1(a), t2(a);
	zel_req *r1, *r2, *none;
	zel_node *to1, *to2, *from1, *from2, *nd;

	EXPECT_EQ(zel_req_take(&a.z, &t1.t, &none, &nd, &nd), 0);
	EXPECT_EQ(zel_req_take(&a.z, &t2.t, &none, &nd, &nd), 0);
	EXPECT_TRUE(t1.waiting());
	EXPECT_TRUE(t2.waiting());

	zel_req_insert(&a.z, a.request("/1"));
	EXPECT_TRUE(t1.waiting());
	EXPECT_FALSE(t2.waiting());
	ASSERT_EQ(zel_req_take(&a.z, &t2.t, &r1, &to1, &from1), 1);

	zel_req_insert(&a.z, a.request("/2"));	// P1 at its limit
	EXPECT_TRUE(t1.waiting());
	zel_req_give_back(&a.z, r1, to1, from1);	// /2 can go now
	EXPECT_FALSE(t1.waiting());
	ASSERT_EQ(zel_req_take(&a.z, &t1.t, &r2, &to2, &from2), 1);
	EXPECT_STREQ(r2->url, "/2");

	EXPECT_EQ(zel_req_take(&a.z, &t2.t, &none, &nd, &nd), 0);
	zel_req_give_back(&a.z, r2, to2, from2);	// nothing left for P1
	EXPECT_TRUE(t2.waiting());
	EXPECT_EQ(a.z.n_req_total, 2u);
}

// Several takers, each with several places, fill and free them at once:
// no node ever has more than task_max taken, every entry goes exactly once,
// and each taker gets a node's requests oldest first.
TEST(Queue, SeveralPlacesPerTakerHoldTaskMax)
{
	zt::Agent a("X: self P1 P2 P3", 12);	// task_max 4
	const int n = 60, places = 4;
	std::mutex seen_mtx;
	std::map<std::string, strings> seen;	// node: urls taken
	std::atomic<unsigned> over{0};
	std::vector<std::thread> threads;

	ASSERT_EQ(a.opts.task_max, 4u);
	for (int i = 0; i < n; i++) {
		char url[8];

		snprintf(url, sizeof url, "/%03d", i);	// sorts as inserted
		zel_req_insert(&a.z, a.request(url));
	}
	for (int k = 0; k < 3; k++)
		threads.emplace_back([&] {
			struct held { zel_req *req; zel_node *to, *from; };
			std::vector<held> h;
			std::map<std::string, std::string> last;
			Taker tk(a);

			for (;;) {
				held x;

				while (h.size() < (size_t)places &&
				    zel_req_take(&a.z, &tk.t, &x.req, &x.to,
				    &x.from) == 1) {
					PTOK(pthread_mutex_lock(&a.z.mtx));
					if (x.to->peer->n_task > a.opts.task_max)
						over++;
					PTOK(pthread_mutex_unlock(&a.z.mtx));
					EXPECT_LT(last[x.to->name], x.req->url);
					last[x.to->name] = x.req->url;
					std::lock_guard<std::mutex> g(seen_mtx);
					seen[x.to->name].push_back(x.req->url);
					h.push_back(x);
				}
				if (h.empty())
					return;
				zel_req_give_back(&a.z, h.front().req,
				    h.front().to, h.front().from);
				h.erase(h.begin());
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(over.load(), 0u);
	for (const char *nd : {"P1", "P2", "P3"}) {
		strings got = seen[nd];
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got.size(), (size_t)n) << nd;
		EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << nd;
		EXPECT_EQ(a.node(nd)->peer->n_task, 0u) << nd;
		EXPECT_EQ(a.node(nd)->peer->n_backlog, 0u) << nd;
		EXPECT_EQ(a.node(nd)->refcnt, 1) << nd;
	}
	EXPECT_EQ(a.z.n_req_total, 3u * n);
	EXPECT_EQ(a.opts.self->refcnt, 1);
}

TEST(Queue, WaitingTakersAreReleasedAtShutdown)
{
	for (const char *map : {"X: self P1; Y: A", "X: self"}) {
		SCOPED_TRACE(map);
		zt::Agent a(map);
		zel_node *rr = a.opts.rr_node;
		auto tks = takers(a, 3);
		std::vector<std::thread> threads;
		std::atomic<int> delivered{0};

		for (auto &tk : tks)
			threads.emplace_back([&, t = tk.get()] {
				delivered += take_one(a, t).rc;
			});
		for (int i = 0; i < 10000; i++) {
			bool all = true;
			for (auto &tk : tks)
				all = all && tk->waiting();
			if (all)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		shut_down(a, tks);
		for (auto &t : threads)
			t.join();
		EXPECT_EQ(delivered.load(), 0);
		for (auto &tk : tks)
			EXPECT_FALSE(tk->waiting());
		EXPECT_EQ(a.opts.rr_node, rr);	// no node: position kept
	}
}

// A taker that comes to wait after the stop would wait for good: nothing but
// the stop wakes it. With the flag set it is not put to wait.
TEST(Queue, TakeAfterTheStopDoesNotWait)
{
	for (const char *map : {"X: self P1; Y: A", "X: self"}) {
		SCOPED_TRACE(map);
		zt::Agent a(map);
		Taker tk(a);
		zel_req *req;
		zel_node *to, *from;

		PTOK(pthread_mutex_lock(&a.z.mtx));
		a.z.do_exit = 1;
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		EXPECT_EQ(zel_req_take(&a.z, &tk.t, &req, &to, &from), 0);
		EXPECT_FALSE(tk.waiting());
		EXPECT_TRUE(a.z.takers.empty());
	}
}

// How a peer fares, as the engine's judgement leaves it.
enum fares { ok, failing, unheard };

void
set_fares(zel_node *nd, fares f)
{
	nd->peer->health.failing = f == failing;
	nd->peer->health.last_ok = f == unheard ? 0 : 1;
}

struct Held {
	zel_req *req;
	zel_node *to, *from;
};

// Takes until nothing more may be taken, keeping every exchange in flight;
// how many each node got.
std::map<std::string, int>
take_all(zt::Agent &a, std::vector<Held> &held)
{
	std::map<std::string, int> got;
	Held h;

	while (zel_req_take(&a.z, nullptr, &h.req, &h.to, &h.from) == 1) {
		got[h.to->name]++;
		held.push_back(h);
	}
	return got;
}

void
give_all_back(zt::Agent &a, std::vector<Held> &held)
{
	for (Held &h : held)
		zel_req_give_back(&a.z, h.req, h.to, h.from);
	held.clear();
}

// A node not answering holds one exchange at most, and those not answering
// together a quarter of nthreads; what they leave goes to the others.
TEST(Queue, SlotRuleTable)
{
	struct {
		const char *name, *map;
		unsigned nthreads;
		std::map<std::string, fares> fare;	// the others answer
		std::map<std::string, uint32_t> busy;	// in flight before
		std::map<std::string, int> want;	// takes with work for all
		int doubtful_total;			// takes of S* together
	} cases[] = {
	    {"all answer: task_max each", "X: self P1 P2", 10, {}, {},
		{{"P1", 5}, {"P2", 5}}, 0},
	    {"one silent beside one good", "X: self P1 S1", 10,
		{{"S1", failing}}, {}, {{"P1", 9}, {"S1", 1}}, 1},
	    {"nthreads+1 silent beside one good",
		"X: self P1 S1 S2 S3 S4 S5 S6 S7 S8 S9 S10 S11", 10,
		{{"S1", failing}, {"S2", failing}, {"S3", failing},
		    {"S4", failing}, {"S5", failing}, {"S6", failing},
		    {"S7", failing}, {"S8", failing}, {"S9", failing},
		    {"S10", failing}, {"S11", failing}},
		{}, {{"P1", 8}}, 2},
	    {"a foreign cluster's silent node", "X: self P1; Y: S1 A", 12,
		{{"S1", failing}}, {}, {{"P1", 6}, {"A", 6}, {"S1", 1}}, 1},
	    {"not heard from yet: answering", "X: self S1 S2", 10,
		{{"S1", unheard}, {"S2", unheard}}, {}, {{"S1", 5}, {"S2", 5}},
		10},
	    {"none answers: a quarter of nthreads", "X: self S1 S2 S3 S4", 8,
		{{"S1", failing}, {"S2", failing}, {"S3", failing},
		    {"S4", failing}}, {}, {}, 2},
	    {"one slot: still one probe", "X: self P1 S1", 1,
		{{"S1", failing}}, {}, {{"P1", 1}, {"S1", 1}}, 1},
	    {"gone silent while busy: no probe beside it", "X: self P1 S1 S2",
		8, {{"S1", failing}, {"S2", failing}}, {{"S1", 3}},
		{{"P1", 6}}, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zt::Agent a(c.map, c.nthreads);
		std::vector<Held> held;

		for (const auto &[n, f] : c.fare)
			set_fares(a.node(n), f);
		for (const auto &[n, k] : c.busy)
			a.node(n)->peer->n_task += k;
		for (int i = 0; i < 20; i++)
			zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
		std::map<std::string, int> got = take_all(a, held);
		int doubtful = 0;
		for (auto it = got.begin(); it != got.end();) {
			if (it->first[0] == 'S' && c.want.count(it->first) == 0) {
				doubtful += it->second;
				it = got.erase(it);
			} else {
				if (it->first[0] == 'S')
					doubtful += it->second;
				++it;
			}
		}
		EXPECT_EQ(got, c.want);
		EXPECT_EQ(doubtful, c.doubtful_total);
		give_all_back(a, held);
		for (const auto &[n, k] : c.busy)
			a.node(n)->peer->n_task -= k;
	}
}

// However many peers are silent, each one with work gets its probe in turn,
// and the good one its share all along.
TEST(Queue, EveryNodeWithWorkGetsASlot)
{
	const unsigned nthreads = 8;
	std::string map = "X: self P1";
	for (int i = 1; i <= 9; i++)
		map += " S" + std::to_string(i);
	zt::Agent a(map, nthreads);
	std::map<std::string, int> probed;
	std::vector<Held> held;

	for (int i = 1; i <= 9; i++)
		set_fares(a.node("S" + std::to_string(i)), failing);
	for (int i = 0; i < 60; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	// Each round the good peer answers at once and the oldest probe
	// times out.
	for (int round = 0; round < 9; round++) {
		std::map<std::string, int> got = take_all(a, held);
		int good = 0;
		for (const Held &h : held)
			good += h.to == a.node("P1");
		EXPECT_EQ(good, 6) << round;
		for (auto it = held.begin(); it != held.end();) {
			if (it->to == a.node("P1")) {
				zel_req_give_back(&a.z, it->req, it->to, it->from);
				it = held.erase(it);
			} else {
				++it;
			}
		}
		for (const auto &[n, k] : got)
			if (n[0] == 'S')
				probed[n] += k;
		ASSERT_FALSE(held.empty());
		Held h = held.front();
		held.erase(held.begin());
		zel_req_give_back(&a.z, h.req, h.to, h.from, true);
	}
	EXPECT_EQ(probed.size(), 9u);
	give_all_back(a, held);
}

// A failing node is probed with one request: its first one wakes a taker,
// the ones queued behind it do not, and its give-back wakes one for the
// next.
TEST(Queue, FailingNodeWakesATakerForItsProbeOnly)
{
	zt::Agent a("X: self S1", 4);
	Taker tk(a);
	zel_req *req, *none;
	zel_node *to, *from, *nd;

	set_fares(a.node("S1"), failing);
	EXPECT_EQ(zel_req_take(&a.z, &tk.t, &none, &nd, &nd), 0);
	zel_req_insert(&a.z, a.request("/1"));
	EXPECT_FALSE(tk.waiting());
	ASSERT_EQ(zel_req_take(&a.z, &tk.t, &req, &to, &from), 1);
	EXPECT_EQ(zel_req_take(&a.z, &tk.t, &none, &nd, &nd), 0);
	zel_req_insert(&a.z, a.request("/2"));
	zel_req_insert(&a.z, a.request("/3"));
	EXPECT_TRUE(tk.waiting());
	zel_req_give_back(&a.z, req, to, from, true);
	EXPECT_FALSE(tk.waiting());
	while (take_one(a).rc == 1)
		;
}

// A failing node of another cluster gives its turn to the rotation's next
// one that answers, unless it has nothing of its own to send: then the
// request is its probe. With none answering, the turn's node keeps it.
TEST(Queue, FailoverOrderTable)
{
	struct {
		const char *name;
		std::map<std::string, fares> fare;
		std::vector<std::string> busy;
		strings want;		// the node of Y each request went to
	} cases[] = {
	    {"all answer", {}, {}, {"C", "B", "A", "C"}},
	    {"B failing and busy", {{"B", failing}}, {"B"},
		{"C", "A", "A", "C"}},
	    {"B failing, nothing to send: a probe", {{"B", failing}}, {},
		{"C", "B", "A", "C"}},
	    {"not heard from yet is no failure", {{"B", unheard}}, {"B"},
		{"C", "B", "A", "C"}},
	    {"C and B failing and busy", {{"B", failing}, {"C", failing}},
		{"B", "C"}, {"A", "A", "A", "A"}},
	    {"none answers", {{"A", failing}, {"B", failing}, {"C", failing}},
		{"A", "B", "C"}, {"C", "B", "A", "C"}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zt::Agent a("X: self; Y: A B C");
		strings got;

		for (const auto &[n, f] : c.fare)
			set_fares(a.node(n), f);
		for (const auto &n : c.busy)
			a.node(n)->peer->n_task++;
		for (int i = 0; i < 4; i++) {
			std::map<std::string, uint32_t> before;
			for (const char *n : {"A", "B", "C"})
				before[n] = a.node(n)->peer->n_backlog;
			zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
			for (const char *n : {"A", "B", "C"})
				if (a.node(n)->peer->n_backlog != before[n])
					got.push_back(n);
		}
		EXPECT_EQ(got, c.want);
		for (const auto &n : c.busy)
			a.node(n)->peer->n_task--;
	}
}

// An exchange a foreign node failed goes to the next node of its cluster
// that answers, and that node's queue with it; the own cluster's peers keep
// theirs. With no node answering, the request is counted and said.
TEST(Queue, FailedExchangeMovesToTheNextNode)
{
	zt::Agent a("X: self P1; Y: A B", 3);	// task_max 1
	Held h;

	for (int i = 1; i <= 3; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	ASSERT_EQ(a.queue("B"), (strings{"/1", "/3"}));
	ASSERT_EQ(a.queue("A"), strings{"/2"});
	// From P1 the walk goes on to Y's first node, B.
	a.opts.rr_node = a.node("P1");
	a.opts.rr_cluster = a.opts.clusters.first;
	ASSERT_EQ(zel_req_take(&a.z, nullptr, &h.req, &h.to, &h.from), 1);
	ASSERT_EQ(h.to, a.node("B"));
	ASSERT_STREQ(h.req->url, "/1");
	set_fares(a.node("B"), failing);
	zel_req_give_back(&a.z, h.req, h.to, h.from, true);
	EXPECT_EQ(a.queue("B"), strings{});
	EXPECT_EQ(a.queue("A"), (strings{"/2", "/3", "/1"}));
	EXPECT_EQ(a.z.n_unreachable, 0u);

	// The own cluster's peer fails: its queue waits for it. Then A fails
	// too, and nothing in Y answers.
	std::vector<Held> held;
	take_all(a, held);
	ASSERT_EQ(held.size(), 2u);
	for (Held &x : held)
		set_fares(x.to, failing);
	for (Held &x : held)
		zel_req_give_back(&a.z, x.req, x.to, x.from, true);
	EXPECT_EQ(a.queue("P1"), (strings{"/2", "/3"}));
	EXPECT_EQ(a.queue("A"), (strings{"/3", "/1"}));
	EXPECT_EQ(a.queue("B"), strings{});
	EXPECT_EQ(a.z.n_unreachable, 1u);
	EXPECT_EQ(zt::Capture::errors(), "Warning: no node of cluster Y answers "
	    "(A failed). Increasing n_unreachable.\n");
	EXPECT_EQ(a.z.n_dropped, 0u);
	while (take_one(a).rc == 1)
		;
}

// A cluster that does not answer is said at once, then summed up once an
// interval, as a full queue is.
TEST(Queue, UnreachableClusterSaidOnceAnInterval)
{
	zt::Agent a("X: self; Y: A");

	auto fail_one = [&a](int i) {
		Held h;

		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
		ASSERT_EQ(zel_req_take(&a.z, nullptr, &h.req, &h.to, &h.from), 1);
		set_fares(h.to, failing);
		zel_req_give_back(&a.z, h.req, h.to, h.from, true);
	};
	for (int i = 1; i <= 4; i++)
		fail_one(i);
	EXPECT_EQ(a.z.n_unreachable, 4u);
	EXPECT_EQ(zt::Capture::errors(), "Warning: no node of cluster Y answers "
	    "(A failed). Increasing n_unreachable.\n");
	a.node("A")->peer->health.unreach.said -= 60;	// the interval has passed
	fail_one(5);
	EXPECT_EQ(zt::split_lines(zt::Capture::errors()).back(),
	    "Warning: no node of cluster Y answers: 4 requests lost in the last "
	    "60 s. Increasing n_unreachable.");
	fail_one(6);
	EXPECT_EQ(zt::split_lines(zt::Capture::errors()).size(), 2u);
	EXPECT_EQ(a.z.n_unreachable, 6u);
}

// Nodes that fail in turn, each answering again in between, do not pass a
// request round for ever.
TEST(Queue, FlappingNodesStopPassingARequestOn)
{
	zt::Agent a("X: self; Y: A B");
	Held h;
	int moves = 0;

	zel_req_insert(&a.z, a.request("/1"));
	while (zel_req_take(&a.z, nullptr, &h.req, &h.to, &h.from) == 1) {
		ASSERT_LT(moves, 10);
		for (const char *n : {"A", "B"})
			set_fares(a.node(n), ok);
		set_fares(h.to, failing);
		zel_req_give_back(&a.z, h.req, h.to, h.from, true);
		moves++;
	}
	EXPECT_EQ(moves, 3);
	EXPECT_EQ(a.z.n_unreachable, 1u);
}

// Producer and workers at once, as in the running agent.
TEST(Queue, ProducerAndWorkers)
{
	zt::Agent a("X: self P1 P2; Y: A B; Z: C", 4);
	std::atomic<uint64_t> sent{0};
	std::vector<std::thread> workers;
	auto tks = takers(a, 4);
	const int n = 400;

	a.opts.backlog_max = 8;
	for (auto &tk : tks)
		workers.emplace_back([&, t = tk.get()] {
			while (take_one(a, t).rc == 1)
				sent++;
		});
	for (int i = 0; i < n; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	// Let the workers drain the queues (bounded), then stop them.
	for (int i = 0; i < 10000; i++) {
		uint64_t left = 0;
		PTOK(pthread_mutex_lock(&a.z.mtx));
		for (const char *nd : {"P1", "P2", "A", "B", "C"})
			left += a.node(nd)->peer->n_backlog;
		PTOK(pthread_mutex_unlock(&a.z.mtx));
		if (left == 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	shut_down(a, tks);
	for (auto &t : workers)
		t.join();
	EXPECT_EQ(a.z.n_insert, (uint64_t)n);
	EXPECT_EQ(sent.load() + a.z.n_dropped, 4ull * n);
	EXPECT_EQ(a.z.n_req_total, sent.load());
	for (const char *nd : {"P1", "P2", "A", "B", "C"}) {
		EXPECT_EQ(a.node(nd)->peer->n_task, 0u) << nd;
		EXPECT_EQ(a.node(nd)->refcnt, 1) << nd;
	}
	EXPECT_EQ(a.opts.self->refcnt, 1);
}


// The pace rule alone: exchange times and whether work waited, in runs.
TEST(Pace, RuleTable)
{
	struct run {
		int n;
		double took;
		bool waited;
	};
	struct {
		const char *name;
		uint32_t start, floor, ceil;
		std::vector<run> runs;
		uint32_t lo, hi;	// the limit after them
	} cases[] = {
	    {"steady with work waiting: one more an exchange", 0, 8, 64,
		{{40, 0.1, true}}, 48, 48},
	    {"steady without work waiting: held", 0, 8, 64,
		{{40, 0.1, false}}, 8, 8},
	    {"steady for long: at most the ceiling", 0, 8, 64,
		{{500, 0.1, true}}, 64, 64},
	    {"doubled: cut, not at once to the floor", 0, 8, 64,
		{{56, 0.1, true}, {20, 0.3, true}}, 40, 48},
	    {"doubled for long: down to the floor", 0, 8, 64,
		{{56, 0.1, true}, {200, 0.3, true}}, 8, 8},
	    {"in between: held", 0, 8, 64,
		{{30, 0.1, true}, {40, 0.16, true}}, 38, 43},
	    {"loopback jitter counts as flat", 0, 4, 64,
		{{10, 0.0002, true}, {10, 0.0015, true}}, 24, 24},
	    {"a path slower for good is learnt again", 0, 8, 64,
		{{20, 0.1, true}, {800, 0.25, true}}, 40, 64},
	    {"a limit above a new, lower ceiling", 60, 8, 32,
		{{1, 0.1, false}}, 32, 32},
	    {"a floor above the ceiling: the ceiling", 0, 16, 10,
		{{5, 0.1, true}}, 10, 10},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zel_pace p{};

		p.limit = c.start;
		for (const run &r : c.runs)
			for (int i = 0; i < r.n; i++) {
				zel_pace_note(&p, r.took, r.waited, c.floor,
				    c.ceil);
				ASSERT_GE(p.limit, std::min(c.floor, c.ceil));
				ASSERT_LE(p.limit, c.ceil);
			}
		EXPECT_GE(p.limit, c.lo);
		EXPECT_LE(p.limit, c.hi);
	}
}

// Takes the queued requests of nd away, as if it had none.
void
empty_queue(zt::Agent &a, const std::string &name)
{
	zel_node *nd = a.node(name);

	for (zel_req_hdl *hdl : nd->peer->reqs) {
		nd->peer->reqs.remove(hdl);
		zel_req_free(hdl->req);
		free(hdl);
	}
	nd->peer->n_backlog = 0;
}

// A node whose pace grew takes, beyond its share, only the free slots no
// other node is owed: those of its share that a node with work has not
// taken, a few for each node without work, the probes of the failing ones.
TEST(Queue, SlotRuleWithPaceTable)
{
	struct {
		const char *name, *map;
		unsigned nthreads;
		std::map<std::string, uint32_t> limit;	// the others: 0
		std::map<std::string, fares> fare;	// the others answer
		strings idle;				// without work
		std::map<std::string, int> want;	// takes, 40 queued
	} cases[] = {
	    {"grown beside idle nodes: all but their spare slots",
		"X: self P1 P2 P3", 30, {{"P1", 30}}, {}, {"P2", "P3"},
		{{"P1", 22}}},
	    {"grown less: its limit", "X: self P1 P2 P3", 30, {{"P1", 15}},
		{}, {"P2", "P3"}, {{"P1", 15}}},
	    {"beside a busy node: that one's share stays its own",
		"X: self P1 P2 P3", 30, {{"P1", 30}}, {}, {"P3"},
		{{"P1", 16}, {"P2", 10}}},
	    {"two grown, both busy: their shares", "X: self P1 P2", 20,
		{{"P1", 20}, {"P2", 20}}, {}, {}, {{"P1", 10}, {"P2", 10}}},
	    {"not heard from yet: its share, not more", "X: self S1 P2 P3",
		30, {}, {{"S1", unheard}}, {"P2", "P3"}, {{"S1", 10}}},
	    {"grown, then failing: one probe", "X: self S1 P2", 20,
		{{"S1", 20}}, {{"S1", failing}}, {}, {{"S1", 1}, {"P2", 19}}},
	    {"a failing node's probe is kept beside a grown one",
		"X: self P1 S1 P3", 30, {{"P1", 30}}, {{"S1", failing}}, {"P3"},
		{{"P1", 25}, {"S1", 1}}},
	    {"a foreign cluster's node grows into its own cluster's room",
		"X: self P1; Y: A", 40, {{"A", 40}}, {}, {"P1"}, {{"A", 36}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zt::Agent a(c.map, c.nthreads);
		std::vector<Held> held;

		for (const auto &[n, l] : c.limit)
			a.node(n)->peer->pace.limit = l;
		for (const auto &[n, f] : c.fare)
			set_fares(a.node(n), f);
		for (int i = 0; i < 40; i++)
			zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
		for (const std::string &n : c.idle)
			empty_queue(a, n);
		std::map<std::string, int> got = take_all(a, held);
		EXPECT_EQ(got, c.want);
		EXPECT_LE(held.size(), c.nthreads);
		give_all_back(a, held);
	}
}

// The engine as the rule sees it: nthreads places, each exchange ending
// after its node's time, the earliest first.
struct Sim {
	zt::Agent &a;
	std::map<std::string, double> took;	// per node
	Sim(zt::Agent &agent, std::map<std::string, double> t)
	    : a(agent), took(std::move(t)) {}
	double now = 0;
	struct flight {
		double end;
		Held h;
	};
	std::vector<flight> held;
	std::map<std::string, uint32_t> most;	// in flight at once

	void
	fill()
	{
		Held h;

		while (held.size() < a.opts.nthreads &&
		    zel_req_take(&a.z, nullptr, &h.req, &h.to, &h.from) == 1) {
			held.push_back({now + took[h.to->name], h});
			uint32_t &m = most[h.to->name];
			m = std::max(m, h.to->peer->n_task);
		}
	}
	// Ends the earliest exchange; false when none is in flight.
	bool
	step()
	{
		if (held.empty())
			return false;
		auto it = std::min_element(held.begin(), held.end(),
		    [](const flight &x, const flight &y) { return x.end < y.end; });
		flight f = *it;
		held.erase(it);
		now = f.end;
		zel_req_give_back(&a.z, f.h.req, f.h.to, f.h.from, false,
		    took[f.h.to->name]);
		fill();
		return true;
	}
};

// A far node beside a near one: once the near one has sent its queue, the
// far one's limit grows and it holds more than its share, never more than
// the places there are; when its exchange times double it backs off.
TEST(Queue, FarNodeGrowsIntoFreeSlotsAndBacksOff)
{
	zt::Agent a("X: self near far", 16);	// task_max 8
	Sim sim{a, {{"near", 0.001}, {"far", 0.1}}};
	zel_node *far = a.node("far");

	a.opts.backlog_max = 1000;
	for (int i = 0; i < 600; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	sim.fill();
	for (int i = 0; i < 2000 && a.node("near")->peer->n_backlog != 0; i++)
		ASSERT_TRUE(sim.step());
	EXPECT_EQ(sim.most["far"], 8u);
	for (int i = 0; i < 100 && sim.step(); i++)
		ASSERT_LE(sim.held.size(), 16u);
	ASSERT_GT(far->peer->n_backlog, 0u);
	EXPECT_EQ(zel_node_limit(&a.opts, far), 16u);
	// The near node without work keeps its spare places.
	EXPECT_EQ(sim.most["far"], 12u);
	EXPECT_EQ(far->peer->n_task, 12u);

	sim.took["far"] = 0.3;
	for (int i = 0; i < 40 && sim.step(); i++)
		;
	EXPECT_EQ(zel_node_limit(&a.opts, far), 8u);
	EXPECT_EQ(far->peer->n_task, 8u);
	// Slower for good, and flat: learnt as the path's time.
	for (int i = 0; i < 150 && sim.step(); i++)
		;
	ASSERT_GT(far->peer->n_backlog, 0u);
	EXPECT_EQ(zel_node_limit(&a.opts, far), 16u);
	EXPECT_EQ(far->peer->n_task, 12u);
	while (sim.step())
		;
	EXPECT_EQ(a.node("far")->peer->health.n_req_total, 600u);
	EXPECT_EQ(a.z.n_dropped, 0u);
}

// A node that grew holds its places until they end; a second node given
// work then gets every place it is owed as they free up, up to its share.
TEST(Queue, GrownNodeLeavesANewcomerItsShare)
{
	zt::Agent a("X: self P1 P2", 20);	// task_max 10
	Sim sim{a, {{"P1", 0.1}, {"P2", 0.1}}};

	a.opts.backlog_max = 1000;
	a.node("P1")->peer->pace.limit = 20;
	for (int i = 0; i < 100; i++)
		zel_req_insert(&a.z, a.request("/" + std::to_string(i)));
	empty_queue(a, "P2");
	sim.fill();
	ASSERT_EQ(a.node("P1")->peer->n_task, 16u);
	for (int i = 0; i < 20; i++)
		zel_req_insert(&a.z, a.request("/b" + std::to_string(i)));
	sim.fill();
	EXPECT_EQ(a.node("P2")->peer->n_task, 4u);
	// From here every place P1 frees goes to P2 until it holds its share.
	for (int i = 0; i < 6; i++) {
		ASSERT_TRUE(sim.step());
		EXPECT_EQ(a.node("P2")->peer->n_task, 4u + i + 1);
	}
	EXPECT_EQ(a.node("P1")->peer->n_task, 10u);
	while (sim.step())
		;
	EXPECT_EQ(a.node("P2")->peer->health.n_req_total, 20u);
}
}  // namespace
