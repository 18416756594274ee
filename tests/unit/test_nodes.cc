// Cluster map and its peers: own node search, task limit, reference counts,
// release, reload.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "qslog.h"
#include "zel.h"
#include "zel_peer.h"
#include "zel_req.h"

namespace {

std::string
write_tmp(const std::string &content, std::string path = "")
{
	if (path.empty()) {
		char tmpl[] = "/tmp/zel-nodes-XXXXXX";
		int fd = mkstemp(tmpl);
		if (fd < 0)
			abort();
		close(fd);
		path = tmpl;
	}
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		abort();
	fwrite(content.data(), 1, content.size(), f);
	fclose(f);
	return path;
}

// A node file: clusters of nodes n<k> with distinct loopback addresses.
std::string
node_text(const std::vector<std::pair<std::string, std::vector<std::string>>> &cls)
{
	std::string s;
	int i = 1;

	for (const auto &[cl, nodes] : cls) {
		s += "[" + cl + "]\n";
		for (const std::string &n : nodes)
			s += n + " = 127.0.0." + std::to_string(i++) + "\n";
	}
	return s;
}

std::vector<std::string>
names(const std::string &prefix, int n)
{
	std::vector<std::string> v;

	for (int i = 0; i < n; i++)
		v.push_back(prefix + std::to_string(i));
	return v;
}

// "cluster{node node} ..." in list order.
std::string
dump(const cluster_s &cls)
{
	std::string out;

	for (zel_cluster *cl : cls) {
		if (!out.empty())
			out += " ";
		out += std::string(cl->name) + "{";
		for (zel_node *nd : cl->nodes)
			out += std::string(nd == cl->nodes.first ? "" : " ") + nd->name;
		out += "}";
	}
	return out;
}

struct Opts {
	zel_opts o{};
	std::string path;

	Opts(const std::string &content, uint32_t nthreads = 10)
	{
		o.magic = ZEL_OPTS_MAGIC;
		zel_opts_defaults(&o);
		o.nthreads = nthreads;
		path = write_tmp(content);
		std::string err;
		EXPECT_EQ(zel_map_load(path.c_str(), &o.clusters, &err), 1) << err;
	}
	~Opts()
	{
		zel_free_cluster_list(&o.clusters);
		if (o.self != nullptr)
			zel_free_node(o.self);
		unlink(path.c_str());
	}
};

zel_req *
fake_req(int32_t refcnt)
{
	zel_req *req = static_cast<zel_req *>(calloc(1, sizeof *req));

	req->magic = ZEL_REQ_MAGIC;
	req->refcnt = refcnt;
	req->seen_clusters.init();
	req->todo_clusters.init();
	return req;
}

void
queue(zel_node *nd, zel_req *req)
{
	zel_req_hdl *hdl = static_cast<zel_req_hdl *>(calloc(1, sizeof *hdl));

	hdl->req = req;
	nd->peer->reqs.insert_head(hdl);
	nd->peer->n_backlog++;
}

}  // namespace

TEST(OwnNode, TaskMaxFollowsPeerCount)
{
	struct C {
		int peers;
		uint32_t nthreads;
		uint32_t task_max;
	};
	for (const C &c : std::vector<C>{{3, 10, 4}, {10, 10, 1}, {25, 10, 1},
	    {5, 10, 2}, {4, 10, 3}, {3, 0, 0}, {1, 7, 7}, {0, 10, 0}}) {
		SCOPED_TRACE(std::to_string(c.peers) + " peers");
		// The peers split over two clusters; the own node sits first.
		std::vector<std::string> a = names("a", c.peers / 2);
		std::vector<std::string> b = names("b", c.peers - c.peers / 2);
		a.insert(a.begin(), "me");
		Opts t(node_text({{"one", a}, {"two", b}}), c.nthreads);
		ASSERT_EQ(zel_find_self(&t.o, "me"), 1);
		ASSERT_NE(t.o.self, nullptr);
		EXPECT_STREQ(t.o.self->name, "me");
		EXPECT_STREQ(t.o.self->cluster, "one");
		EXPECT_EQ(t.o.self->refcnt, 1);
		EXPECT_EQ(t.o.task_max, c.task_max);
		EXPECT_EQ(zel_task_max(c.nthreads, c.peers), c.task_max);
		if (c.peers == 0) {
			EXPECT_EQ(t.o.rr_node, nullptr);
			EXPECT_EQ(t.o.rr_cluster, nullptr);
			continue;
		}
		// rr_node ends on the last peer of the map in order: the map is
		// the reverse of the file, so cluster one, node a0 (or, with
		// cluster one empty of peers, b0 of two).
		ASSERT_NE(t.o.rr_node, nullptr);
		ASSERT_NE(t.o.rr_cluster, nullptr);
		if (c.peers / 2 > 0) {
			EXPECT_STREQ(t.o.rr_node->name, "a0");
			EXPECT_STREQ(t.o.rr_cluster->name, "one");
		} else {
			EXPECT_STREQ(t.o.rr_node->name, "b0");
			EXPECT_STREQ(t.o.rr_cluster->name, "two");
		}
	}
}

