// Status report text, atomic replacement of the status file, reload counters
// and the status thread's tick, on a hand-built agent state.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "quarryapi/qtim.h"
#include "zel.h"
#include "zel_peer.h"
#include "zel_stat.h"

namespace {

std::mutex cap_mtx;
std::string cap_text;

int
capture(const char *fmt, va_list ap)
{
	char buf[2048];
	int n = vsnprintf(buf, sizeof buf, fmt, ap);

	std::lock_guard<std::mutex> g(cap_mtx);
	cap_text += buf;
	return n;
}

std::string
captured()
{
	std::lock_guard<std::mutex> g(cap_mtx);
	return cap_text;
}

std::string
slurp(const std::string &path)
{
	std::string out;
	char buf[65536];
	ssize_t n;
	int fd = open(path.c_str(), O_RDONLY);

	if (fd < 0)
		return "<missing>";
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, (size_t)n);
	close(fd);
	return out;
}

void
spit(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr);
	fputs(text.c_str(), f);
	fclose(f);
}

std::set<std::string>
listdir(const std::string &dir)
{
	std::set<std::string> names;
	DIR *d = opendir(dir.c_str());

	if (d == nullptr)
		return names;
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			names.insert(e->d_name);
	}
	closedir(d);
	return names;
}

std::vector<std::string>
lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t b = 0, e;

	while ((e = text.find('\n', b)) != std::string::npos) {
		out.push_back(text.substr(b, e - b));
		b = e + 1;
	}
	if (b < text.size())
		out.push_back(text.substr(b));
	return out;
}

class Stat : public ::testing::Test {
protected:
	std::string dir;
	std::string path;
	struct zel_opts opts;
	struct zel zel;

	void
	SetUp() override
	{
		char tmpl[] = "/tmp/zel-stat-XXXXXX";

		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/status";

		memset(&opts, 0, sizeof opts);
		opts.magic = ZEL_OPTS_MAGIC;
		opts.nthreads = 10;
		opts.stat_intvl = 60;
		opts.stat_file = strdup(path.c_str());
		opts.clusters.init();

		memset(static_cast<void *>(&zel), 0, sizeof zel);
		zel.magic = ZEL_MAGIC;
		zel.opts = &opts;
		PTOK(pthread_mutex_init(&zel.mtx, nullptr));
		PTOK(pthread_cond_init(&zel.cond, nullptr));
		zel.log = qslog_init(nullptr, QSLOG_FOREGROUND, 0);
		zel.log->err = capture;
		{
			std::lock_guard<std::mutex> g(cap_mtx);
			cap_text.clear();
		}

		// The own node, taken out of its cluster as the loader's
		// caller does.
		struct zel_cluster *own = add_cluster("own");
		opts.self = zel_node_new("me", own, 0, strdup("127.0.0.1"),
		    strdup("80"));
		own->nodes.remove(opts.self);
	}

	void
	TearDown() override
	{
		zel_free_cluster_list(&opts.clusters);
		zel_free_node(opts.self);
		free(opts.stat_file);
		qslog_free(&zel.log);
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// Inserted at the head, as the loader does: tests add clusters in
	// reverse of the order they expect.
	struct zel_cluster *
	add_cluster(const char *name)
	{
		struct zel_cluster *cl = zel_cluster_new(name);

		opts.clusters.insert_head(cl);
		return cl;
	}

	struct zel_node *
	add_node(struct zel_cluster *cl, const char *name, uint32_t backlog)
	{
		struct zel_node *nd = zel_node_new(name, cl, 0,
		    strdup("127.0.0.1"), strdup("80"));

		zel_peer_attach(nd);
		nd->peer->n_backlog = backlog;
		return nd;
	}

	void
	set_stat_file(const std::string &p)
	{
		free(opts.stat_file);
		opts.stat_file = strdup(p.c_str());
	}

	void
	write_text(const char *text)
	{
		struct qsb *s = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);

		QSB_cat(s, text);
		AZ(QSB_finish(s));
		zel_stat_write_status(&zel, s);
		QSB_delete(s);
	}

