// Status thread, status file and reload counters.
#pragma once

#include "zel.h"

void zel_stat_init(struct zel *zel);
void zel_stat_wait(struct zel *zel);
void zel_conf_stats(struct zel *zel, int failed);
