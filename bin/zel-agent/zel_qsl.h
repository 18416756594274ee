// Transaction selection: the toolkit's dispatch callback.
#pragma once

#include "quarryapi/qsl.h"

int zel_qsl_cb(struct QSL *qsl, struct QSL_transaction *const pt[], void *priv);