	// Exits 0 when the report was refused as it should be.
	void
	short_write_child()
	{
		struct rlimit rl = { 64, 64 };
		std::string big(4096, 'x');

		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
			_exit(2);
		big += "\n";
		write_text(big.c_str());
		if (captured() != "Error: write: File too large: " + path + "\n") {
			fprintf(stderr, "log: [%s]\n", captured().c_str());
			_exit(3);
		}
		if (listdir(dir) != std::set<std::string>{"status"})
			_exit(4);
		if (slurp(path) != "previous\n")
			_exit(5);
		_exit(0);
	}
};

// The health lines of a peer that has done nothing yet (task_max 0).
std::string
health(const std::string &n)
{
	return "n_req_total_" + n + "=0\nn_req_failed_" + n + "=0\nn_dropped_" +
	    n + "=0\nlast_ok_" + n + "=0\nlast_cause_" + n + "=\nn_inflight_" +
	    n + "=0\ninflight_limit_" + n + "=0\n";
}

// The whole report: clusters in list order, nodes in list order
// (zel_node_new links at the head, so b2 comes before b1); counters and the
// backlog sum past 32 bits.
TEST_F(Stat, ReportTable)
{
	struct counters {
		uint64_t n_trans, n_insert, n_dropped, n_req_total, n_req_failed;
		double last_reload_time;
		uint64_t n_reload_total, n_reload_failed, n_unreachable;
	};
	struct peer {
		const char *cluster, *node;	// node null: a cluster alone
		uint32_t backlog;
	};
	const struct {
		const char *name;
		std::vector<peer> peers;	// in the order they are added
		counters n;
		double t0;
		long long now;
		std::string want;
	} cases[] = {
	    {"without peers", {}, {1, 2, 3, 4, 5, 0, 0, 0, 6}, 1718000000.75, 1718000123,
	     "time=1718000123\n"
	     "uptime=122\n"
	     "last_reload_time=0\n"
	     "nodename=me\n"
	     "n_trans=1\n"
	     "n_insert=2\n"
	     "n_dropped=3\n"
	     "n_req_total=4\n"
	     "n_req_failed=5\n"
	     "n_reload_total=0\n"
	     "n_reload_failed=0\n"
	     "n_backlog=0\n"
	     "last_record_time=0\n"
	     "n_unreachable=6\n"},
	    {"several clusters in map order",
	     {{"c", nullptr, 0}, {"empty", nullptr, 0}, {"b", nullptr, 0},
		 {"a", nullptr, 0}, {"a", "a1", 7}, {"b", "b1", 0},
		 {"b", "b2", 4294967295u}, {"c", "c1", 2}},
	     {5000000000ull, 18446744073709551615ull, 0, 0, 0, 1718000050.9, 3, 2, 0},
	     1000.0, 1061,
	     "time=1061\n"
	     "uptime=61\n"
	     "last_reload_time=1718000050\n"
	     "nodename=me\n"
	     "n_trans=5000000000\n"
	     "n_insert=18446744073709551615\n"
	     "n_dropped=0\n"
	     "n_req_total=0\n"
	     "n_req_failed=0\n"
	     "n_reload_total=3\n"
	     "n_reload_failed=2\n"
	     "n_backlog_a1=7\n"
	     "n_backlog_b2=4294967295\n"
	     "n_backlog_b1=0\n"
	     "n_backlog_c1=2\n"
	     "n_backlog=4294967304\n" + health("a1") + health("b2") + health("b1") +
	     health("c1") + "last_record_time=0\nn_unreachable=0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::map<std::string, struct zel_cluster *> cl;

		// The map as SetUp leaves it: the own cluster, empty.
		zel_free_cluster_list(&opts.clusters);
		add_cluster("own");
		for (const peer &p : c.peers) {
			if (p.node == nullptr)
				cl[p.cluster] = add_cluster(p.cluster);
			else
				add_node(cl.at(p.cluster), p.node, p.backlog);
		}
		zel_stat_t0 = c.t0;
		zel.n_trans = c.n.n_trans;
		zel.n_insert = c.n.n_insert;
		zel.n_dropped = c.n.n_dropped;
		zel.n_req_total = c.n.n_req_total;
		zel.n_req_failed = c.n.n_req_failed;
		zel.last_reload_time = c.n.last_reload_time;
		zel.n_reload_total = c.n.n_reload_total;
		zel.n_reload_failed = c.n.n_reload_failed;
		zel.n_unreachable = c.n.n_unreachable;
		zel_stat_report(&zel, c.now);
		EXPECT_EQ(slurp(path), c.want);
		EXPECT_EQ(captured(), "");
		EXPECT_EQ(listdir(dir), std::set<std::string>{"status"});
	}
}

// The report's own second minus the fractional start, cut toward zero: a
// first report in the start's second shows 0, never -1.
TEST_F(Stat, UptimeTruncatedTowardZero)
{
	struct {
		double t0;
		long long ts;
		const char *line;
	} cases[] = {
		{1000.3, 1000, "uptime=0"},
		{1000.0, 1000, "uptime=0"},
		{1000.3, 1001, "uptime=0"},
		{1000.3, 1002, "uptime=1"},
		{999.999, 1060, "uptime=60"},
	};
	for (const auto &t : cases) {
		zel_stat_t0 = t.t0;
		zel_stat_report(&zel, t.ts);
		std::vector<std::string> l = lines(slurp(path));
		ASSERT_GE(l.size(), 2u);
		EXPECT_EQ(l[0], "time=" + std::to_string(t.ts));
		EXPECT_EQ(l[1], t.line) << t.t0 << " " << t.ts;
	}
}

TEST_F(Stat, ConfStatsCountsAttempts)
{
	double t0 = QTIM_real();

	zel_conf_stats(&zel, 1);
	EXPECT_EQ(zel.n_reload_total, 1u);
	EXPECT_EQ(zel.n_reload_failed, 1u);
	EXPECT_GE(zel.last_reload_time, t0);
	zel_conf_stats(&zel, 0);
	EXPECT_EQ(zel.n_reload_total, 2u);
	EXPECT_EQ(zel.n_reload_failed, 1u);
	EXPECT_LE(zel.last_reload_time, QTIM_real());

	zel_stat_t0 = 0;
	zel_stat_report(&zel, 100);
	std::string text = slurp(path);
	EXPECT_NE(text.find("\nlast_reload_time=" +
	    std::to_string((long long)zel.last_reload_time) + "\n"),
	    std::string::npos) << text;
	EXPECT_NE(text.find("\nn_reload_total=2\nn_reload_failed=1\n"),
	    std::string::npos) << text;
}

TEST_F(Stat, WriteReplacesPreviousReport)
{
	spit(path, "old report, much longer than the new one\n");
	write_text("new\n");
	EXPECT_EQ(slurp(path), "new\n");
	EXPECT_EQ(listdir(dir), std::set<std::string>{"status"});
	EXPECT_EQ(captured(), "");
}

// Paths in which no temporary file can be created: the report is lost, the
// message names the cause, nothing appears anywhere.
TEST_F(Stat, MkstempFailure)
{
	spit(dir + "/plain", "x\n");
	struct {
		std::string path;
		std::string msg;
	} cases[] = {
		{ dir + "/missing/status", "Error: mkstemp: No such file or "
		    "directory: " + dir + "/missing/status\n" },
		{ dir + "/plain/status", "Error: mkstemp: Not a directory: " +
		    dir + "/plain/status\n" },
	};

	for (const auto &c : cases) {
		{
			std::lock_guard<std::mutex> g(cap_mtx);
			cap_text.clear();
		}
		set_stat_file(c.path);
		zel_stat_report(&zel, 1);
		EXPECT_EQ(captured(), c.msg) << c.path;
		EXPECT_EQ(listdir(dir), std::set<std::string>{"plain"});
		EXPECT_EQ(slurp(dir + "/plain"), "x\n");
	}
}

// The path names a directory: rename refuses, the temporary file goes.
TEST_F(Stat, RenameFailureLeavesNothing)
{
	std::string sub = dir + "/status.d";

	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	spit(sub + "/inside", "keep\n");
	set_stat_file(sub);
	zel_stat_report(&zel, 1);
	zel_stat_report(&zel, 2);
	EXPECT_EQ(captured(),
	    "Error: rename: Is a directory: " + sub + "\n"
	    "Error: rename: Is a directory: " + sub + "\n");
	EXPECT_EQ(listdir(dir), std::set<std::string>{"status.d"});
	EXPECT_EQ(listdir(sub), std::set<std::string>{"inside"});
}

// A write that stops short (file size limit) must name the real cause,
// remove the temporary file and leave the previous report in place. Runs
// in a child: the limit is process-wide.
TEST_F(Stat, ShortWriteNamesCauseAndLeavesNothing)
{
	spit(path, "previous\n");
	EXPECT_EXIT(short_write_child(), ::testing::ExitedWithCode(0), "");
}

bool
complete_report(const std::string &text, std::string *why)
{
	static const char *head[] = { "time=", "uptime=", "last_reload_time=",
	    "nodename=", "n_trans=", "n_insert=", "n_dropped=",
	    "n_req_total=", "n_req_failed=", "n_reload_total=",
	    "n_reload_failed=" };
	std::vector<std::string> l = lines(text);
	unsigned long long sum = 0;
	size_t i;

	if (text.empty() || text.back() != '\n') {
		*why = "no final line feed";
		return false;
	}
	if (l.size() < 12) {
		*why = "too few lines";
		return false;
	}
	for (i = 0; i < 11; i++) {
		if (l[i].rfind(head[i], 0) != 0) {
			*why = "line " + std::to_string(i) + ": " + l[i];
			return false;
		}
	}
	size_t nodes = 0;
	for (; i < l.size() && l[i].rfind("n_backlog_", 0) == 0; i++, nodes++)
		sum += strtoull(l[i].c_str() + l[i].find('=') + 1, nullptr, 10);
	if (i >= l.size() || l[i] != "n_backlog=" + std::to_string(sum)) {
		*why = "sum " + (i < l.size() ? l[i] : "none") + " vs " +
		    std::to_string(sum);
		return false;
	}
	// Then seven health lines a peer, the time of the last group and the
	// requests no node of a cluster took.
	if (l.size() != i + 1 + 7 * nodes + 2 ||
	    l[l.size() - 2].rfind("last_record_time=", 0) != 0 ||
	    l.back().rfind("n_unreachable=", 0) != 0) {
		*why = "line " + std::to_string(l.size() - 1) + ": " + l.back();
		return false;
	}
	return true;
}

// A reader in a tight loop sees whole, self-consistent reports only, while
// large reports with changing backlogs are written one after the other.
TEST_F(Stat, ReaderNeverSeesPartialReport)
{
	std::vector<struct zel_node *> nodes;
	std::atomic<bool> done{false};
	char name[32];
	int reads = 0;

	for (int c = 0; c < 10; c++) {
		snprintf(name, sizeof name, "cluster%d", c);
		struct zel_cluster *cl = add_cluster(name);
		for (int n = 0; n < 300; n++) {
			snprintf(name, sizeof name, "node-%d-%d", c, n);
			nodes.push_back(add_node(cl, name, 0));
		}
	}
	zel_stat_report(&zel, 0);

	std::thread writer([&] {
		for (unsigned r = 1; r <= 200; r++) {
			PTOK(pthread_mutex_lock(&zel.mtx));
			for (size_t i = 0; i < nodes.size(); i++)
				nodes[i]->peer->n_backlog = (r * 7919u + i) % (r * 1000u);
			zel.n_trans = r;
			PTOK(pthread_mutex_unlock(&zel.mtx));
			zel_stat_report(&zel, r);
		}
		done = true;
	});
	std::string why;
	while (!done) {
		std::string text = slurp(path);
		reads++;
		if (!complete_report(text, &why))
			break;
		ASSERT_EQ(lines(text).size(), 14 + 8 * nodes.size());
	}
	writer.join();
	EXPECT_EQ(why, "");
	EXPECT_GT(reads, 0);
	EXPECT_EQ(captured(), "");
	EXPECT_EQ(listdir(dir), std::set<std::string>{"status"});
}

// Each version of the file is a new inode; holding every version open keeps
// its number from being reused, so distinct inodes count reports.
struct report_counter {
	std::string path;
	std::vector<int> fds;
	std::set<ino_t> seen;

	size_t
	poll()
	{
		int fd = open(path.c_str(), O_RDONLY);
		struct stat st;

		if (fd < 0)
			return seen.size();
		if (fstat(fd, &st) == 0 && seen.insert(st.st_ino).second)
			fds.push_back(fd);
		else
			close(fd);
		return seen.size();
	}

	~report_counter()
	{
		for (int fd : fds)
			close(fd);
	}
};

size_t
count_until(report_counter &rc, size_t want, double limit)
{
	double end = QTIM_mono() + limit;

	while (rc.poll() < want && QTIM_mono() < end)
		QTIM_sleep(0.01);
	return rc.seen.size();
}

TEST_F(Stat, IntervalZeroReportsEveryTick)
{
	report_counter rc{path, {}, {}};

	opts.stat_intvl = 0;
	zel_stat_init(&zel);
	EXPECT_GE(count_until(rc, 4, 20), 4u);
	PTOK(pthread_mutex_lock(&zel.mtx));
	zel.do_exit = 1;
	PTOK(pthread_mutex_unlock(&zel.mtx));
	zel_stat_wait(&zel);
	std::string why;
	EXPECT_TRUE(complete_report(slurp(path), &why)) << why;
	EXPECT_EQ(listdir(dir), std::set<std::string>{"status"});
}

// The first report comes after the first tick whatever the interval; the
// next waits for the interval.
TEST_F(Stat, LongIntervalWritesFirstReportOnly)
{
	report_counter rc{path, {}, {}};
	double t0 = QTIM_real();

	opts.stat_intvl = 3600;
	zel_stat_init(&zel);
	EXPECT_EQ(count_until(rc, 1, 20), 1u);
	std::vector<std::string> l = lines(slurp(path));
	ASSERT_GE(l.size(), 2u);
	long long t = atoll(l[0].c_str() + strlen("time="));
	EXPECT_GE(t, (long long)t0);
	EXPECT_EQ(l[1], "uptime=" + std::to_string((long long)(t - zel_stat_t0)));
	// Three more ticks pass without a second report.
	EXPECT_EQ(count_until(rc, 2, 1.6), 1u);
	PTOK(pthread_mutex_lock(&zel.mtx));
	zel.do_exit = 1;
	PTOK(pthread_mutex_unlock(&zel.mtx));
	zel_stat_wait(&zel);
	EXPECT_EQ(rc.poll(), 1u);
}

} // namespace