TEST(OwnNode, RoundRobinStartsAtLastPeerInMapOrder)
{
	// Map order: c{c2 c1} b{b1} a{a2 a1}.
	const std::string file = node_text({{"a", {"a1", "a2"}}, {"b", {"b1"}},
	    {"c", {"c1", "c2"}}});
	struct C {
		std::string self, rr_node, rr_cluster, map;
	};
	for (const C &c : std::vector<C>{
	    // Own node last in map order: rr_node is the node before it.
	    {"a1", "a2", "a", "c{c2 c1} b{b1} a{a2}"},
	    // Own node first: rr_node is still the last.
	    {"c2", "a1", "a", "c{c1} b{b1} a{a2 a1}"},
	    {"b1", "a1", "a", "c{c2 c1} b{} a{a2 a1}"},
	}) {
		SCOPED_TRACE(c.self);
		Opts t(file);
		ASSERT_EQ(zel_find_self(&t.o, c.self.c_str()), 1);
		EXPECT_STREQ(t.o.self->name, c.self.c_str());
		EXPECT_EQ(t.o.self->list.next, nullptr);
		EXPECT_STREQ(t.o.rr_node->name, c.rr_node.c_str());
		EXPECT_STREQ(t.o.rr_cluster->name, c.rr_cluster.c_str());
		EXPECT_EQ(dump(t.o.clusters), c.map);
		EXPECT_EQ(t.o.task_max, 3u);	// 10 workers, 4 peers
	}

	// Own node alone in the last cluster: rr_node comes from an earlier one.
	Opts t(node_text({{"a", {"me"}}, {"b", {"b1", "b2"}}}));
	ASSERT_EQ(zel_find_self(&t.o, "me"), 1);
	EXPECT_STREQ(t.o.rr_node->name, "b1");
	EXPECT_STREQ(t.o.rr_cluster->name, "b");
	EXPECT_EQ(dump(t.o.clusters), "b{b2 b1} a{}");
}

TEST(OwnNode, AloneOrMissing)
{
	Opts alone(node_text({{"solo", {"me"}}}));
	ASSERT_EQ(zel_find_self(&alone.o, "me"), 1);
	EXPECT_STREQ(alone.o.self->name, "me");
	EXPECT_EQ(dump(alone.o.clusters), "solo{}");
	EXPECT_EQ(alone.o.rr_node, nullptr);
	EXPECT_EQ(alone.o.rr_cluster, nullptr);
	EXPECT_EQ(alone.o.task_max, 0u);

	Opts missing(node_text({{"a", {"x", "y"}}}));
	EXPECT_EQ(zel_find_self(&missing.o, "me"), 0);
	EXPECT_EQ(missing.o.self, nullptr);
	EXPECT_EQ(zel_find_self(&missing.o, "X"), 0);	// names compare with case
	EXPECT_EQ(dump(missing.o.clusters), "a{y x}");
}

