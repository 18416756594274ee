// The node queues: requests queued on the peers, handed to the workers and
// given back, the slot rule and the pace, and what a reload carries over.
#include "zel_queue.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel_peer.h"
#include "zel_req.h"
#include "zel_stat.h"

/* Node queues ---------------------------------------------------------------*/

static bool
in_list(const cluster_s *l, const char *name)
{
	for (const zel_cluster *cl : *l)
		if (!strcmp(cl->name, name))
			return true;
	return false;
}

// Bare copies of the map's clusters not seen yet, all in one allocation:
// a reload frees the map's own records while the request may still be
// queued on an old node or being sent.
static void
todo_list(const struct zel_opts *opts, struct zel_req *oreq)
{
	zel_cluster *todo;
	size_t n = 0, len = 0;
	char *p;

	AZ(oreq->todo_mem);
	AN(oreq->todo_clusters.empty());
	for (const zel_cluster *cl : opts->clusters)
		if (!in_list(&oreq->seen_clusters, cl->name)) {
			n++;
			len += strlen(cl->name) + 1;
		}
	if (n == 0)
		return;
	todo = static_cast<zel_cluster *>(malloc(n * sizeof *todo + len));
	AN(todo);
	oreq->todo_mem = todo;
	p = reinterpret_cast<char *>(todo + n);
	for (const zel_cluster *cl : opts->clusters) {
		if (in_list(&oreq->seen_clusters, cl->name))
			continue;
		len = strlen(cl->name) + 1;
		memcpy(p, cl->name, len);
		memset(static_cast<void *>(todo), 0, sizeof *todo);
		todo->magic = ZEL_CLUSTER_MAGIC;
		todo->name = p;
		todo->nodes.init();
		oreq->todo_clusters.insert_head(todo);
		todo++;
		p += len;
	}
}

#define DROP_INTVL	10.0

static void
unqueue_bytes(zel_node *nd, const struct zel_req *req)
{
	QAS_assert(nd->peer->q_bytes >= req->bytes);
	nd->peer->q_bytes -= req->bytes;
}

// The oldest entry of a node's queue is pushed out.
static void
drop_oldest(struct zel *zel, zel_node *nd)
{
	zel_req_hdl *hdl;

	hdl = nd->peer->reqs.tail();
	AN(hdl);
	nd->peer->reqs.remove(hdl);
	unqueue_bytes(nd, hdl->req);
	zel_req_free(hdl->req);
	free(hdl);
	zel->n_dropped++;
	nd->peer->health.n_dropped++;
	nd->peer->n_backlog--;
	// A dead peer drops on every request: the first warning is said, the
	// rest once an interval, summed up.
	uint64_t n;
	double span;
	if (!zel_throttle_say(&nd->peer->health.drops, QTIM_mono(), DROP_INTVL,
	    &n, &span))
		return;
	if (n == 1)
		qslog_err(zel->log, "Warning: %s's backlog is full (node too "
		    "slow?). Increasing n_dropped.\n", nd->name);
	else
		qslog_err(zel->log, "Warning: %s's backlog is full: %" PRIu64
		    " more requests dropped in the last %.0f s. Increasing "
		    "n_dropped.\n", nd->name, n, span);
}

// What a request holds on the heap, near enough for a budget.
static size_t
req_bytes(const struct zel_req *req)
{
	size_t n = sizeof *req;

	for (const char *s : {req->url, req->host, req->method, req->client_ip})
		n += s != nullptr ? strlen(s) + 1 : 0;
	for (const struct curl_slist *e = req->hdrs; e != nullptr; e = e->next)
		n += sizeof *e + strlen(e->data) + 1;
	if (req->body != nullptr)
		n += (size_t)QSB_len(req->body);
	return n;
}

// The node whose queue is longest: the one a full queue would also drop
// from first.
static zel_node *
longest_queue(struct zel_opts *opts)
{
	zel_node *best = nullptr;

	for (zel_cluster *cl : opts->clusters)
		for (zel_node *nd : cl->nodes)
			if (nd->peer->n_backlog > 0 &&
			    (best == nullptr || nd->peer->n_backlog > best->peer->n_backlog))
				best = nd;
	return best;
}

