// A reload and the node queues: what the nodes of the running map hold goes
// to the nodes of the same name and address in the new one; the rest is
// dropped and counted.
#include "support_zel.h"

#include <map>
#include <unistd.h>

namespace {

using strings = std::vector<std::string>;
using queues = std::map<std::string, strings>;

const char *const BASE = "[x]\nme = 127.0.0.1\np = 127.0.0.2\n"
    "q = 127.0.0.3\n[y]\nr = 127.0.0.4\n";

// The agent over a node file that the test rewrites, reloaded through the
// hang-up callback itself.
struct Agent {
	QUT fake_qut{};
	struct zel z;
	zel_opts o{};
	std::string path;

	explicit Agent(const std::string &file)
	{
		char tmpl[] = "/tmp/zel-reload-XXXXXX";
		int fd = mkstemp(tmpl);

		EXPECT_GE(fd, 0);
		close(fd);
		path = tmpl;
		write(file);
		fake_qut.magic = QUT_MAGIC;
		qut = &fake_qut;
		o.magic = ZEL_OPTS_MAGIC;
		zel_opts_defaults(&o);
		o.verbose = 2;
		std::string err;
		EXPECT_EQ(zel_map_load(path.c_str(), &o.clusters, &err), 1) << err;
		EXPECT_EQ(zel_find_self(&o, "me"), 1);
		o.node_file = path.c_str();
		zel_init(&z, &o);
		z.log->err = zt::Capture::err;
		z.log->info = zt::Capture::info;
		z.log->debug = zt::Capture::debug;
		ZEL = &z;
	}
	~Agent()
	{
		zel_free_cluster_list(&o.clusters);
		zel_free_node(o.self);
		zel_free(&z);
		PTOK(pthread_cond_destroy(&z.cond));
		PTOK(pthread_mutex_destroy(&z.mtx));
		ZEL = nullptr;
		qut = nullptr;
		unlink(path.c_str());
	}

	void write(const std::string &file)
	{
		FILE *f = fopen(path.c_str(), "w");

		ASSERT_NE(f, nullptr);
		fputs(file.c_str(), f);
		fclose(f);
	}

	// The errors the reload said.
	std::string reload(const std::string &file)
	{
		write(file);
		zt::Capture::clear();
		EXPECT_EQ(zel_conf_cb(qut), 0);
		EXPECT_EQ(z.n_reload_failed, 0u);
		return zt::Capture::errors();
	}

	void send(const std::string &url)
	{
		zt::Group g;
		const char *err = nullptr;

		g.add(7, SLT_ReqStart, "192.0.2.1 4711");
		g.add(7, SLT_ReqMethod, "GET");
		g.add(7, SLT_ReqURL, url);
		g.add(7, SLT_QCL_return, "deliver");
		zel_req *req = zel_req_build(&o, g.pt()[0], &err);
		ASSERT_NE(req, nullptr) << err;
		zel_req_insert(&z, req);
	}

	zel_node *node(const std::string &name)
	{
		for (zel_cluster *cl : o.clusters)
			for (zel_node *nd : cl->nodes)
				if (name == nd->name)
					return nd;
		ADD_FAILURE() << "no node " << name;
		return nullptr;
	}

	// Every peer's queue by its urls, oldest first.
	queues all()
	{
		queues out;

		for (zel_cluster *cl : o.clusters)
			for (zel_node *nd : cl->nodes) {
				strings &q = out[nd->name];
				for (zel_req_hdl *h : nd->peer->reqs)
					q.insert(q.begin(), h->req->url);
				EXPECT_EQ(q.size(), nd->peer->n_backlog) << nd->name;
			}
		return out;
	}