TEST(NodeRecords, CreationDefaultsAndShare)
{
	zel_cluster *cl = zel_cluster_new("eu");
	cluster_s cls;

	cls.init();
	cls.insert_head(cl);
	zel_node *a = zel_node_new("a", cl, 0, strdup("192.0.2.1"), strdup("80"));
	zel_node *b = zel_node_new("b", cl, 1, strdup("[::1]"), strdup("443"));
	EXPECT_EQ(cl->nodes.first, b);
	EXPECT_EQ(cl->nodes.tail(), a);
	EXPECT_EQ(a->magic, ZEL_NODE_MAGIC);
	EXPECT_EQ(a->refcnt, 1);
	EXPECT_EQ(b->https, 1u);
	EXPECT_STREQ(b->cluster, "eu");
	EXPECT_NE(b->cluster, cl->name);	// its own copy
	EXPECT_EQ(a->peer, nullptr);		// the map alone

	// The engine's peers each have their own share.
	zel_peer_attach(a);
	zel_peer_attach(b);
	ASSERT_NE(a->peer, nullptr);
	EXPECT_NE(a->peer->csh, b->peer->csh);
	EXPECT_TRUE(a->peer->reqs.empty());
	EXPECT_EQ(a->peer->heir, nullptr);

	// The share works with an easy handle and its lock callbacks.
	CURL *e = curl_easy_init();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_SHARE, a->peer->csh), CURLE_OK);
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 2000L), CURLE_OK);
	// Refused; libcurl nests the share's locks on the way, which must not
	// deadlock.
	(void)curl_easy_perform(e);
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_SHARE, nullptr), CURLE_OK);
	curl_easy_cleanup(e);
	EXPECT_EQ(pthread_mutex_trylock(&a->peer->mtx), 0);
	pthread_mutex_unlock(&a->peer->mtx);

	zel_free_cluster_list(&cls);
	EXPECT_TRUE(cls.empty());
}

TEST(NodeRecords, HolderKeepsNodeAcrossRelease)
{
	Opts t(node_text({{"eu", {"me", "peer"}}}));
	ASSERT_EQ(zel_find_self(&t.o, "me"), 1);
	zel_node *peer = t.o.clusters.first->nodes.first;
	ASSERT_STREQ(peer->name, "peer");

	// A worker holds the peer and the own node during a transfer.
	peer->refcnt++;
	t.o.self->refcnt++;
	zel_node *self = t.o.self;

	zel_free_cluster_list(&t.o.clusters);
	EXPECT_TRUE(t.o.clusters.empty());
	zel_free_node(t.o.self);
	t.o.self = nullptr;

	// Both are still whole for the holder.
	EXPECT_EQ(peer->magic, ZEL_NODE_MAGIC);
	EXPECT_EQ(peer->refcnt, 1);
	EXPECT_STREQ(peer->name, "peer");
	EXPECT_STREQ(peer->addr, "127.0.0.2");
	EXPECT_STREQ(peer->port, "80");
	EXPECT_STREQ(peer->cluster, "eu");
	EXPECT_EQ(peer->list.next, nullptr);
	EXPECT_EQ(self->refcnt, 1);
	CURL *e = curl_easy_init();
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_SHARE, peer->peer->csh), CURLE_OK);
	EXPECT_EQ(curl_easy_setopt(e, CURLOPT_SHARE, nullptr), CURLE_OK);
	curl_easy_cleanup(e);

	// The holder's release destroys them (the leak checker sees the rest).
	zel_free_node(peer);
	zel_free_node(self);
}

TEST(NodeRecords, QueuedRequestsReleasedWithTheirNode)
{
	Opts t(node_text({{"eu", {"a", "b"}}}));
	zel_peer_attach_map(&t.o.clusters);
	zel_node *b = t.o.clusters.first->nodes.first;
	zel_node *a = node_s::next(b);
	ASSERT_STREQ(a->name, "a");

	zel_req *shared = fake_req(3);	// queued on a and b, held by the test
	zel_req *only_a = fake_req(2);	// queued on a, held by the test
	queue(a, shared);
	queue(a, only_a);
	queue(b, shared);

	// Taking a off the map with a holder keeps the queue.
	a->refcnt++;
	t.o.clusters.first->nodes.remove(a);
	zel_free_node(a);
	EXPECT_EQ(shared->refcnt, 3);
	EXPECT_EQ(a->peer->n_backlog, 2u);

	// The last release drops each queued request once.
	zel_free_node(a);
	EXPECT_EQ(shared->refcnt, 2);
	EXPECT_EQ(only_a->refcnt, 1);
	// The request stays queued on b.
	ASSERT_FALSE(b->peer->reqs.empty());
	EXPECT_EQ(b->peer->reqs.first->req, shared);

	zel_req_free(only_a);
	zel_req_free(shared);	// b's reference goes with b, below
}

