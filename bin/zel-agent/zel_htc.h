// Replication workers and the peer exchange.
#pragma once

#include "zel.h"

struct zel_req;

int zel_htc_init(struct zel *zel);
int zel_htc_wait(struct zel *zel);
// Debug dump of a request with its outgoing headers, token left out;
// the caller frees the result.
char *zel_req_tostring(const struct zel_req *req, const struct curl_slist *hdrs);

// Module internals, visible for the unit tests.
// The outgoing header list for one exchange; the caller frees it.
struct curl_slist *htc_hdrs(struct zel *zel, const struct zel_req *req,
    const zel_node *to, const zel_node *from);
// One exchange of req with node `to` on the worker's handle `c`; judges the
// answer, logs it and counts a failure.
void req_perform(struct zel *zel, CURL *c, const struct zel_req *req,
    const zel_node *to, const struct curl_slist *hdrs);