	// Takes everything, as workers would; what each peer got, in order.
	queues drain()
	{
		zel_req *req;
		zel_node *to, *from;
		queues out;

		while (zel_req_take(&z, nullptr, &req, &to, &from) == 1) {
			out[to->name].push_back(req->url);
			zel_req_give_back(&z, req, to, from);
		}
		return out;
	}
};

TEST(ReloadQueues, CarryOverTable)
{
	const strings three{"/1", "/2", "/3"};
	struct {
		const char *what;
		std::string file;
		queues want;		// every peer of the new map
		const char *errors;
	} cases[] = {
	    {"unchanged file", BASE, {{"p", three}, {"q", three}, {"r", three}},
	     ""},
	    {"a node removed",
	     "[x]\nme = 127.0.0.1\np = 127.0.0.2\n[y]\nr = 127.0.0.4\n",
	     {{"p", three}, {"r", three}},
	     "Warning: q's queue of 3 dropped by the reload (not in the node "
	     "file). Increasing n_dropped.\n"},
	    {"a node's address changed",
	     "[x]\nme = 127.0.0.1\np = 127.0.0.2\nq = 127.0.0.9\n"
	     "[y]\nr = 127.0.0.4\n",
	     {{"p", three}, {"q", {}}, {"r", three}},
	     "Warning: q's queue of 3 dropped by the reload (another "
	     "address). Increasing n_dropped.\n"},
	    {"a node's port changed",
	     "[x]\nme = 127.0.0.1\np = 127.0.0.2:80\nq = 127.0.0.3:81\n"
	     "[y]\nr = 127.0.0.4\n",
	     {{"p", three}, {"q", {}}, {"r", three}},
	     "Warning: q's queue of 3 dropped by the reload (another "
	     "address). Increasing n_dropped.\n"},
	    {"a node renamed",
	     "[x]\nme = 127.0.0.1\np = 127.0.0.2\ns = 127.0.0.3\n"
	     "[y]\nr = 127.0.0.4\n",
	     {{"p", three}, {"s", {}}, {"r", three}},
	     "Warning: q's queue of 3 dropped by the reload (not in the node "
	     "file). Increasing n_dropped.\n"},
	    {"file reordered, a node in another cluster",
	     "[y]\nr = 127.0.0.4\nq = 127.0.0.3\n[x]\np = 127.0.0.2\n"
	     "me = 127.0.0.1\n",
	     {{"p", three}, {"q", three}, {"r", three}}, ""},
	    {"own node moved",
	     "[x]\np = 127.0.0.2\nq = 127.0.0.3\n[y]\nr = 127.0.0.4\n"
	     "me = 127.0.0.5:8080\n",
	     {{"p", three}, {"q", three}, {"r", three}}, ""},
	    {"own node alone",
	     "[x]\nme = 127.0.0.1\n",
	     {},
	     "Warning: r's queue of 3 dropped by the reload (not in the node "
	     "file). Increasing n_dropped.\n"
	     "Warning: q's queue of 3 dropped by the reload (not in the node "
	     "file). Increasing n_dropped.\n"
	     "Warning: p's queue of 3 dropped by the reload (not in the node "
	     "file). Increasing n_dropped.\n"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Agent run(BASE);
		for (const std::string &u : three)
			run.send(u);
		ASSERT_EQ(run.all(), (queues{{"p", three}, {"q", three},
		    {"r", three}}));
		uint64_t bytes = run.z.req_bytes;
		ASSERT_GT(bytes, 0u);

		EXPECT_EQ(run.reload(c.file), c.errors);
		EXPECT_EQ(run.all(), c.want);
		uint64_t kept = 0, dropped = 0;
		for (const auto &[name, q] : c.want)
			kept += q.size();
		dropped = 9 - kept;
		EXPECT_EQ(run.z.n_dropped, dropped);
		EXPECT_EQ(run.z.n_insert, 3u);
		// The budget holds what is still queued somewhere.
		EXPECT_EQ(run.z.req_bytes, kept > 0 ? bytes : 0);

		// Oldest first, on the new records.
		queues sent = run.drain();
		for (auto it = sent.begin(); it != sent.end();)
			it = it->second.empty() ? sent.erase(it) : std::next(it);
		queues want = c.want;
		for (auto it = want.begin(); it != want.end();)
			it = it->second.empty() ? want.erase(it) : std::next(it);
		EXPECT_EQ(sent, want);
		EXPECT_EQ(run.z.req_bytes, 0u);
		EXPECT_EQ(run.z.n_req_total, kept);
		// A queue dropped for another address stays on the name.
		for (const auto &[name, q] : c.want)
			EXPECT_EQ(run.node(name)->peer->health.n_dropped,
			    (uint64_t)(strstr(c.errors, "another") != nullptr &&
			    q.empty() ? 3 : 0)) << name;
	}
}

// The status files' per-node values follow the name over two reloads; a
// new name starts at 0; the health of the same peer goes along, that of
// another address does not.
TEST(ReloadQueues, PerNodeCountersOverTwoReloads)
{
	Agent run(BASE);
	run.o.backlog_max = 2;
	for (const char *u : {"/1", "/2", "/3"})
		run.send(u);
	run.drain();
	for (const char *n : {"p", "q", "r"}) {
		zel_health *h = &run.node(n)->peer->health;
		h->n_req_failed = 1;
		h->last_ok = 1765000000;
		snprintf(h->last_cause, sizeof h->last_cause, "/2: %s", n);
		h->failing = true;
		h->said_failing = true;
	}
	struct Want {
		uint64_t total, failed, dropped;
		double last_ok;
		std::string cause;
		bool failing;
	};
	auto counters = [&run](const char *n) {
		zel_health *h = &run.node(n)->peer->health;
		return Want{h->n_req_total, h->n_req_failed, h->n_dropped,
		    h->last_ok, h->last_cause, h->failing};
	};
	auto same = [](const Want &a, const Want &b) {
		return a.total == b.total && a.failed == b.failed &&
		    a.dropped == b.dropped && a.last_ok == b.last_ok &&
		    a.cause == b.cause && a.failing == b.failing;
	};
	const Want before{2, 1, 1, 1765000000, "/2: p", true};
	EXPECT_TRUE(same(counters("p"), before));

	EXPECT_EQ(run.reload(BASE), "");
	for (const char *n : {"p", "q", "r"}) {
		SCOPED_TRACE(n);
		Want w = before;
		w.cause = std::string("/2: ") + n;
		EXPECT_TRUE(same(counters(n), w));
	}

	// q elsewhere, r gone, s new; one request queued on q goes with it.
	run.send("/4");
	EXPECT_EQ(run.reload("[x]\nme = 127.0.0.1\np = 127.0.0.2\n"
	    "q = 127.0.0.9\ns = 127.0.0.4\n"), "Warning: q's queue of 1 dropped "
	    "by the reload (another address). Increasing n_dropped.\n"
	    "Warning: r's queue of 1 dropped by the reload (not in the node "
	    "file). Increasing n_dropped.\n");
	EXPECT_EQ(run.all(), (queues{{"p", {"/4"}}, {"q", {}}, {"s", {}}}));
	EXPECT_TRUE(same(counters("p"), before));
	EXPECT_TRUE(same(counters("q"), (Want{2, 1, 2, 1765000000, "/2: q",
	    false})));
	EXPECT_TRUE(same(counters("s"), (Want{0, 0, 0, 0, "", false})));
	EXPECT_EQ(run.z.n_dropped, 3u + 2u);
}

// An exchange in flight at a reload ends on its old record; its place and
// its result count on the successor, which it keeps alive until then.
TEST(ReloadQueues, InFlightCountsOnTheSuccessor)
{
	Agent run("[x]\nme = 127.0.0.1\np = 127.0.0.2\n");
	run.o.nthreads = 1;
	run.o.task_max = 1;
	run.send("/1");
	run.send("/2");
	zel_req *req;
	zel_node *to, *from;
	ASSERT_EQ(zel_req_take(&run.z, nullptr, &req, &to, &from), 1);
	ASSERT_STREQ(req->url, "/1");

	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(run.reload("[x]\nme = 127.0.0.1\np = 127.0.0.2\n"), "");
		zel_node *p = run.node("p");
		ASSERT_NE(p, to);
		EXPECT_EQ(zel_node_live(to), p);
		EXPECT_EQ(p->peer->n_task, 1u);
		EXPECT_EQ(run.all(), (queues{{"p", {"/2"}}}));
		// Still at its limit: nothing more is handed out.
		zel_req *r2;
		zel_node *t2, *f2;
		EXPECT_EQ(zel_req_take(&run.z, nullptr, &r2, &t2, &f2), 0);
	}
	EXPECT_EQ(to->refcnt, 1);
	zel_req_give_back(&run.z, req, to, from);
	zel_node *p = run.node("p");
	EXPECT_EQ(p->peer->n_task, 0u);
	EXPECT_EQ(p->refcnt, 1);	// the map's alone: the chain is gone
	EXPECT_EQ(run.drain(), (queues{{"p", {"/2"}}}));
	EXPECT_EQ(p->peer->health.n_req_total, 2u);
	EXPECT_EQ(run.z.req_bytes, 0u);
}

// What refuses a node file at a reload is the agent's to say: through its
// logger at the error level, one line a call (a syslog record each), and
// nothing on the side.
TEST(ReloadRefused, LoadErrorsGoThroughTheLogger)
{
	static std::vector<std::string> lines;
	Agent run(BASE);
	run.z.log->err = [](const char *fmt, va_list ap) {
		char buf[8192];
		int n = vsnprintf(buf, sizeof buf, fmt, ap);

		lines.push_back(buf);
		return n;
	};
	std::string many;
	for (int i = 0; i < 12; i++)
		many += "bad" + std::to_string(i) + "\n";
	struct {
		std::string file;	// "" removes it
		strings want;
	} cases[] = {
	    {"[x]\nme = 127.0.0.1\np = 127.0.0.300\n",
	     {"parse error: l3: Could not parse address (127.0.0.300)\n",
	      "in " + run.path + ":3\n"}},
	    {"", {"Could not open " + run.path + " (No such file or directory)\n"}},
	    {many, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.file);
		if (c.file.empty())
			unlink(run.path.c_str());
		else
			run.write(c.file);
		lines.clear();
		testing::internal::CaptureStderr();
		EXPECT_EQ(zel_conf_cb(qut), 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
		if (c.want.empty()) {
			// Ten refusals of two lines each, then their count.
			ASSERT_EQ(lines.size(), 21u);
			EXPECT_EQ(lines.back(), "and 2 more errors in " + run.path +
			    "\n");
		} else {
			EXPECT_EQ(lines, c.want);
		}
	}
	EXPECT_EQ(run.z.n_reload_failed, 3u);
	EXPECT_EQ(run.all(), (queues{{"p", {}}, {"q", {}}, {"r", {}}}));
	run.write(BASE);
}

}  // namespace