TEST(NodeRecords, ClusterListRelease)
{
	cluster_s cls;

	cls.init();
	zel_free_cluster_list(&cls);
	EXPECT_TRUE(cls.empty());
	EXPECT_EQ(cls.last, &cls.first);

	// Bare cluster names, as a request's lists hold them.
	for (const char *n : {"x", "y", "z"})
		cls.insert_head(zel_cluster_new(n));
	zel_free_cluster_list(&cls);
	EXPECT_TRUE(cls.empty());
	EXPECT_EQ(cls.last, &cls.first);

	// The head can be filled again.
	std::string path = write_tmp(node_text({{"a", {"n1"}}, {"b", {"n2"}}}));
	std::string err;
	EXPECT_EQ(zel_map_load(path.c_str(), &cls, &err), 1);
	EXPECT_EQ(dump(cls), "b{n2} a{n1}");
	EXPECT_STREQ(cls.tail()->name, "a");
	zel_free_cluster_list(&cls);
	EXPECT_TRUE(cls.empty());
	unlink(path.c_str());
}

TEST(NodeRecordsDeathTest, BrokenReleasesAbort)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zel_cluster *cl = zel_cluster_new("eu");
	zel_node *nd = zel_node_new("a", cl, 0, strdup("192.0.2.1"), strdup("80"));
	cl->nodes.remove(nd);

	nd->refcnt = 0;
	EXPECT_DEATH(zel_free_node(nd), "Assert error in zel_free_node");
	nd->refcnt = 1;
	nd->magic = 0;
	EXPECT_DEATH(zel_free_node(nd), "Assert error in zel_free_node");
	nd->magic = ZEL_NODE_MAGIC;
	EXPECT_DEATH(zel_free_node(nullptr), "Assert error in zel_free_node");
	zel_free_node(nd);

	cluster_s cls;
	cls.init();
	cls.insert_head(cl);
	cl->magic = 0;
	EXPECT_DEATH(zel_free_cluster_list(&cls), "Assert error");
	cl->magic = ZEL_CLUSTER_MAGIC;
	zel_free_cluster_list(&cls);
}

/* Reload on hang-up ******************************************************/

namespace {

class Reload : public testing::Test {
protected:
	QUT fake_qut{};
	struct zel z;
	zel_opts o{};
	std::string path;

	void start(const std::string &content, const char *self = "me",
	    uint32_t nthreads = 10)
	{
		fake_qut.magic = QUT_MAGIC;
		qut = &fake_qut;
		o.magic = ZEL_OPTS_MAGIC;
		zel_opts_defaults(&o);
		o.nthreads = nthreads;
		o.verbose = 2;
		path = write_tmp(content);
		std::string err;
		ASSERT_EQ(zel_map_load(path.c_str(), &o.clusters, &err), 1);
		ASSERT_EQ(zel_find_self(&o, self), 1);
		o.node_file = path.c_str();
		zel_init(&z, &o);
		ZEL = &z;
	}

	// Runs the callback; returns what it printed on both streams.
	std::string reload(std::string *out = nullptr)
	{
		testing::internal::CaptureStderr();
		testing::internal::CaptureStdout();
		EXPECT_EQ(zel_conf_cb(qut), 0);
		fflush(stdout);
		std::string o1 = testing::internal::GetCapturedStdout();
		if (out != nullptr)
			*out = o1;
		return testing::internal::GetCapturedStderr();
	}

