// Dispatch benchmark: transaction groups per second through selection,
// request build and queue insertion (no workers sending), against the raw
// read and grouping rate of the same generated log, in the same run.
//
// Usage: bench_dispatch FILE (a binary log, e.g. from qsl_gen), or
// bench_dispatch -g GROUPS (a generated mix of hits, misses, transient and
// forbidden objects and ESI pages). Best of three runs each; stops by itself.
// bench/dispatch/dispatch_bench.sh sets it against the read benchmark.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "qslog.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"
#include "zel.h"
#include "zel_qsl.h"
#include "zel_req.h"

namespace {

using clk = std::chrono::steady_clock;

// The log: client requests as a cache server writes them. Most miss and
// store a cacheable object; some hit, some store in transient storage, some
// are forbidden, some go through an ESI subrequest.
struct Gen {
	std::vector<uint32_t> w;
	// The fixed seed makes the same binary write the same log for the same GROUPS, so figures from
	// separate runs can be compared.
	std::mt19937 rng{12345};
	// group() takes three ids a time. With main's limit of 10000000 groups the last id is 1000 +
	// 30000000 - 1 = 30000999, so the counter cannot wrap and ids stay unique within the log.
	uint32_t id = 1000;

	void
	rec(uint32_t qxid, unsigned tag, const std::string &p)
	{
		// A record that cannot be encoded ends the program, so a generated log is never measured
		// with a record missing.
		if (!QSL_Encode(w, tag, qxid, p))
			abort();
	}

	// Opens a request transaction and stops after the lookup. The caller then adds what the lookup
	// led to, a Hit or a Link, and closes the transaction with client_tail(), which writes the End
	// record.
	void
	client_head(uint32_t r, const std::string &begin, const std::string &url)
	{
		static const char *const agents[] = {
			"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 "
			    "Firefox/120.0",
			"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) "
			    "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
			    "Safari/605.1.15",
			"curl/7.88.1",
		};

		rec(r, SLT_Begin, begin);
		rec(r, SLT_Timestamp, "Start: 1718000000.000000 0.000000 0.000000");
		rec(r, SLT_ReqStart, "192.0.2." + std::to_string(rng() % 250) +
		    " " + std::to_string(30000 + rng() % 30000) + " a0");
		rec(r, SLT_ReqMethod, "GET");
		rec(r, SLT_ReqURL, url);
		rec(r, SLT_ReqProtocol, "HTTP/1.1");
		rec(r, SLT_ReqHeader, "Host: www.example.com");
		// The modulus must match the number of entries in agents.
		rec(r, SLT_ReqHeader, std::string("User-Agent: ") +
		    agents[rng() % 3]);
		rec(r, SLT_ReqHeader, "Accept: text/html,application/xhtml+xml,"
		    "application/xml;q=0.9,*/*;q=0.8");
		rec(r, SLT_ReqHeader, "Accept-Language: en-US,en;q=0.5");
		rec(r, SLT_ReqHeader, "Accept-Encoding: gzip, deflate, br");
		rec(r, SLT_ReqHeader, "Cookie: session=" +
		    std::to_string(rng()) + "; theme=dark");
		rec(r, SLT_ReqHeader, "Connection: keep-alive");
		rec(r, SLT_ReqHeader, "X-Forwarded-For: 198.51.100." +
		    std::to_string(rng() % 250));
		rec(r, SLT_QCL_call, "RECV");
		rec(r, SLT_ReqUnset, "X-Forwarded-For: 198.51.100.1");
		rec(r, SLT_ReqHeader, "X-Forwarded-For: 198.51.100.1, 192.0.2.1");
		rec(r, SLT_QCL_return, "hash");
		rec(r, SLT_QCL_call, "HASH");
		rec(r, SLT_QCL_return, "lookup");
	}