namespace {

int
capture_notice(const char *fmt, va_list ap)
{
	char buf[2048];
	int n = vsnprintf(buf, sizeof buf, fmt, ap);

	std::lock_guard<std::mutex> g(cap_mtx);
	cap_text += std::string("notice: ") + buf;
	return n;
}

}  // namespace

// Each answer lands in the first bucket whose bound it does not pass; one
// beyond the last bound in the last, +Inf.
TEST_F(Stat, DurationBuckets)
{
	const struct {
		double took;
		size_t bucket;
	} cases[] = {
	    {0, 0}, {0.001, 0}, {0.0010001, 1}, {0.3, 8}, {1, 9}, {1.5, 10},
	    {20, 13}, {20.001, 14}, {3600, 14},
	};
	struct zel_cluster *cl = add_cluster("a");
	struct zel_node *nd = add_node(cl, "a1", 0);
	double sum = 0;

	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		SCOPED_TRACE(cases[i].took);
		struct zel_durations before = nd->peer->health.dur;

		zel_slow_note(&zel, nd, cases[i].took, 1000.0);
		sum += cases[i].took;
		for (size_t b = 0; b <= ZEL_DUR_BOUNDS; b++)
			EXPECT_EQ(nd->peer->health.dur.n[b],
			    before.n[b] + (b == cases[i].bucket ? 1 : 0)) << b;
		EXPECT_EQ(nd->peer->health.dur.count, i + 1);
		EXPECT_DOUBLE_EQ(nd->peer->health.dur.sum, sum);
	}
	for (size_t b = 1; b < ZEL_DUR_BOUNDS; b++)
		EXPECT_LT(zel_dur_bound[b - 1], zel_dur_bound[b]);
}