	void TearDown() override
	{
		if (ZEL == nullptr)
			return;
		zel_free_cluster_list(&o.clusters);
		zel_free_node(o.self);
		zel_free(&z);
		pthread_mutex_destroy(&z.mtx);
		pthread_cond_destroy(&z.cond);
		ZEL = nullptr;
		qut = nullptr;
		unlink(path.c_str());
	}
};

}  // namespace

TEST_F(Reload, ThreeClustersComeBackInFileOrder)
{
	const std::string file = node_text({{"a", {"a1", "a2"}},
	    {"b", {"b1", "me"}}, {"c", {"c1", "c2", "c3"}}});
	start(file);
	EXPECT_EQ(dump(o.clusters), "c{c3 c2 c1} b{b1} a{a2 a1}");
	zel_node *old_self = o.self;
	old_self->refcnt++;	// held, so the new record cannot take its address

	std::string out;
	EXPECT_EQ(reload(&out), "");
	EXPECT_EQ(out, "zel-agent: New configuration loaded\n"
	    "zel-agent: Reloaded " + path + ": node me in cluster b; 3 clusters, "
	    "6 peers\n");
	// Clusters in file order, nodes still reversed.
	EXPECT_EQ(dump(o.clusters), "a{a2 a1} b{b1} c{c3 c2 c1}");
	ASSERT_NE(o.self, old_self);
	EXPECT_STREQ(o.self->name, "me");
	EXPECT_EQ(o.self->refcnt, 1);
	// rr_cluster: the first cluster with a peer; rr_node: its last node.
	EXPECT_STREQ(o.rr_cluster->name, "a");
	EXPECT_STREQ(o.rr_node->name, "a1");
	EXPECT_EQ(o.task_max, 2u);	// 10 workers, 6 peers
	EXPECT_EQ(z.n_reload_total, 1u);
	EXPECT_EQ(z.n_reload_failed, 0u);
	EXPECT_GT(z.last_reload_time, 1e9);
	EXPECT_EQ(old_self->refcnt, 1);
	zel_free_node(old_self);

	// Every reload gives file order, not a flip of the running map.
	EXPECT_EQ(reload(), "");
	EXPECT_EQ(dump(o.clusters), "a{a2 a1} b{b1} c{c3 c2 c1}");
	EXPECT_STREQ(o.rr_cluster->name, "a");
	EXPECT_STREQ(o.rr_node->name, "a1");
	EXPECT_EQ(z.n_reload_total, 2u);
}

TEST_F(Reload, MorePeersLowerTaskMax)
{
	start(node_text({{"a", {"me", "p1", "p2", "p3"}}}));
	EXPECT_EQ(o.task_max, 4u);
	write_tmp(node_text({{"a", {"me", "p1", "p2", "p3", "p4", "p5"}}}), path);
	EXPECT_EQ(reload(), "");
	EXPECT_EQ(o.task_max, 2u);
}

TEST_F(Reload, OwnNodeAloneClearsRoundRobin)
{
	start(node_text({{"a", {"me", "p1"}}}));
	ASSERT_NE(o.rr_node, nullptr);
	write_tmp(node_text({{"a", {}}, {"b", {"me"}}}), path);
	EXPECT_EQ(reload(), "");
	EXPECT_EQ(o.rr_node, nullptr);
	EXPECT_EQ(o.rr_cluster, nullptr);
	EXPECT_EQ(o.task_max, 0u);
	EXPECT_EQ(dump(o.clusters), "a{} b{}");
}

TEST_F(Reload, OwnNodeMayMoveAndChangeAddress)
{
	start("[a]\nme = 127.0.0.1\np = 127.0.0.2\n[b]\nq = 127.0.0.3\n");
	write_tmp("[a]\np = 127.0.0.2\n[b]\nq = 127.0.0.3\n"
	    "me = https://[::1]:8443\n", path);
	EXPECT_EQ(reload(), "");
	EXPECT_STREQ(o.self->cluster, "b");
	EXPECT_STREQ(o.self->addr, "[::1]");
	EXPECT_STREQ(o.self->port, "8443");
	EXPECT_EQ(o.self->https, 1u);
	EXPECT_EQ(dump(o.clusters), "a{p} b{q}");
}