// Makes room for size more bytes within backlog_bytes. Entries of requests
// still queued elsewhere or being sent free nothing yet, so the walk may
// empty every queue; a request that alone exceeds the budget is not queued.
static bool
make_room(struct zel *zel, size_t size)
{
	uint64_t max = zel->opts->backlog_bytes;
	zel_node *nd;

	if (size > max) {
		qslog_err(zel->log, "Warning: a request of %zu bytes exceeds "
		    "backlog_bytes. Increasing n_dropped.\n", size);
		zel->n_dropped++;
		zel->n_oversized++;
		return false;
	}
	while (zel->req_bytes + size > max &&
	    (nd = longest_queue(zel->opts)) != nullptr)
		drop_oldest(zel, nd);
	return true;
}

// A waiting taker is told that there may be work for it now; one is
// enough for one more request or one freed place.
static void
wake_taker(struct zel *zel)
{
	zel_taker *t = zel->takers.first;

	if (t == nullptr)
		return;
	zel->takers.remove(t);
	t->waiting = 0;
	AZ(curl_multi_wakeup(t->multi));
}

static void
unlist_taker(struct zel *zel, zel_taker *t)
{
	if (t == nullptr || !t->waiting)
		return;
	zel->takers.remove(t);
	t->waiting = 0;
}

// Not answering: its last exchange failed (timed out, refused, no
// connection, an error status). One that has not ended one yet counts as
// answering, so that a new peer gets its share at once.
static bool
doubtful(const zel_node *nd)
{
	return nd->peer->health.failing;
}

static uint64_t
insert_to_node(struct zel *zel, zel_node *nd, struct zel_req *oreq)
{
	zel_req_hdl *hdl;

	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(oreq, ZEL_REQ_MAGIC);

	if (nd->peer->n_backlog >= zel->opts->backlog_max)
		drop_oldest(zel, nd);

	hdl = static_cast<zel_req_hdl *>(calloc(1, sizeof *hdl));
	AN(hdl);
	QAS_assert(oreq->refcnt > 0);
	oreq->refcnt++;
	hdl->req = oreq;
	nd->peer->reqs.insert_head(hdl);
	nd->peer->n_backlog++;
	nd->peer->q_bytes += oreq->bytes;
	// A node at its limit is taken from again after a give-back; one not
	// answering is probed with its oldest request, which a taker was
	// woken for when it came.
	if (doubtful(nd) ? nd->peer->n_backlog == 1 && nd->peer->n_task == 0 :
	    nd->peer->n_task < zel_node_limit(zel->opts, nd))
		wake_taker(zel);
	return nd->peer->n_backlog;
}

// Slots the doubtful nodes may hold together: the rest is the answering
// ones', whatever number of peers stop answering.
static uint32_t
probe_max(const struct zel_opts *opts)
{
	return opts->nthreads / 4 > 1 ? opts->nthreads / 4 : 1;
}

// Free slots kept for an answering node with nothing queued beyond what it
// holds, up to its share: one that went silent after growing leaves the
// others these until its exchanges time out.
#define PACE_SPARE	4u

// The map's doubtful nodes and what they hold, for the walks of one take.
struct slot_census {
	uint32_t n_nodes, n_doubtful, probes;
	// The doubtful node with work probed longest ago: probes go round
	// the doubtful ones, whichever node the walk starts from.
	const zel_node *next_probe;
	uint32_t share;		// an answering node's, whatever the others do
	uint32_t in_flight;	// over the map
	// Free slots the others may claim before a node grows past its share.
	uint32_t owed;
};

// What an answering node below its share may claim of the free slots.
static uint32_t
owed(const zel_node *nd, uint32_t share)
{
	uint32_t room, want;

	if (nd->peer->n_task >= share)
		return 0;
	room = share - nd->peer->n_task;
	want = nd->peer->n_backlog > PACE_SPARE ? nd->peer->n_backlog : PACE_SPARE;
	return want < room ? want : room;
}

