// The exchange engine: threads that each drive several exchanges with peers.
#pragma once

#include <openssl/x509.h>

#include "zel.h"

struct zel_req;

// Starts the threads for opts->nthreads exchanges at once.
int zel_htc_init(struct zel *zel);
// With do_exit set: ends the exchanges in flight, joins the threads.
int zel_htc_wait(struct zel *zel);
// Loads the CAs of -c and -C again, for the connections opened from now on,
// if the map holds an HTTPS peer; on failure the previous ones stay. Called
// on the main thread at each reload, without zel.mtx, after the new map is
// in place.
void zel_htc_reload(struct zel *zel);
// Debug dump of a request with its outgoing headers, token left out;
// the caller frees the result.
char *zel_req_tostring(const struct zel_req *req, const struct curl_slist *hdrs);

// Module internals, visible for the unit tests.
// The outgoing header list for one exchange; the caller frees it.
struct curl_slist *htc_hdrs(struct zel *zel, const struct zel_req *req,
    const zel_node *to, const zel_node *from);

// One exchange of req with node `to` on the easy handle c, and what the
// handle borrows for it.
struct htc_xfer {
	CURL *c;
	struct zel_req *req;
	zel_node *to;
	struct curl_slist *hdrs;	// the caller's, never null
	struct curl_slist *connect_to;
	int shared;			// to's share is attached to c
};
// Checks the request and sets up x->c for it: true when the transfer may
// start; false when it is refused or an option fails, which is reported and
// counted as a failure.
bool htc_xfer_setup(struct zel *zel, struct htc_xfer *x);
// Judges a transfer that ended with res: logs it, counts a failure.
void htc_xfer_judge(struct zel *zel, const struct htc_xfer *x, CURLcode res);
// Takes back what the handle borrowed for the exchange, share included;
// done once the transfer is out of any multi handle.
void htc_xfer_clear(struct htc_xfer *x);
// The authorities of a CA file and a CA directory (either may be null) in
// one store; null with the path that failed and OpenSSL's reason.
X509_STORE *htc_ca_store(const char *file, const char *dir, const char **bad,
    const char **why);
// The store new TLS connections get, with a reference for the caller; null
// when libcurl's own CA options are used.
X509_STORE *htc_ca_current(struct zel *zel);
