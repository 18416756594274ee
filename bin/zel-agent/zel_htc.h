// The exchange engine: threads that each drive several exchanges with peers.
#pragma once

#include <string>

#include <openssl/x509.h>

#include "zel.h"

struct zel_req;

// Starts the threads for opts->nthreads exchanges at once.
int zel_htc_init(struct zel *zel);
// With do_exit set: gives the exchanges in flight a grace of a second (or
// req_timeout if shorter), drops those still running, joins the threads.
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
// The outgoing header list for one exchange, in one block; the caller
// frees it with htc_hdrs_free.
struct curl_slist *htc_hdrs(struct zel *zel, const struct zel_req *req,
    const zel_node *to, const zel_node *from);
void htc_hdrs_free(struct curl_slist *hdrs);

// One exchange of req with node `to` on the easy handle c, and what the
// handle borrows for it.
struct htc_xfer {
	CURL *c;
	struct zel_req *req;
	zel_node *to;
	struct curl_slist *hdrs;	// the caller's, never null
	struct curl_slist *connect_to;
	CURLU *u;			// the URL, in parts
	int shared;			// to's share is attached to c
};
// Checks the request and sets up x->c for it: true when the transfer may
// start; false when it is refused or an option fails, which is reported and
// counted as a failure.
bool htc_xfer_setup(struct zel *zel, struct htc_xfer *x);
// Judges a transfer that ended with res: logs it, counts a failure; true
// when the peer failed it.
bool htc_xfer_judge(struct zel *zel, const struct htc_xfer *x, CURLcode res);
// Counts an exchange cut short by the stop as dropped, said at the info
// level: no fault of the peer's.
void htc_xfer_drop(struct zel *zel, const struct htc_xfer *x);
// Takes back what the handle borrowed for the exchange, share included;
// done once the transfer is out of any multi handle.
void htc_xfer_clear(struct htc_xfer *x);
// The whole of the file at path into data, if it is a regular file of at
// most max bytes: 1; a FIFO or a device is not waited for. 0 when it is
// refused or cannot be read, -1 when it is not there, the cause in why.
int htc_read_regular(const char *path, size_t max, std::string &data,
    std::string &why);
// The authorities of a CA file and a CA directory (either may be null) in
// one store; null with the path that failed in bad and the reason in why.
// The file is read now; the directory's entries, named by the hash of an
// authority's name, when a chain needs that authority, and only regular
// files: others are said once each through log (may be null) and skipped.
X509_STORE *htc_ca_store(const char *file, const char *dir,
    struct qslog *log, const char **bad, std::string &why);
// The file and directory the store is built from: -c and -C, libcurl's
// defaults for either one not given.
void htc_ca_sources(const struct zel_opts *opts, const char *def_file,
    const char *def_dir, const char **file, const char **dir);
// The store new TLS connections get, with a reference for the caller; null
// when libcurl's own CA options are used.
X509_STORE *htc_ca_current(struct zel *zel);