static slot_census
census(const struct zel_opts *opts)
{
	slot_census c{};
	uint32_t pmax = probe_max(opts), left, n_ok, waiting = 0;

	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *p : cl->nodes) {
			c.n_nodes++;
			c.in_flight += p->peer->n_task;
			if (!doubtful(p))
				continue;
			c.n_doubtful++;
			c.probes += p->peer->n_task;
			if (p->peer->n_backlog != 0 && p->peer->n_task == 0) {
				waiting++;
				if (c.next_probe == nullptr ||
				    p->peer->health.last_probe <
				    c.next_probe->peer->health.last_probe)
					c.next_probe = p;
			}
		}
	n_ok = c.n_nodes - c.n_doubtful;
	c.share = opts->task_max;
	if (c.n_doubtful != 0 && n_ok != 0) {
		// What a silent peer would have held goes to those that
		// answer.
		left = opts->nthreads -
		    (c.n_doubtful < pmax ? c.n_doubtful : pmax);
		left = (left + n_ok - 1) / n_ok;
		if (left > c.share)
			c.share = left;
	}
	if (c.probes < pmax)
		c.owed = waiting < pmax - c.probes ? waiting : pmax - c.probes;
	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *p : cl->nodes)
			if (!doubtful(p))
				c.owed += owed(p, c.share);
	return c;
}

// nd may take another exchange now.
static bool
slot_free(const struct zel_opts *opts, const slot_census &c,
    const zel_node *nd)
{
	if (doubtful(nd))
		return nd->peer->n_task == 0 && c.probes < probe_max(opts) &&
		    nd == c.next_probe;
	if (nd->peer->n_task < c.share)
		return true;
	// Beyond its share: only what no other node is owed.
	return nd->peer->n_task < zel_node_limit(opts, nd) &&
	    c.in_flight + c.owed < opts->nthreads;
}

uint32_t
zel_node_limit(const struct zel_opts *opts, const zel_node *nd)
{
	return nd->peer->pace.limit > opts->task_max ? nd->peer->pace.limit :
	    opts->task_max;
}

// The exchange time that counts as flat and as risen, against the lowest
// recent one; the slack keeps a loopback peer's jitter from counting.
#define PACE_FLAT	1.25
#define PACE_RISEN	2.0
#define PACE_SLACK	0.002
// Back at its share and still slower: the path itself is, not what we
// added; its lowest time is learnt again, within some fifty exchanges.
#define PACE_DRIFT	1.02

void
zel_pace_note(struct zel_pace *p, double took, bool waited, uint32_t floor,
    uint32_t ceil)
{
	AN(p);
	if (floor > ceil)
		floor = ceil;
	if (p->limit < floor)
		p->limit = floor;
	if (p->limit > ceil)
		p->limit = ceil;
	if (took < 0)
		took = 0;
	if (p->t_base == 0) {
		p->t_base = p->t_avg = took;
	} else {
		if (took < p->t_base)
			p->t_base = took;
		p->t_avg += (took - p->t_avg) / 8;
	}
	p->since_cut++;
	bool flat = p->t_avg <= PACE_FLAT * p->t_base + PACE_SLACK;
	if (!flat && p->limit == floor) {
		p->t_base *= PACE_DRIFT;
		if (p->t_base > p->t_avg)
			p->t_base = p->t_avg;
	} else if (p->t_avg > PACE_RISEN * p->t_base + PACE_SLACK) {
		// Once for the exchanges of one limit's worth: those already
		// in flight were sent before the cut.
		if (p->since_cut >= p->limit) {
			p->limit -= p->limit / 4;
			if (p->limit < floor)
				p->limit = floor;
			p->since_cut = 0;
		}
	} else if (waited && flat && p->limit < ceil) {
		p->limit++;
	}
}

// The node of cl that takes over from `skip`: the rotation's next one that
// is not failing, or null.
static zel_node *
next_answering(zel_cluster *cl, const zel_node *skip)
{
	zel_node *alt = nullptr;

	// The one nearest the tail, which takes the next turn.
	for (zel_node *nd : cl->nodes)
		if (nd != skip && !nd->peer->health.failing)
			alt = nd;
	return alt;
}

