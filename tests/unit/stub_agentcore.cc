// TEMPORARY: minimal cluster records and logger until the agent core lands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qslog.h"
#include "zel.h"
#include "zel_req.h"

// Creates and frees cluster and node records, and provides a levelled logger. A new node goes on
// its cluster's list with one reference; freeing the cluster list unlinks each node and drops that
// reference. The log functions pass their arguments through one filter, which calls the logger's
// printer under its mutex.
zel_cluster *
zel_cluster_new(const char *name)
{
	zel_cluster *cl = static_cast<zel_cluster *>(calloc(1, sizeof *cl));
	AN(cl);
	cl->magic = ZEL_CLUSTER_MAGIC;
	cl->name = strdup(name);
	AN(cl->name);
	cl->nodes.init();
	return cl;
}

zel_node *
zel_node_new(const char *name, zel_cluster *cl, uint32_t https, char *addr,
    char *port)
{
	zel_node *nd = static_cast<zel_node *>(calloc(1, sizeof *nd));
	AN(nd);
	nd->magic = ZEL_NODE_MAGIC;
	nd->reqs.init();
	nd->name = strdup(name);
	nd->https = https;
	// The node takes over addr and port and frees them at the end, so both must come from malloc
	// or strdup; name is copied.
	nd->addr = addr;
	nd->port = port;
	nd->refcnt = 1;
	// A copy of its own lets a node taken off the list outlive its cluster.
	nd->cluster = strdup(cl->name);
	PTOK(pthread_mutex_init(&nd->mtx, nullptr));
	nd->csh = nullptr;
	cl->nodes.insert_head(nd);
	return nd;
}

void
zel_free_node(zel_node *nd)
{
	zel_req_hdl *h;

	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	AN(nd->refcnt);
	// With refcnt 2 the first call only counts down and the second frees. The node is not unlinked
	// here, so callers must take it off its list first.
	if (--nd->refcnt > 0)
		return;
	while ((h = nd->reqs.first) != nullptr) {
		nd->reqs.remove(h);
		zel_req_free(h->req);
		free(h);
	}
	free(nd->cluster);
	free(nd->name);
	free(nd->addr);
	free(nd->port);
	nd->magic = 0;
	free(nd);
}

void
zel_free_node_list(node_s *nodes)
{
	zel_node *nd;

	while ((nd = nodes->first) != nullptr) {
		CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
		// Unlinking comes first because the next pass reads the list head again.
		nodes->remove(nd);
		zel_free_node(nd);
	}
}

void
zel_free_cluster_list(cluster_s *clusters)
{
	zel_cluster *cl;

	while ((cl = clusters->first) != nullptr) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		clusters->remove(cl);
		zel_free_node_list(&cl->nodes);
		free(cl->name);
		cl->magic = 0;
		free(cl);
	}
}

static int
std_err(const char *fmt, va_list ap)
{
	return vfprintf(stderr, fmt, ap);
}

static int
std_info(const char *fmt, va_list ap)
{
	return vfprintf(stdout, fmt, ap);
}

struct qslog *
qslog_init(struct qslog *logger, int output, int level)
{
	(void)output;
	AZ(logger);
	logger = static_cast<struct qslog *>(calloc(1, sizeof *logger));
	AN(logger);
	logger->magic = QSLOG_MAGIC;
	logger->err = std_err;
	logger->info = std_info;
	logger->debug = std_info;
	logger->level = level;
	PTOK(pthread_mutex_init(&logger->mtx, nullptr));
	return logger;
}

static int
vlog(struct qslog *log, int lvl, vprint_func *f, const char *fmt, va_list ap)
{
	int r;

	CHECK_OBJ_NOTNULL(log, QSLOG_MAGIC);
	// At level 1 a message of lvl 1 is printed, while one of lvl 2 returns 0 without taking the
	// lock.
	if (log->level < lvl)
		return 0;
	pthread_mutex_lock(&log->mtx);
	r = f(fmt, ap);
	pthread_mutex_unlock(&log->mtx);
	return r;
}

// The printer is read from the logger at each call, so replacing it after qslog_init takes effect
// at once.
#define LOGF(fn, lvl, field) \
	int fn(struct qslog *log, const char *fmt, ...) \
	{ \
		va_list ap; \
		int r; \
		va_start(ap, fmt); \
		r = vlog(log, lvl, log->field, fmt, ap); \
		va_end(ap); \
		return r; \
	}
LOGF(qslog_err, QSLOG_ERR, err)
LOGF(qslog_info, QSLOG_INFO, info)
LOGF(qslog_debug, QSLOG_DEBUG, debug)

void
qslog_free(struct qslog **log)
{
	struct qslog *l = *log;

	*log = nullptr;
	CHECK_OBJ_NOTNULL(l, QSLOG_MAGIC);
	l->magic = 0;
	free(l);
}
