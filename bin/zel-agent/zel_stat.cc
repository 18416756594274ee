// module zel_stat
// placeholder: minimal definitions until the status module lands.

#include "quarryapi/qtim.h"
#include "zel_stat.h"

void
zel_stat_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
}

void
zel_stat_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(zel->do_exit.load());
}

void
zel_conf_stats(struct zel *zel, int failed)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->last_reload_time = QTIM_real();
	zel->n_reload_total++;
	zel->n_reload_failed += failed;
	PTOK(pthread_mutex_unlock(&zel->mtx));
}
