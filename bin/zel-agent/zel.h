// Shared records of the agent: settings, agent state, what the engine
// attaches to the map's nodes.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include <curl/curl.h>

#include "quarryapi/qas.h"
#include "quarryapi/qtq.h"
#include "quarryapi/qut.h"
#include "zel_map.h"

struct qslog;
struct zel_req;

// One queued request on one node's queue; owns one reference to the request.
// Allocated with malloc/calloc: the peer's release frees it with free().
struct zel_req_hdl {
	struct zel_req *req;
	tq_link<zel_req_hdl> list;
};
using zel_req_head = tq_head<zel_req_hdl, &zel_req_hdl::list>;

// A peer's exchange times, of the exchanges that ended with an answer, in
// fixed buckets: bounded whatever the traffic. Under zel.mtx.
#define ZEL_DUR_BOUNDS	14
extern const double zel_dur_bound[ZEL_DUR_BOUNDS];	// s, ascending
struct zel_durations {
	uint64_t n[ZEL_DUR_BOUNDS + 1];	// per bucket, the last above them all
	uint64_t count;
	double sum;			// s
};

// A warning said at once, then once an interval, summed up
// (zel_throttle_say).
struct zel_throttle {
	double said;		// monotonic time of the last line, 0: none yet
	uint64_t unsaid;	// events since then
};

// How a peer fares, under zel.mtx: the node's own counters for the status
// files, and what its failures and drops have said in the current interval.
struct zel_health {
	uint64_t n_req_total;
	uint64_t n_req_failed;
	uint64_t n_dropped;
	double last_ok;			// real time, 0 before the first
	char last_cause[128];		// escaped, "" before the first failure
	bool failing;			// its last exchange failed
	bool said_failing;		// an error line said so since it answered
	bool news_said;			// a failure after "answering again" was,
					// in the current interval
	double last_said;		// monotonic time of that line
	double win_since;		// the interval its summary covers
	uint64_t win_failed, win_total;
	struct zel_throttle drops;	// its full-queue warnings
	struct zel_throttle unreach;	// its cluster's "no node answers"
	double last_probe;		// monotonic time of its last take while
					// not known to answer
	struct zel_durations dur;	// since the start, kept by name
	double slow_since;		// monotonic start of the slow-check
					// window; 0: none yet
	uint64_t slow_n, slow_over;	// its answers, those over the threshold
	double slow_max;		// s, its longest
	bool said_slow;			// said to be slow, not yet back in time
};

// How many exchanges an answering node may hold beyond its share of
// nthreads, learnt from its exchange times, under zel.mtx.
struct zel_pace {
	uint32_t limit;		// 0: its share
	uint32_t since_cut;	// exchanges ended since the last cut
	double t_base;		// s, the lowest recent exchange time; 0: none
	double t_avg;		// s, smoothed
};

// What the engine hangs on a node of the running map (zel_peer_attach).
struct zel_peer {
	uint32_t magic;
#define ZEL_PEER_MAGIC		0x6b1d07e3U
	CURLSH *csh;		// DNS, connection and TLS session cache for this peer
	pthread_mutex_t mtx;	// taken only by the share's lock callbacks
	zel_req_head reqs;	// newest at the head, oldest at the tail
	uint32_t n_backlog;
	uint32_t n_task;	// workers sending to this node right now
	uint64_t q_bytes;	// budget bytes of the requests in reqs
	struct zel_health health;
	struct zel_pace pace;
	// The same peer in a newer map, held: what is still in flight here
	// is counted there.
	struct zel_node *heir;
};

struct zel_opts {
	uint32_t magic;
#define ZEL_OPTS_MAGIC		0xec3d03ffU
	uint32_t nthreads;
	uint32_t backlog_max;
	uint32_t url_maxlen;
	uint32_t verbose;
	uint32_t is_foreground;
	int64_t req_timeout;		// ms
	int64_t connect_timeout;	// ms
	uint32_t task_max;
	uint32_t head_method;
	uint32_t strict;		// reserved
	uint32_t insecure;
	double stat_intvl;		// s
	char *token;
	char *stat_file;
	cluster_s clusters;
	zel_node *self;
	zel_node *rr_node;
	zel_cluster *rr_cluster;
	char *ca_info;
	char *ca_path;
	char *prom_file;		// metrics in the text exposition format
	const char *node_file;		// borrowed from argv
	uint64_t backlog_bytes;		// most bytes of queued requests
	char *position_file;		// the live log's read position, kept
	uint32_t log_stall;		// s a live log may stand still; 0: off
	uint32_t https_keepalive;	// https connections kept for more exchanges
};

// A thread that takes requests from the node queues and, while it has room
// for more and nothing to take, sleeps in curl_multi_poll on `multi`.
struct zel_taker {
	CURLM *multi;
	uint32_t waiting;	// on zel.takers
	tq_link<zel_taker> list;
};
using taker_s = tq_head<zel_taker, &zel_taker::list>;

struct htc_pool;

struct zel {
	uint32_t magic;
#define ZEL_MAGIC		0x4f1588b8U
	std::atomic<uint32_t> do_exit;
	struct zel_opts *opts;
	struct qslog *log;
	uint64_t n_dropped;
	uint64_t n_trans;
	uint64_t n_insert;
	uint64_t n_req_total;
	uint64_t n_req_failed;
	uint64_t n_unreachable;		// requests no node of a cluster took
	uint64_t n_oversized;		// requests larger than backlog_bytes
	double last_reload_time;
	uint32_t last_reload_failed;	// the last reload was refused
	uint64_t n_reload_total;
	uint64_t n_reload_failed;
	uint64_t req_bytes;		// held by queued or sending requests
	double last_record_time;	// real time of the last group read
	uint64_t n_replayed;		// groups read again after a restart
	uint64_t replay_below;		// groups that start below were read before
	struct zel_req *live_reqs;	// queued or being sent, zel_req's own
	pthread_mutex_t mtx;
	pthread_cond_t cond;
	pthread_t *htc_wrk;
	taker_s takers;			// waiting, the last to wait first
	struct htc_pool *htc;		// the exchange engine, zel_htc's own
};

extern struct zel *ZEL;
extern struct QUT *qut;

// main
void zel_init(struct zel *zel, struct zel_opts *opts);
void zel_free(struct zel *zel);
void zel_opts_defaults(struct zel_opts *opts);
int zel_conf_cb(void *v);
extern const struct qopt_spec qopt_spec;