	void
	client_tail(uint32_t r)
	{
		rec(r, SLT_QCL_call, "DELIVER");
		rec(r, SLT_QCL_return, "deliver");
		rec(r, SLT_Timestamp, "Process: 1718000000.001 0.001 0.000");
		rec(r, SLT_RespProtocol, "HTTP/1.1");
		rec(r, SLT_RespStatus, "200");
		rec(r, SLT_RespReason, "OK");
		rec(r, SLT_RespHeader, "Content-Type: text/html; charset=utf-8");
		rec(r, SLT_RespHeader, "Content-Length: 5120");
		rec(r, SLT_RespHeader, "Cache-Control: max-age=120");
		rec(r, SLT_RespHeader, "Age: 0");
		rec(r, SLT_ReqAcct, "512 0 512 320 5120 5440");
		rec(r, SLT_End, "");
	}

	// Writes a whole backend transaction, Begin to End. The parent must also log a Link with the
	// same b, as the two records name each other. Only storage and forbid differ between the kinds
	// of group.
	void
	fetch(uint32_t b, uint32_t parent, const std::string &url,
	    const char *storage, bool forbid)
	{
		rec(b, SLT_Begin, "bereq " + std::to_string(parent) + " fetch");
		rec(b, SLT_Timestamp, "Start: 1718000000.000100 0.000000 0.000000");
		rec(b, SLT_BereqMethod, "GET");
		rec(b, SLT_BereqURL, url);
		rec(b, SLT_BereqProtocol, "HTTP/1.1");
		rec(b, SLT_BereqHeader, "Host: www.example.com");
		rec(b, SLT_BereqHeader, "Accept-Encoding: gzip");
		rec(b, SLT_BereqHeader, "X-Quarry: " + std::to_string(b));
		rec(b, SLT_QCL_call, "BACKEND_FETCH");
		rec(b, SLT_QCL_return, "fetch");
		rec(b, SLT_BackendOpen, "31 default 203.0.113.5 8080 10.0.0.1 41000");
		rec(b, SLT_BerespProtocol, "HTTP/1.1");
		rec(b, SLT_BerespStatus, "200");
		rec(b, SLT_BerespReason, "OK");
		rec(b, SLT_BerespHeader, "Content-Type: text/html; charset=utf-8");
		rec(b, SLT_BerespHeader, "Content-Length: 5120");
		rec(b, SLT_BerespHeader, "Cache-Control: max-age=120");
		rec(b, SLT_BerespHeader, "Date: Mon, 10 Jun 2024 06:13:20 GMT");
		rec(b, SLT_TTL, "RFC 120 10 0 1718000000 1718000000 1718000000 0 120 "
		    "cacheable");
		rec(b, SLT_QCL_call, "BACKEND_RESPONSE");
		// Goes between the call and the return of BACKEND_RESPONSE, in the place of a record
		// logged by that subroutine.
		if (forbid)
			rec(b, SLT_Debug, "zel-forbid: *");
		rec(b, SLT_QCL_return, "deliver");
		rec(b, SLT_Storage, storage);
		rec(b, SLT_Length, "5120");
		rec(b, SLT_BackendClose, "31 default recycle");
		rec(b, SLT_Timestamp, "BerespBody: 1718000000.0009 0.0008 0.0001");
		rec(b, SLT_End, "");
	}

