// The node queues: insertion, the workers' take and give-back, the slot
// rule and the pace; a reload's carry-over from node to node.
#pragma once

#include <cstdint>

#include "zel.h"

struct zel_req;

void zel_req_insert(struct zel *zel, struct zel_req *oreq);
// 1 with the lowest log_pos of the requests queued or being sent, 0 when
// there is none. Takes zel.mtx.
int zel_req_low_water(struct zel *zel, uint64_t *pos);
// 1 with the oldest request of the next node in round-robin order that has
// work and room (n_task below task_max), its target and the own node, one
// reference each, the target's n_task raised. 0 with nothing when no node
// qualifies; unless the exit flag is set, `t` (may be null) then waits on
// zel.takers, and the next insertion or give-back that may change that wakes
// it with curl_multi_wakeup.
int zel_req_take(struct zel *zel, struct zel_taker *t, struct zel_req **req,
    zel_node **to, zel_node **from);
// The end of an exchange taken with zel_req_take, whatever its outcome: the
// request and both nodes released, the target's place freed, and a waiting
// taker woken if some node may be taken from now. With failed (the peer
// failed it), a request for another cluster moves on to the next node of
// that cluster that answers, with the target's queue; with none, it is
// counted in n_unreachable. took: the seconds from the request's first byte
// to the answer's last, of an exchange that ended with an answer (negative:
// none), which the target's pace learns from.
void zel_req_give_back(struct zel *zel, struct zel_req *req, zel_node *to,
    zel_node *from, bool failed = false, double took = -1);
// `t` is no longer waiting and will not be woken.
void zel_req_leave(struct zel *zel, struct zel_taker *t);

// At a reload, under zel.mtx: what the nodes of the running map `from` hold
// at run time goes to their successors in `to`, the node of the same name
// (zel_node_carry); the queues of nodes without one are dropped and
// counted. Waiting takers are woken for the queues that moved.
void zel_req_reload(struct zel *zel, cluster_s *from, cluster_s *to);
// What `old` holds at run time goes to `nd`, fresh, its successor by name:
// the counters the status files show; and when both are the same peer
// (scheme, address, port) its queue in order, its exchanges in flight and
// its health, old handing on what is still in flight. Otherwise, or when
// nd is null (gone), old's queue is dropped and counted. Under zel.mtx.
void zel_node_carry(struct zel *zel, zel_node *old, zel_node *nd);
// The node that counts for nd: nd, or its successor after reloads.
zel_node *zel_node_live(zel_node *nd);

// The pace rule. An exchange of `took` seconds has ended with an answer;
// waited: the node had queued work. The limit grows by one while the
// smoothed exchange time stays near the lowest recent one, and is cut by a
// quarter, at most once per limit's worth of exchanges, when it has
// doubled; it stays within floor (the node's share) and ceil (nthreads).
void zel_pace_note(struct zel_pace *p, double took, bool waited,
    uint32_t floor, uint32_t ceil);
// The most exchanges nd may hold while the others leave slots free: its
// pace's limit, at least task_max. Under zel.mtx.
uint32_t zel_node_limit(const struct zel_opts *opts, const zel_node *nd);
