// module zel_htc
// placeholder: no workers until the worker module lands.

#include "zel_htc.h"

int
zel_htc_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	zel->htc_wrk = nullptr;
	return (0);
}

int
zel_htc_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(zel->do_exit.load());
	return (0);
}