TEST_F(Reload, FailuresKeepTheRunningMap)
{
	start(node_text({{"a", {"me", "p1", "p2"}}, {"b", {"q1"}}}));
	zel_node *self = o.self, *rr = o.rr_node;
	zel_cluster *rrc = o.rr_cluster, *first = o.clusters.first;
	const std::string before = dump(o.clusters);

	struct C {
		std::string content;	// "" removes the file
		std::string err;
	};
	for (const C &c : std::vector<C>{
	    {node_text({{"a", {"p1"}}, {"b", {"q1"}}}),
	     "zel-agent: Could not find \"me\" in config file\n"
	     "in " + path + ", whose nodes are: p1, q1\n"},
	    {"[a]\nme = 127.0.0.1\np1 = 127.0.0.2\n[b]\nbad line\n",
	     "parse error: l5: Line format is not \"name = addr\" (bad line)\n"
	     "in " + path + ":5\n"},
	    {"", "Could not open " + path + " (No such file or directory)\n"},
	}) {
		SCOPED_TRACE(c.err);
		if (c.content.empty())
			unlink(path.c_str());
		else
			write_tmp(c.content, path);
		uint64_t total = z.n_reload_total, failed = z.n_reload_failed;
		std::string out;
		EXPECT_EQ(reload(&out), c.err);
		EXPECT_EQ(out, "zel-agent: Reload of " + path + " refused; the "
		    "running map stays\n");
		EXPECT_EQ(z.n_reload_total, total + 1);
		EXPECT_EQ(z.n_reload_failed, failed + 1);
		EXPECT_EQ(o.self, self);
		EXPECT_EQ(o.rr_node, rr);
		EXPECT_EQ(o.rr_cluster, rrc);
		EXPECT_EQ(o.clusters.first, first);
		EXPECT_EQ(o.task_max, 4u);
		EXPECT_EQ(dump(o.clusters), before);
	}
	// The agent goes on: a good file loads again.
	write_tmp(node_text({{"a", {"me", "p1"}}}), path);
	EXPECT_EQ(reload(), "");
	EXPECT_EQ(dump(o.clusters), "a{p1}");
	EXPECT_EQ(z.n_reload_total, 4u);
	EXPECT_EQ(z.n_reload_failed, 3u);
}

// A node gone from the file takes its queue with it, counted; an old node
// that a worker holds lives on beside its successor, which holds the queue.
TEST_F(Reload, GoneNodesDropTheirQueuesHeldOnesSurvive)
{
	start(node_text({{"a", {"me", "p1", "p2"}}}));
	zel_node *p2 = o.clusters.first->nodes.first;
	zel_node *p1 = node_s::next(p2);
	ASSERT_STREQ(p1->name, "p1");

	zel_req *req = fake_req(3);	// queued on p1 and p2, held by the test
	queue(p1, req);
	queue(p2, req);
	p2->refcnt++;			// a worker sends to p2

	write_tmp("[a]\nme = 127.0.0.1\np2 = 127.0.0.3\n", path);
	EXPECT_EQ(reload(), "Warning: p1's queue of 1 dropped by the reload "
	    "(not in the node file). Increasing n_dropped.\n");
	EXPECT_EQ(dump(o.clusters), "a{p2}");
	zel_node *heir = o.clusters.first->nodes.first;
	ASSERT_NE(heir, p2);
	// p1 went with its queue entry; p2 lives on for its holder.
	EXPECT_EQ(req->refcnt, 2);
	EXPECT_EQ(p2->magic, ZEL_NODE_MAGIC);
	EXPECT_EQ(p2->refcnt, 1);
	EXPECT_EQ(p2->peer->n_backlog, 0u);
	EXPECT_EQ(heir->peer->n_backlog, 1u);
	EXPECT_EQ(heir->refcnt, 2);	// the map's and p2's
	EXPECT_EQ(z.n_dropped, 1u);

	zel_free_node(p2);
	EXPECT_EQ(heir->refcnt, 1);
	EXPECT_EQ(req->refcnt, 2);
	zel_req_free(req);
}