// The slow-peer check over windows of answers: (took, count) runs, then the
// line said as the window closes. Said once while slow, and a notice once
// back under; 1% over the limit is not slow, more is.
TEST_F(Stat, SlowPeerWindows)
{
	struct run {
		double took;
		unsigned n;
	};
	const std::string slow2 = "zel_htc: a1: slow: 2 of 100 answers in the "
	    "last 5 s took over 1 s (longest 1.500 s)\n";
	const struct {
		const char *name;
		int64_t req_timeout;		// ms
		std::vector<std::vector<run>> windows;
		std::string want;
	} cases[] = {
	    {"1% over is in time", 20000, {{{0.01, 99}, {30, 1}}}, ""},
	    {"2% over is slow", 20000, {{{0.01, 98}, {1.5, 2}}}, slow2},
	    {"said once while slow, then back", 20000,
	     {{{0.01, 98}, {1.5, 2}}, {{2, 10}}, {{0.01, 5}}, {{0.01, 5}}},
	     slow2 + "notice: zel_htc: a1: answering in time again: 5 of 5 "
	     "answers in the last 5 s within 1 s\n"},
	    {"exactly the limit is within", 20000, {{{1, 10}}}, ""},
	    {"half a short req_timeout", 600, {{{0.31, 3}}},
	     "zel_htc: a1: slow: 3 of 3 answers in the last 5 s took over "
	     "0.3 s (longest 0.310 s)\n"},
	    {"one answer alone is a window", 20000, {{{0.01, 5}}, {{4, 1}}},
	     "zel_htc: a1: slow: 1 of 1 answers in the last 5 s took over "
	     "1 s (longest 4.000 s)\n"},
	};
	struct zel_cluster *cl = add_cluster("a");

	zel.log->notice = capture_notice;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct zel_node *nd = add_node(cl, "a1", 0);
		double now = 100;

		{
			std::lock_guard<std::mutex> g(cap_mtx);
			cap_text.clear();
		}
		opts.req_timeout = c.req_timeout;
		// The first window opens with its first answer; each closes
		// with the first answer ZEL_SLOW_INTVL after its start, which
		// counts in it, and the next one starts there.
		bool first = true;
		for (const auto &w : c.windows) {
			unsigned total = 0, k = 0;

			for (const run &r : w)
				total += r.n;
			for (const run &r : w)
				for (unsigned i = 0; i < r.n; i++, k++)
					zel_slow_note(&zel, nd, r.took, now +
					    ZEL_SLOW_INTVL * (first ?
					    (double)k / (total - 1) :
					    (double)(k + 1) / total));
			now += ZEL_SLOW_INTVL;
			first = false;
		}
		EXPECT_EQ(captured(), c.want);
		cl->nodes.remove(nd);
		zel_free_node(nd);
	}
}

