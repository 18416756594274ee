// Dispatch benchmark: request groups per second through selection, request
// build and queue insertion (no workers sending), against the read and
// grouping rate of the same log in the same process. Best of three runs
// each; stops by itself. Usage: bench_dispatch FILE (bench_loggen mix).
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qslog.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"
#include "zel.h"
#include "zel_qsl.h"
#include "zel_peer.h"
#include "zel_queue.h"
#include "zel_req.h"

namespace {

using clk = std::chrono::steady_clock;

struct Run {
	struct zel *zel = nullptr;
	uint64_t groups = 0;
	clk::duration excluded{};	// queue draining, not dispatch work
};

int
count_only(struct QSL *, struct QSL_transaction *const pt[], void *priv)
{
	Run *run = static_cast<Run *>(priv);

	(void)pt;
	run->groups++;
	return 0;
}

// Empties the queues as workers would, without sending; not timed.
void
drain(struct zel *zel)
{
	struct zel_req *req;
	zel_node *to, *from;

	for (;;) {
		uint64_t left = 0;

		PTOK(pthread_mutex_lock(&zel->mtx));
		for (zel_cluster *cl = zel->opts->clusters.first; cl != nullptr;
		    cl = cluster_s::next(cl))
			for (zel_node *nd = cl->nodes.first; nd != nullptr;
			    nd = node_s::next(nd))
				left += nd->peer->n_backlog;
		PTOK(pthread_mutex_unlock(&zel->mtx));
		if (left == 0)
			return;
		if (!zel_req_take(zel, nullptr, &req, &to, &from))
			return;
		zel_req_give_back(zel, req, to, from);
	}
}

int
dispatch(struct QSL *qsl, struct QSL_transaction *const pt[], void *priv)
{
	Run *run = static_cast<Run *>(priv);
	int rc = zel_qsl_cb(qsl, pt, run->zel);

	if (++run->groups % 256 == 0) {
		clk::time_point t0 = clk::now();
		drain(run->zel);
		run->excluded += clk::now() - t0;
	}
	return rc;
}

// Reads the file once through the reader and the request grouping.
double
read_through(const char *path, QSL_dispatch_f *f, Run *run, uint64_t *groups)
{
	struct QSL_reader *rd;
	struct QSL_group *g;
	clk::time_point t0;
	double s;

	rd = QSL_ReaderFile("bench_dispatch", path);
	if (rd == nullptr)
		exit(1);
	g = QSL_GroupNew(QSL_g_request, 1000, f, run, nullptr);
	AN(g);
	t0 = clk::now();
	if (QSL_ReaderRun(rd, g, -1, nullptr, nullptr) != 0) {
		fprintf(stderr, "bench_dispatch: reading %s failed\n", path);
		exit(1);
	}
	s = std::chrono::duration<double>(clk::now() - t0 - run->excluded)
	    .count();
	QSL_GroupDelete(&g);
	QSL_ReaderDelete(&rd);
	*groups = run->groups;
	return s;
}

int
null_print(const char *fmt, va_list ap)
{
	(void)fmt;
	(void)ap;
	return 0;
}

FILE *devnull;

int
devnull_print(const char *fmt, va_list ap)
{
	return vfprintf(devnull, fmt, ap);
}

// The agent's state over a map of two clusters: the own one with two
// peers, a foreign one with three nodes.
void
agent_init(struct zel *zel, struct zel_opts *opts, int verbose)
{
	static const char *const map[][4] = {
		{"X", "self", "P1", "P2"}, {"Y", "A", "B", "C"},
	};

	memset(opts, 0, sizeof *opts);
	opts->magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(opts);
	for (int c = 1; c >= 0; c--) {
		zel_cluster *cl = zel_cluster_new(map[c][0]);
		for (int n = 3; n >= 1; n--)
			zel_node_new(map[c][n], cl, 0, strdup("127.0.0.1"),
			    strdup("80"));
		opts->clusters.insert_head(cl);
	}
	AN(zel_find_self(opts, "self"));

	zel->magic = ZEL_MAGIC;
	zel->opts = opts;
	PTOK(pthread_mutex_init(&zel->mtx, nullptr));
	PTOK(pthread_cond_init(&zel->cond, nullptr));
	zel->log = qslog_init(nullptr, QSLOG_FOREGROUND, verbose);
	zel->log->err = null_print;
	zel->log->info = devnull_print;
	zel->log->debug = devnull_print;
}

// Best of three reads of the file through f.
double
best_of_3(const char *path, QSL_dispatch_f *f, int verbose, uint64_t *groups,
    uint64_t *inserted)
{
	double best = 0;

	for (int i = 0; i < 3; i++) {
		static struct zel zel;
		static struct zel_opts opts;
		Run run;
		double s;

		if (f == dispatch) {
			memset(static_cast<void *>(&zel), 0, sizeof zel);
			agent_init(&zel, &opts, verbose);
			run.zel = &zel;
		}
		s = read_through(path, f, &run, groups);
		if (f == dispatch) {
			drain(&zel);
			*inserted = zel.n_insert;
			zel_free_cluster_list(&opts.clusters);
			zel_free_node(opts.self);
			qslog_free(&zel.log);
			PTOK(pthread_cond_destroy(&zel.cond));
			PTOK(pthread_mutex_destroy(&zel.mtx));
		}
		if (i == 0 || s < best)
			best = s;
	}
	return best;
}

}  // namespace

int
main(int argc, char **argv)
{
	double raw_s, sel_s, dbg_s;
	uint64_t raw_g, sel_g, dbg_g, ins = 0;

	if (argc != 2 || argv[1][0] == '-') {
		fprintf(stderr, "Usage: bench_dispatch FILE\n");
		return 1;
	}
	devnull = fopen("/dev/null", "w");
	AN(devnull);

	raw_s = best_of_3(argv[1], count_only, 0, &raw_g, &ins);
	sel_s = best_of_3(argv[1], dispatch, 0, &sel_g, &ins);
	dbg_s = best_of_3(argv[1], dispatch, 2, &dbg_g, &ins);

	printf("log: %" PRIu64 " request groups, %" PRIu64 " requests queued\n",
	    raw_g, ins);
	printf("read and grouping only:            %10.0f groups/s (%.3f s)\n",
	    raw_g / raw_s, raw_s);
	printf("+ selection, build, insert, -v 0:  %10.0f groups/s (%.3f s)\n",
	    sel_g / sel_s, sel_s);
	printf("+ selection, build, insert, -v 2:  %10.0f groups/s (%.3f s, "
	    "debug lines to /dev/null)\n", dbg_g / dbg_s, dbg_s);
	printf("cost per group: %.2f us (-v 0), %.2f us (-v 2)\n",
	    (sel_s - raw_s) / sel_g * 1e6, (dbg_s - raw_s) / dbg_g * 1e6);
	return 0;
}
