// The peers of the running map: what the engine attaches to a node and
// releases with it, the own node taken out, a peer's health.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel_peer.h"
#include "zel_queue.h"
#include "zel_req.h"

/* Attach and release ************************************************/

static void
csh_lock_cb(CURL *handle, curl_lock_data data, curl_lock_access access,
    void *userptr)
{
	(void)handle;
	(void)data;
	(void)access;
	AN(userptr);
	(void)pthread_mutex_lock(static_cast<pthread_mutex_t *>(userptr));
}

static void
csh_unlock_cb(CURL *handle, curl_lock_data data, void *userptr)
{
	(void)handle;
	(void)data;
	AN(userptr);
	(void)pthread_mutex_unlock(static_cast<pthread_mutex_t *>(userptr));
}

static void
peer_free(zel_node *nd)
{
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	struct zel_peer *p = nd->peer;
	CHECK_OBJ_NOTNULL(p, ZEL_PEER_MAGIC);

	for (zel_req_hdl *hdl : p->reqs) {
		p->reqs.remove(hdl);
		zel_req_free(hdl->req);
		free(hdl);
	}
	// No transfer holds the node any more, so none uses its share.
	AZ(curl_share_cleanup(p->csh));
	PTOK(pthread_mutex_destroy(&p->mtx));
	zel_node *heir = p->heir;
	p->magic = 0;
	free(p);
	nd->peer = nullptr;
	nd->peer_free = nullptr;
	if (heir != nullptr)
		zel_free_node(heir);
}

void
zel_peer_attach(zel_node *nd)
{
	pthread_mutexattr_t attr;
	struct zel_peer *p;

	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	AZ(nd->peer);
	p = static_cast<struct zel_peer *>(calloc(1, sizeof *p));
	AN(p);
	p->magic = ZEL_PEER_MAGIC;
	p->reqs.init();
	// libcurl takes the DNS lock while it holds the connection lock, and
	// one mutex guards both: it must be recursive or the first transfer
	// deadlocks on itself.
	PTOK(pthread_mutexattr_init(&attr));
	PTOK(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE));
	PTOK(pthread_mutex_init(&p->mtx, &attr));
	PTOK(pthread_mutexattr_destroy(&attr));

	p->csh = curl_share_init();
	AN(p->csh);
	(void)curl_share_setopt(p->csh, CURLSHOPT_USERDATA, &p->mtx);
	(void)curl_share_setopt(p->csh, CURLSHOPT_LOCKFUNC, csh_lock_cb);
	(void)curl_share_setopt(p->csh, CURLSHOPT_UNLOCKFUNC, csh_unlock_cb);
	(void)curl_share_setopt(p->csh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
	(void)curl_share_setopt(p->csh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
	(void)curl_share_setopt(p->csh, CURLSHOPT_SHARE,
	    CURL_LOCK_DATA_SSL_SESSION);
	nd->peer = p;
	nd->peer_free = peer_free;
}

void
zel_peer_attach_map(cluster_s *clusters)
{
	AN(clusters);
	for (zel_cluster *cl : *clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes)
			zel_peer_attach(nd);
	}
}

/* Own node and task limit *******************************************/

uint32_t
zel_task_max(uint32_t nthreads, uint32_t n_nodes)
{
	if (n_nodes == 0)
		return (0);
	return ((nthreads + n_nodes - 1) / n_nodes);
}

void
zel_count_peers(struct zel_opts *opts, const cluster_s *clusters)
{
	uint32_t n_nodes = 0;

	opts->rr_node = nullptr;
	opts->rr_cluster = nullptr;
	for (zel_cluster *cl : *clusters)
		for (zel_node *nd : cl->nodes) {
			n_nodes++;
			opts->rr_node = nd;
			opts->rr_cluster = cl;
		}
	opts->task_max = zel_task_max(opts->nthreads, n_nodes);
}

int
zel_find_self(struct zel_opts *opts, const char *name)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(name);
	AZ(opts->self);
	opts->self = zel_map_take(&opts->clusters, name);
	if (opts->self == nullptr) {
		opts->rr_node = nullptr;
		opts->rr_cluster = nullptr;
		return (0);
	}
	zel_peer_attach_map(&opts->clusters);
	zel_count_peers(opts, &opts->clusters);
	return (1);
}

/* Health ************************************************************/

bool
zel_throttle_say(struct zel_throttle *t, double now, double intvl,
    uint64_t *n, double *span)
{
	AN(t);
	AN(n);
	AN(span);
	if (t->said != 0 && now - t->said < intvl) {
		t->unsaid++;
		return (false);
	}
	*n = t->unsaid + 1;
	*span = now - t->said;
	t->said = now;
	t->unsaid = 0;
	return (true);
}

// A dead or refusing peer fails every exchange: its first failure is said
// at once, then one summary an interval, so that the journal keeps room for
// everything else.
#define HEALTH_INTVL	10.0

// Said at the error level: the first failure since the peer answered, once
// an interval at most, and once more within it right after "answering
// again", which would otherwise be the last word on a peer that fails
// again. Later ones are summed up once an interval.
bool
zel_peer_failed(struct zel *zel, zel_node *to, const std::string &cause,
    bool peer_fault)
{
	struct zel_health *h;
	double now = QTIM_mono();
	bool say = false, due, news;

	PTOK(pthread_mutex_lock(&zel->mtx));
	h = &zel_node_live(to)->peer->health;
	zel->n_req_failed++;
	h->n_req_failed++;
	snprintf(h->last_cause, sizeof h->last_cause, "%s", cause.c_str());
	if (!peer_fault) {
		// Refused before sending: says nothing of the peer.
		PTOK(pthread_mutex_unlock(&zel->mtx));
		return false;
	}
	h->win_failed++;
	h->win_total++;
	due = h->last_said == 0 || now - h->last_said >= HEALTH_INTVL;
	// A peer that flaps gets one such line an interval, then its summary.
	news = !h->said_failing && !h->news_said;
	if (due && (h->said_failing || h->win_failed > 1))
		qslog_err(zel->log, "zel_htc: %s: %" PRIu64 " of %" PRIu64
		    " exchanges failed in the last %.0f s; last: %s\n",
		    to->name, h->win_failed, h->win_total,
		    now - h->win_since, h->last_cause);
	else if (due || news)
		say = true;
	if (due || news) {
		h->news_said = !due;
		h->said_failing = true;
		h->last_said = h->win_since = now;
		h->win_failed = h->win_total = 0;
	}
	h->failing = true;
	PTOK(pthread_mutex_unlock(&zel->mtx));
	return say;
}

void
zel_peer_answered(struct zel *zel, zel_node *to)
{
	struct zel_health *h;

	PTOK(pthread_mutex_lock(&zel->mtx));
	h = &zel_node_live(to)->peer->health;
	h->last_ok = QTIM_real();
	h->win_total++;
	h->failing = false;
	if (h->said_failing) {
		h->said_failing = false;
		qslog_notice(zel->log, "zel_htc: %s: answering again\n", to->name);
	}
	PTOK(pthread_mutex_unlock(&zel->mtx));
}
