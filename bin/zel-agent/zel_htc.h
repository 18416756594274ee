// Replication workers and the peer exchange.
#pragma once

#include "zel.h"

struct zel_req;

int zel_htc_init(struct zel *zel);
int zel_htc_wait(struct zel *zel);
// Debug dump of a request with its outgoing headers, token left out;
// the caller frees the result.
char *zel_req_tostring(const struct zel_req *req, const struct curl_slist *hdrs);
