// Status thread, status file and reload counters.
#pragma once

#include "zel.h"

struct qsb;

void zel_stat_init(struct zel *zel);
void zel_stat_wait(struct zel *zel);
void zel_conf_stats(struct zel *zel, int failed);

// Module internals, visible for the unit tests; the agent itself only goes
// through the three calls above, and the last report below at its stop.
// Real time the status thread started at: the status file's uptime counts
// from it.
extern double zel_stat_t0;
// Writes the status file (and the metrics file) as of real time ts.
void zel_stat_report(struct zel *zel, long long ts);
// Puts s in place as the status file.
void zel_stat_write_status(struct zel *zel, const struct qsb *s);