void
zel_req_insert(struct zel *zel, struct zel_req *oreq)
{
	struct zel_opts *opts;
	zel_node *nd;
	uint64_t total_backlog = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(oreq, ZEL_REQ_MAGIC);
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	oreq->bytes = req_bytes(oreq);
	oreq->t_queued = QTIM_mono();
	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	if (!make_room(zel, oreq->bytes)) {
		zel_req_free(oreq);
		PTOK(pthread_mutex_unlock(&zel->mtx));
		return;
	}
	// Counted from here until the last reference goes, also while sent.
	zel->req_bytes += oreq->bytes;
	oreq->held = &zel->req_bytes;
	zel->n_insert++;
	// Its group is read again after a crash until it is done with.
	oreq->live_next = zel->live_reqs;
	if (oreq->live_next != nullptr)
		oreq->live_next->live_prevp = &oreq->live_next;
	oreq->live_prevp = &zel->live_reqs;
	zel->live_reqs = oreq;

	todo_list(opts, oreq);

	for (zel_cluster *cl : opts->clusters) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		if (!in_list(&oreq->todo_clusters, cl->name))
			continue;
		if (!strcmp(cl->name, opts->self->cluster)) {
			for (zel_node *nd : cl->nodes)
				total_backlog += insert_to_node(zel, nd, oreq);
		} else if (!cl->nodes.empty()) {
			// Foreign clusters take turns, tail first. A failing
			// node's turn goes to the next one that answers; with
			// nothing of its own to send, it gets this one as its
			// probe, which moves on if it fails.
			nd = cl->nodes.tail();
			cl->nodes.remove(nd);
			cl->nodes.insert_head(nd);
			if (nd->peer->health.failing &&
			    (nd->peer->n_task != 0 || nd->peer->n_backlog != 0)) {
				zel_node *alt = next_answering(cl, nd);

				if (alt != nullptr)
					nd = alt;
			}
			total_backlog += insert_to_node(zel, nd, oreq);
		}
	}

	zel_req_free(oreq);
	PTOK(pthread_mutex_unlock(&zel->mtx));
	if (qslog_wants(zel->log, QSLOG_DEBUG))
		qslog_debug(zel->log, "zel_req: backlog: %u\n",
		    (uint32_t)total_backlog);
}

int
zel_req_low_water(struct zel *zel, uint64_t *pos)
{
	int found = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(pos);
	PTOK(pthread_mutex_lock(&zel->mtx));
	for (const zel_req *r = zel->live_reqs; r != nullptr; r = r->live_next)
		if (!found || r->log_pos < *pos) {
			*pos = r->log_pos;
			found = 1;
		}
	PTOK(pthread_mutex_unlock(&zel->mtx));
	return found;
}

// The next peer after the round-robin position with work and room for
// another worker; moves the position. Each peer is looked at once.
static zel_node *
grab_node(struct zel_opts *opts)
{
	zel_node *start, *nd;
	zel_cluster *cl;

	if (opts->rr_cluster == nullptr)
		return nullptr;
	start = nd = opts->rr_node;
	AN(nd);
	const slot_census c = census(opts);
	for (;;) {
		if (node_s::next(nd) == nullptr) {
			cl = opts->rr_cluster;
			do {
				cl = cluster_s::next(cl);
				if (cl == nullptr)
					cl = opts->clusters.first;
				AN(cl);
			} while (cl->nodes.empty());
			nd = cl->nodes.first;
			opts->rr_cluster = cl;
		} else {
			nd = node_s::next(nd);
		}
		opts->rr_node = nd;
		if (nd->peer->n_backlog != 0 && slot_free(opts, c, nd))
			return nd;
		if (nd == start)
			return nullptr;
	}
}

// Some node may be taken from now.
static bool
grab_node_peek(const struct zel_opts *opts)
{
	const slot_census c = census(opts);

	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *nd : cl->nodes)
			if (nd->peer->n_backlog != 0 && slot_free(opts, c, nd))
				return true;
	return false;
}