// The metrics file's histogram: cumulative buckets in ascending le, +Inf
// equal to the count; labels escaped; the agent's own series.
TEST_F(Stat, MetricsHistogramText)
{
	struct zel_cluster *cl = add_cluster("c\"1");
	struct zel_node *nd = add_node(cl, "n\\1", 2);
	std::string prom = dir + "/metrics.prom";

	opts.prom_file = strdup(prom.c_str());
	for (double took : {0.0004, 0.002, 0.002, 1.5, 30.0})
		zel_slow_note(&zel, nd, took, 1000.0);
	zel_stat_t0 = 1718000000.25;
	zel.last_reload_failed = 1;
	zel.last_reload_time = 1718000100.5;
	zel_stat_report(&zel, 1718000123);
	std::string text = slurp(prom);
	const char *labels = "{node=\"n\\\\1\",cluster=\"c\\\"1\"";
	std::string want;
	const char *le[] = {"0.001", "0.0025", "0.005", "0.01", "0.025",
	    "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "20", "+Inf"};
	unsigned cum[] = {1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5};

	want = "# HELP zel_agent_exchange_duration_seconds How long the peer "
	    "took to answer, from the request's first byte to the answer's "
	    "last.\n# TYPE zel_agent_exchange_duration_seconds histogram\n";
	for (size_t i = 0; i < 15; i++)
		want += std::string("zel_agent_exchange_duration_seconds_bucket") +
		    labels + ",le=\"" + le[i] + "\"} " + std::to_string(cum[i]) +
		    "\n";
	want += std::string("zel_agent_exchange_duration_seconds_sum") +
	    labels + "} 31.504400\n" +
	    "zel_agent_exchange_duration_seconds_count" + labels + "} 5\n";
	ASSERT_GE(text.size(), want.size());
	EXPECT_EQ(text.substr(text.size() - want.size()), want);
	for (const char *line : {
	    "zel_agent_start_time_seconds 1718000000\n",
	    "zel_agent_last_reload_time_seconds 1718000100\n",
	    "zel_agent_last_reload_success 0\n",
	    "zel_agent_oversized_total 0\n",
	    "# TYPE zel_agent_build_info gauge\n"}) {
		EXPECT_NE(text.find(line), std::string::npos) << line;
	}
	EXPECT_NE(text.find(std::string("zel_agent_backlog") + labels + "} 2\n"),
	    std::string::npos);
	EXPECT_EQ(text.find("_all_total"), std::string::npos);
	free(opts.prom_file);
	opts.prom_file = nullptr;
}
