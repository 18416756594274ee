// Replication requests, rebuilt from a client transaction.
#pragma once

#include <cstdint>

#include "quarryapi/qsb.h"
#include "quarryapi/qsl.h"
#include "zel.h"

// One allocation holds the record, its texts and its header list (not
// curl_slist_append's: never give them to curl_slist_free_all or free).
struct zel_req {
	uint32_t magic;
#define ZEL_REQ_MAGIC		0xbf982fadU
	int32_t refcnt;
	char *url;
	char *host;		// client's Host value, trimmed; may be null
	char *method;
	char *client_ip;
	struct curl_slist *hdrs;
	struct qsb *body;	// may be null
	cluster_s seen_clusters;
	cluster_s todo_clusters;
	int64_t resp_status;	// 100-599, or 0
	int32_t head_method;
	size_t bytes;		// its share of the queues' byte budget
	uint64_t *held;		// the budget's counter, once queued
	void *todo_mem;		// the todo records' one allocation, or null
	uint64_t log_pos;	// of its group's first record in the live log
	// On zel.live_reqs from its insertion until the last reference goes.
	struct zel_req *live_next, **live_prevp;
	uint32_t moves;		// failovers to another node of a cluster
	double t_queued;	// monotonic time it was first queued
};

struct zel_req *zel_req_build(const struct zel_opts *opts,
    struct QSL_transaction *tx, const char **err);
void zel_req_free(struct zel_req *req);
