// Status thread, status file and reload counters.
#pragma once

#include "zel.h"

struct qsb;

void zel_stat_init(struct zel *zel);
void zel_stat_wait(struct zel *zel);
void zel_conf_stats(struct zel *zel, int failed);

// Reached by the unit tests; the agent itself only goes through the three
// calls above.
extern double uptime_t0;
void stats(struct zel *zel, long long ts);
void do_write(struct zel *zel, const struct qsb *s);