	// One client request group.
	void
	group()
	{
		// All three ids are taken even when the kind uses fewer: the first group owns 1000 to
		// 1002, the next starts at 1003 whatever it holds.
		uint32_t r = id++, b = id++, e = id++;
		std::string url = "/articles/" + std::to_string(rng() % 100000) +
		    "/index.html?page=" + std::to_string(rng() % 20);
		// Out of 100: 0-19 hit, 20-24 ESI, 25-31 transient storage, 32-34 forbidden, 35-99 plain
		// cacheable misses.
		unsigned kind = rng() % 100;

		if (kind < 20) {			// hit
			client_head(r, "req 0 rxreq", url);
			rec(r, SLT_Hit, "1001 120.0 10.0 0.0");
			client_tail(r);
		} else if (kind < 25) {			// ESI include
			client_head(r, "req 0 rxreq", url);
			rec(r, SLT_Link, "req " + std::to_string(e) + " esi");
			// The subrequest is nested in its parent: e names r in its Begin, the fetch hangs off
			// e and not r, and r gets its End last, after everything below it is complete.
			client_head(e, "req " + std::to_string(r) + " esi",
			    url + "/fragment");
			rec(e, SLT_Link, "bereq " + std::to_string(b) + " fetch");
			fetch(b, e, url + "/fragment", "malloc s0", false);
			client_tail(e);
			client_tail(r);
		} else {
			const char *storage = kind < 32 ? "malloc Transient" :
			    "malloc s0";
			client_head(r, "req 0 rxreq", url);
			rec(r, SLT_Link, "bereq " + std::to_string(b) + " fetch");
			fetch(b, r, url, storage, kind >= 32 && kind < 35);
			client_tail(r);
		}
	}
};

// State of one pass, handed to the callback as its priv pointer. zel stays null in the count_only
// passes, which have no agent.
struct Run {
	struct zel *zel = nullptr;
	uint64_t groups = 0;
	clk::duration excluded{};	// queue draining, not dispatch work
};

// The baseline callback: it ignores the transactions, so a pass with it costs only reading and
// grouping.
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

		// The backlog is summed under the mutex, which is released again before the take.
		// zel_req_take() is thus called only after some node has shown a backlog; if it still
		// yields nothing, the loop ends too.
		PTOK(pthread_mutex_lock(&zel->mtx));
		for (zel_cluster *cl = zel->opts->clusters.first; cl != nullptr;
		    cl = cluster_s::next(cl))
			for (zel_node *nd = cl->nodes.first; nd != nullptr;
			    nd = node_s::next(nd))
				left += nd->n_backlog;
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

	// Draining in batches keeps the queues short without reading the clock for each group. With
	// 1000 groups it happens after 256, 512 and 768; best_of_3() drains the remaining 232 once the
	// timing is over.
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
	// The clock starts once the reader and the group exist, so opening the file is not measured.
	t0 = clk::now();
	if (QSL_ReaderRun(rd, g, -1, nullptr, nullptr) != 0) {
		fprintf(stderr, "bench_dispatch: reading %s failed\n", path);
		exit(1);
	}
	// The drain time collected by dispatch() is taken off here. For count_only it is zero, so both
	// kinds of pass use the same formula.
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

// Opened by main before the first pass, as devnull_print() writes to it without a check.
FILE *devnull;

// Formats the message in full and throws away the result, so the -v 2 figure includes the cost of
// producing the debug text.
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
	// Runs backwards because insert_head() puts each cluster in front of the earlier ones: Y goes
	// in first, then X, which gives the order of the map.
	for (int c = 1; c >= 0; c--) {
		zel_cluster *cl = zel_cluster_new(map[c][0]);
		for (int n = 3; n >= 1; n--)
			zel_node_new(map[c][n], cl, 0, strdup("127.0.0.1"),
			    strdup("80"));
		opts->clusters.insert_head(cl);
	}
	// Needs the clusters in place, since it looks for the node named "self" among them.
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
		// Static, so the three passes share the same storage. Each dispatch pass must therefore
		// clear and set up both structs again and release what they hold at its end, while run is
		// new and starts from zero every time.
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
			// The teardown order matters: drain() walks the clusters and locks the mutex, so it
			// has to come before the nodes are freed and the mutex is destroyed.
			drain(&zel);
			*inserted = zel.n_insert;
			zel_free_cluster_list(&opts.clusters);
			zel_free_node(opts.self);
			qslog_free(&zel.log);
			PTOK(pthread_cond_destroy(&zel.cond));
			PTOK(pthread_mutex_destroy(&zel.mtx));
		}
		// The first pass is taken unconditionally; against the initial 0 no time would count as
		// better.
		if (i == 0 || s < best)
			best = s;
	}
	return best;
}

}  // namespace

