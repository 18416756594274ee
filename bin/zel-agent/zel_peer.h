// What the engine attaches to the nodes of the map it takes (the queue, the
// health, the libcurl share and its lock) and releases with them; which
// node is the own one; a peer's health and its throttled lines.
#pragma once

#include <string>

#include "zel.h"

// Hangs a fresh peer on nd, which has none; the node's last reference
// releases it: the queued requests, the share, the heir.
void zel_peer_attach(zel_node *nd);
// Every node of the map.
void zel_peer_attach_map(cluster_s *clusters);

// Takes the node called name out of opts->clusters into opts->self, attaches
// the peers to the rest and sets rr_node, rr_cluster and task_max; 0 when no
// node has that name.
int zel_find_self(struct zel_opts *opts, const char *name);
// The round-robin start (the last peer of the walk and its cluster) and
// task_max, from the peers in clusters.
void zel_count_peers(struct zel_opts *opts, const cluster_s *clusters);
// nthreads / n_nodes rounded up; 0 without peers.
uint32_t zel_task_max(uint32_t nthreads, uint32_t n_nodes);

// One more event of a warning said at once, then once per intvl seconds:
// true when its line is said now, with *n the events it stands for (1: this
// one alone) and *span the seconds since the last line.
bool zel_throttle_say(struct zel_throttle *t, double now, double intvl,
    uint64_t *n, double *span);
// Counts a failure of the exchange with `to`, with its cause; true when
// its line is to be said at the error level (the caller says it). The
// summaries of later ones are said here. peer_fault false: refused before
// sending, nothing is said of the peer. Takes zel.mtx.
bool zel_peer_failed(struct zel *zel, zel_node *to, const std::string &cause,
    bool peer_fault = true);
// An exchange with `to` ended with an answer; "answering again" after a
// failure that was said. Takes zel.mtx.
void zel_peer_answered(struct zel *zel, zel_node *to);
