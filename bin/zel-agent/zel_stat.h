// Status thread, status file and reload counters.
#pragma once

#include "zel.h"

struct qsb;

void zel_stat_init(struct zel *zel);
void zel_stat_wait(struct zel *zel);
void zel_conf_stats(struct zel *zel, int failed);
// An exchange with nd ended with an answer after took seconds, at monotonic
// time now: its duration histogram, and the slow-peer check, which says at
// the error level when more than 1% of a window's answers took longer than
// zel_slow_limit, and with a notice when a later window is back under.
// Under zel.mtx.
void zel_slow_note(struct zel *zel, zel_node *nd, double took, double now);
// s: 1, or half of req_timeout when that is less.
double zel_slow_limit(const struct zel_opts *opts);
// The slow-peer check's window, in seconds.
#define ZEL_SLOW_INTVL	5.0

// Module internals, visible for the unit tests; the agent itself only goes
// through the three calls above, and the last report below at its stop.
// Real time the status thread started at: the status file's uptime counts
// from it.
extern double zel_stat_t0;
// Writes the status file (and the metrics file) as of real time ts.
void zel_stat_report(struct zel *zel, long long ts);
// Puts s in place as the status file.
void zel_stat_write_status(struct zel *zel, const struct qsb *s);