int
main(int argc, char **argv)
{
	// An array and not a pointer to a literal, because mkdtemp() overwrites the X characters in
	// place.
	char dir[] = "/tmp/bench_dispatch.XXXXXX";
	std::string path;
	double raw_s, sel_s, dbg_s;
	uint64_t raw_g, sel_g, dbg_g, ins = 0, n = 0;
	bool generated = false;

	if (argc == 3 && !strcmp(argv[1], "-g")) {
		// Text that is not a number gives 0, and a negative number wraps to a huge value; the
		// range check below turns down both.
		n = strtoull(argv[2], nullptr, 10);
		generated = true;
	} else if (argc != 2 || argv[1][0] == '-') {
		n = 0;
	}
	if (argc < 2 || (generated && (n == 0 || n > 10000000))) {
		fprintf(stderr, "Usage: bench_dispatch FILE | -g GROUPS\n");
		return 1;
	}
	devnull = fopen("/dev/null", "w");
	AN(devnull);

	if (generated) {
		Gen gen;
		FILE *f;
		uint32_t version = QSL_FILE_VERSION;

		AN(mkdtemp(dir));
		path = std::string(dir) + "/log.qsl";
		f = fopen(path.c_str(), "wb");
		AN(f);
		// The file header is the four magic bytes and the 32-bit version in the machine's byte
		// order, followed directly by the records.
		AN(fwrite(QSL_FILE_MAGIC, 1, 4, f) == 4);
		AN(fwrite(&version, 4, 1, f) == 1);
		for (uint64_t i = 0; i < n; i++) {
			gen.group();
			// Groups are collected and written in blocks of just over 2^20 words, about 4 MB, so
			// memory use does not grow with GROUPS. The second condition flushes the rest after
			// the last group.
			if (gen.w.size() > (1u << 20) || i + 1 == n) {
				AN(fwrite(gen.w.data(), 4, gen.w.size(), f) ==
				    gen.w.size());
				gen.w.clear();
			}
		}
		// Checked because buffered data may reach the file only now, and the passes below read it
		// back.
		AZ(fclose(f));
	} else {
		path = argv[1];
	}

	// The count_only passes leave ins alone, so the number of queued requests printed below comes
	// from the last dispatch pass.
	raw_s = best_of_3(path.c_str(), count_only, 0, &raw_g, &ins);
	sel_s = best_of_3(path.c_str(), dispatch, 0, &sel_g, &ins);
	dbg_s = best_of_3(path.c_str(), dispatch, 2, &dbg_g, &ins);

	printf("log: %" PRIu64 " request groups, %" PRIu64 " requests queued\n",
	    raw_g, ins);
	printf("read and grouping only:            %10.0f groups/s (%.3f s)\n",
	    raw_g / raw_s, raw_s);
	printf("+ selection, build, insert, -v 0:  %10.0f groups/s (%.3f s)\n",
	    sel_g / sel_s, sel_s);
	printf("+ selection, build, insert, -v 2:  %10.0f groups/s (%.3f s, "
	    "debug lines to /dev/null)\n", dbg_g / dbg_s, dbg_s);
	// Subtracting the baseline leaves the dispatch work alone: 1000000 groups with 2.0 s raw and
	// 5.0 s for dispatch give 3.00 us per group.
	printf("cost per group: %.2f us (-v 0), %.2f us (-v 2)\n",
	    (sel_s - raw_s) / sel_g * 1e6, (dbg_s - raw_s) / dbg_g * 1e6);

	if (generated) {
		// The file goes first, as rmdir() removes only an empty directory.
		unlink(path.c_str());
		rmdir(dir);
	}
	return 0;
}
