// module zel_qsl
// placeholder: counts groups until the selection module lands.

#include "zel.h"
#include "zel_qsl.h"

int
zel_qsl_cb(struct QSL *qsl, struct QSL_transaction *const pt[], void *priv)
{
	struct zel *zel = static_cast<struct zel *>(priv);

	(void)qsl;
	(void)pt;
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->n_trans++;
	PTOK(pthread_mutex_unlock(&zel->mtx));
	return (0);
}