int
zel_req_take(struct zel *zel, struct zel_taker *t, struct zel_req **req,
    zel_node **to, zel_node **from)
{
	struct zel_opts *opts;
	zel_req_hdl *hdl;
	zel_node *nd;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(req);
	AN(to);
	AN(from);

	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	// Awake, whoever woke it.
	unlist_taker(zel, t);
	nd = grab_node(opts);
	if (nd == nullptr) {
		// At exit nothing more is handed out, and nothing would wake
		// it but the stop itself.
		if (t != nullptr && !zel->do_exit) {
			zel->takers.insert_head(t);
			t->waiting = 1;
		}
		PTOK(pthread_mutex_unlock(&zel->mtx));
		return 0;
	}
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	hdl = nd->peer->reqs.tail();
	AN(hdl);
	nd->peer->reqs.remove(hdl);
	unqueue_bytes(nd, hdl->req);
	if (doubtful(nd))
		nd->peer->health.last_probe = QTIM_mono();
	nd->peer->n_backlog--;
	nd->peer->n_task++;
	opts->self->refcnt++;
	nd->refcnt++;
	*to = nd;
	*from = opts->self;
	zel->n_req_total++;
	nd->peer->health.n_req_total++;
	PTOK(pthread_mutex_unlock(&zel->mtx));

	*req = hdl->req;
	free(hdl);
	return 1;
}

#define UNREACH_INTVL	10.0

// A request for to's cluster that no node of it took; said at once, then
// once an interval, summed up.
static void
count_unreachable(struct zel *zel, zel_node *to)
{
	uint64_t n;
	double span;

	zel->n_unreachable++;
	if (!zel_throttle_say(&to->peer->health.unreach, QTIM_mono(),
	    UNREACH_INTVL, &n, &span))
		return;
	if (n == 1)
		qslog_err(zel->log, "Warning: no node of cluster %s answers "
		    "(%s failed). Increasing n_unreachable.\n", to->cluster,
		    to->name);
	else
		qslog_err(zel->log, "Warning: no node of cluster %s answers: "
		    "%" PRIu64 " requests lost in the last %.0f s. Increasing "
		    "n_unreachable.\n", to->cluster, n, span);
}

// The queue of a failing node goes to the one that takes over, oldest
// first after what that one holds already.
static void
move_queue(struct zel *zel, zel_node *from, zel_node *to)
{
	zel_req_hdl *hdl;

	while ((hdl = from->peer->reqs.tail()) != nullptr) {
		from->peer->reqs.remove(hdl);
		from->peer->n_backlog--;
		unqueue_bytes(from, hdl->req);
		if (to->peer->n_backlog >= zel->opts->backlog_max)
			drop_oldest(zel, to);
		to->peer->reqs.insert_head(hdl);
		to->peer->n_backlog++;
		to->peer->q_bytes += hdl->req->bytes;
	}
}

// A request that `to`, a node of another cluster, failed goes on to the
// next node of that cluster that answers, as does to's queue.
static void
fail_over(struct zel *zel, struct zel_req *req, zel_node *to)
{
	struct zel_opts *opts = zel->opts;
	zel_cluster *cl = nullptr;
	zel_node *alt = nullptr;
	uint32_t n_nodes = 0;
	bool in_map = false;

	for (zel_cluster *c : opts->clusters) {
		for (zel_node *nd : c->nodes) {
			n_nodes++;
			in_map = in_map || nd == to;
		}
		if (cl == nullptr && !strcmp(c->name, to->cluster))
			cl = c;
	}
	if (cl != nullptr)
		alt = next_answering(cl, to);
	if (alt == nullptr) {
		count_unreachable(zel, to);
		return;
	}
	if (in_map)
		move_queue(zel, to, alt);
	// Nodes that flap could pass it round for ever.
	if (req->moves >= n_nodes) {
		count_unreachable(zel, to);
		return;
	}
	req->moves++;
	(void)insert_to_node(zel, alt, req);
}

void
zel_req_give_back(struct zel *zel, struct zel_req *req, zel_node *to,
    zel_node *from, bool failed, double took)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(from, ZEL_NODE_MAGIC);

	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(zel->opts->self, ZEL_NODE_MAGIC);
	// After a reload the node is its successor, with its place and health.
	zel_node *live = zel_node_live(to);
	// A node of the own cluster gets its own copy: its queue waits.
	if (failed && strcmp(live->cluster, zel->opts->self->cluster) != 0)
		fail_over(zel, req, live);
	zel_req_free(req);
	AN(live->peer->n_task);
	live->peer->n_task--;
	if (!failed && took >= 0)
		zel_pace_note(&live->peer->pace, took, live->peer->n_backlog != 0,
		    zel->opts->task_max, zel->opts->nthreads);
	// An error status is an answer all the same, as long in coming.
	if (took >= 0)
		zel_slow_note(zel, live, took, QTIM_mono());
	// The freed place may be a probe's, which any doubtful node may use,
	// or raise what the answering ones may hold: the walk says.
	if (!zel->takers.empty() && grab_node_peek(zel->opts))
		wake_taker(zel);
	zel_free_node(to);
	zel_free_node(from);
	PTOK(pthread_mutex_unlock(&zel->mtx));
}

void
zel_req_leave(struct zel *zel, struct zel_taker *t)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(t);
	PTOK(pthread_mutex_lock(&zel->mtx));
	unlist_taker(zel, t);
	PTOK(pthread_mutex_unlock(&zel->mtx));
}

/* Reload ---------------------------------------------------------------------*/

zel_node *
zel_node_live(zel_node *nd)
{
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	while (nd->peer->heir != nullptr) {
		nd = nd->peer->heir;
		CHECK_OBJ(nd, ZEL_NODE_MAGIC);
	}
	return nd;
}

// What we connect to: a peer with another address is another peer, whatever
// its name.
static bool
same_peer(const zel_node *a, const zel_node *b)
{
	return a->https == b->https && !strcmp(a->addr, b->addr) &&
	    !strcmp(a->port, b->port);
}

void
zel_node_carry(struct zel *zel, zel_node *old, zel_node *nd)
{
	struct zel_health *h;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(old, ZEL_NODE_MAGIC);
	AZ(old->peer->heir);
	if (nd != nullptr && same_peer(old, nd)) {
		CHECK_OBJ(nd, ZEL_NODE_MAGIC);
		AN(nd->peer->reqs.empty());
		AZ(nd->peer->n_backlog);
		AZ(nd->peer->n_task);
		for (zel_req_hdl *hdl : old->peer->reqs) {
			old->peer->reqs.remove(hdl);
			nd->peer->reqs.insert_tail(hdl);
		}
		nd->peer->n_backlog = old->peer->n_backlog;
		old->peer->n_backlog = 0;
		nd->peer->q_bytes = old->peer->q_bytes;
		old->peer->q_bytes = 0;
		nd->peer->n_task = old->peer->n_task;
		old->peer->n_task = 0;
		// Its health goes along whole, whatever it holds, and what
		// its exchange times taught.
		nd->peer->health = old->peer->health;
		nd->peer->pace = old->peer->pace;
		nd->refcnt++;
		old->peer->heir = nd;
		return;
	}
	uint32_t n = old->peer->n_backlog;
	for (zel_req_hdl *hdl : old->peer->reqs) {
		old->peer->reqs.remove(hdl);
		zel_req_free(hdl->req);
		free(hdl);
	}
	old->peer->n_backlog = 0;
	old->peer->q_bytes = 0;
	zel->n_dropped += n;
	old->peer->health.n_dropped += n;
	if (n > 0)
		qslog_err(zel->log, "Warning: %s's queue of %u dropped by the "
		    "reload (%s). Increasing n_dropped.\n", old->name, n,
		    nd == nullptr ? "not in the node file" : "another address");
	if (nd == nullptr)
		return;
	// The same name is shown with the same counts, also for a new address.
	h = &nd->peer->health;
	h->n_req_total = old->peer->health.n_req_total;
	h->n_req_failed = old->peer->health.n_req_failed;
	h->n_dropped = old->peer->health.n_dropped;
	h->last_ok = old->peer->health.last_ok;
	h->dur = old->peer->health.dur;
	memcpy(h->last_cause, old->peer->health.last_cause, sizeof h->last_cause);
}

static zel_node *
find_node(cluster_s *clusters, const char *name)
{
	for (zel_cluster *cl : *clusters)
		for (zel_node *nd : cl->nodes)
			if (!strcmp(nd->name, name))
				return nd;
	return nullptr;
}

void
zel_req_reload(struct zel *zel, cluster_s *from, cluster_s *to)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(from);
	AN(to);
	for (zel_cluster *cl : *from) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes)
			zel_node_carry(zel, nd, find_node(to, nd->name));
	}
	// Any of them may now take what moved.
	while (zel->takers.first != nullptr)
		wake_taker(zel);
}
