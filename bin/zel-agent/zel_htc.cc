// The exchange engine: a few threads that each drive several exchanges with
// peers, and the steps of one exchange.

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qtim.h"
#include "zel_htc.h"
#include "zel_peer.h"
#include "zel_queue.h"
#include "zel_req.h"
#include "zel_text.h"

// A DNS name is at most 253 characters; longer is no host of ours.
#define HOST_MAX	255

// What a client sent, fit for the log: no line or terminal control of its
// own gets through.
static std::string
esc(const char *s)
{
	return QSL_Escape(s != nullptr ? s : "");
}

static size_t
curlrecv(char *ptr, size_t size, size_t nmemb, void *userdata)
{
	(void)ptr;
	(void)userdata;
	return size * nmemb;
}

static bool
is_digit(char ch)
{
	return ch >= '0' && ch <= '9';
}

static bool
is_alpha(char ch)
{
	return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The host goes into the URL and the resolve entry: a plain name, or an
// IPv6 address in brackets. Anything else could redirect the exchange
// (user info, a port, a path).
static bool
host_ok(std::string_view h)
{
	if (h.empty())
		return false;
	if (h.front() == '[') {
		if (h.size() < 3 || h.back() != ']')
			return false;
		for (char ch : h.substr(1, h.size() - 2))
			if (!zel_is_hex(ch) && ch != ':' && ch != '.')
				return false;
		return true;
	}
	for (char ch : h)
		if (!is_alpha(ch) && !is_digit(ch) && ch != '-' && ch != '.' &&
		    ch != '_')
			return false;
	return true;
}

// An HTTP method is a token: anything else (blanks, CR, LF) would let the
// log rewrite the request line.
static bool
method_ok(std::string_view m)
{
	if (m.empty())
		return false;
	for (char ch : m)
		if (!zel_is_tchar(ch))
			return false;
	return true;
}

// libcurl would drop a fragment, percent-encode bytes above 0x7e and refuse
// blanks and controls: the peer would cache another key than the client's.
static bool
url_sent_as_logged(std::string_view url)
{
	for (unsigned char ch : url)
		if (ch <= 0x20 || ch >= 0x7f || ch == '#')
			return false;
	return true;
}

// Where an exchange goes. TLS is the node's choice alone: a request without
// a Host still goes encrypted, to the node's address, and the certificate is
// checked against that address. With a Host it is checked against the
// client's name, which is what the peer's certificate is made for.
struct htc_target {
	bool by_host;		// the URL names the client's Host
	std::string url;
	// Whatever the URL's host reads as (a number in another base, an
	// address in brackets), the connection goes to the node; the URL's
	// host only names the server for TLS and the Host header.
	std::string connect_to;
	const char *host;	// the URL's host and port
	const char *port;
};

static htc_target
target(const struct zel_req *req, const zel_node *to)
{
	htc_target t;

	t.by_host = to->https && req->host != nullptr;
	const char *host = t.by_host ? req->host : to->addr;
	const char *url = req->url != nullptr ? req->url : "";
	const char *port = to->port[0] != '\0' ? to->port :
	    to->https ? "443" : "80";
	t.url = std::string(to->https ? "https://" : "http://") + host + ":" +
	    to->port + url;
	t.connect_to = std::string("::") + to->addr + ":" + port;
	t.host = host;
	t.port = port;
	return t;
}

// Why the request cannot go out to this node as the client sent it, or null.
static const char *
refusal(const struct zel_opts *opts, const struct zel_req *req,
    const htc_target &t)
{
	const char *url = req->url != nullptr ? req->url : "";

	if (url[0] != '/')
		return "URL is not a path";
	if (!url_sent_as_logged(url))
		return "URL holds a '#', a blank, a control or a non-ASCII byte";
	if (t.by_host && !host_ok(req->host))
		return "Host is not a host name";
	if (t.by_host && strlen(req->host) > HOST_MAX)
		return "Host name too long";
	// A cut URL is another object, or another address.
	if (t.url.size() >= opts->url_maxlen)
		return "URL longer than url_maxlen";
	if (!req->head_method &&
	    !method_ok(req->method != nullptr ? req->method : ""))
		return "Method is not a token";
	return nullptr;
}

static void
report_error(struct zel *zel, zel_node *to, const std::string &url,
    const char *cause, bool peer_fault = true)
{
	std::string u = esc(url.c_str());

	// A refusal is the request's own: always said. A peer's failures are
	// said at the error level once an interval, the others at info.
	if (zel_peer_failed(zel, to, u + ": " + cause, peer_fault) || !peer_fault)
		qslog_err(zel->log, "zel_htc: Error (%s): %s: %s\n", to->name,
		    u.c_str(), cause);
	else
		qslog_info(zel->log, "zel_htc: Error (%s): %s: %s\n", to->name,
		    u.c_str(), cause);
}

/* CA store ------------------------------------------------------------------*/

// The engine's shared state besides the queues.
struct htc_pool {
	uint32_t n_engines;
	struct htc_engine *engines;
	// libcurl's built-in CA file and directory, either may be null.
	char *default_cainfo;
	char *default_capath;
	// The store is handed to libcurl's TLS contexts, which must come from
	// the TLS library the agent links.
	bool ca_fits;
	pthread_mutex_t ca_mtx;
	X509_STORE *ca;		// null: libcurl's own CA options
};

int
htc_read_regular(const char *path, size_t max, std::string &data,
    std::string &why)
{
	char buf[65536], ebuf[256];
	struct stat st;
	ssize_t n;
	int fd, rc = 1;

	AN(path);
	data.clear();
	// A FIFO without a writer, or a device, must not hold the thread.
	fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		int e = errno;

		why = strerror_r(e, ebuf, sizeof ebuf);
		return e == ENOENT ? -1 : 0;
	}
	if (fstat(fd, &st) != 0) {
		why = strerror_r(errno, ebuf, sizeof ebuf);
		rc = 0;
	} else if (!S_ISREG(st.st_mode)) {
		why = "not a regular file";
		rc = 0;
	} else if ((uint64_t)st.st_size > max) {
		why = "larger than " + std::to_string(max) + " bytes";
		rc = 0;
	}
	while (rc == 1 && (n = read(fd, buf, sizeof buf)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			why = strerror_r(errno, ebuf, sizeof ebuf);
			rc = 0;
		} else if (data.size() + (size_t)n > max) {
			why = "larger than " + std::to_string(max) + " bytes";
			rc = 0;
		} else {
			data.append(buf, (size_t)n);
		}
	}
	AZ(close(fd));
	if (rc != 1)
		data.clear();
	return rc;
}

// A CA bundle is a few hundred kB.
#define CA_FILE_MAX	(16u << 20)

// The certificates (and, with crls, the revocation lists) of PEM text into
// st; how many, 0 with OpenSSL's reason in why.
static int
add_pem(X509_STORE *st, const std::string &pem, bool crls, std::string &why)
{
	BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
	int n = 0;

	AN(bio);
	STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio, nullptr,
	    nullptr, nullptr);
	BIO_free(bio);
	if (infos == nullptr) {
		const char *r = ERR_reason_error_string(ERR_peek_last_error());

		why = r != nullptr ? r : "unknown error";
		ERR_clear_error();
		return 0;
	}
	for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
		X509_INFO *xi = sk_X509_INFO_value(infos, i);

		if (xi->x509 != nullptr && X509_STORE_add_cert(st, xi->x509) == 1)
			n++;
		if (crls && xi->crl != nullptr &&
		    X509_STORE_add_crl(st, xi->crl) == 1)
			n++;
	}
	sk_X509_INFO_pop_free(infos, X509_INFO_free);
	ERR_clear_error();
	if (n == 0)
		why = "no certificate or crl found";
	return n;
}

// A directory of authorities under the hash of their names, looked up when
// a chain needs one, as OpenSSL's own lookup does; but OpenSSL would open
// whatever sits under a hash name, a FIFO included, and wait there.
struct ca_dir {
	std::string path;
	struct qslog *log;		// null: refusals are not said
	pthread_mutex_t mtx;
	std::set<std::string> said;	// refused entries, each said once
};

static void
ca_dir_refused(struct ca_dir *d, const std::string &path,
    const std::string &why)
{
	bool first;

	PTOK(pthread_mutex_lock(&d->mtx));
	first = d->said.insert(path).second;
	PTOK(pthread_mutex_unlock(&d->mtx));
	if (first && d->log != nullptr)
		qslog_err(d->log, "zel_htc: CA directory entry %s skipped: %s\n",
		    esc(path.c_str()).c_str(), why.c_str());
}

static int
ca_dir_by_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type,
    const X509_NAME *name, X509_OBJECT *ret)
{
	struct ca_dir *d = static_cast<struct ca_dir *>(
	    X509_LOOKUP_get_method_data(lu));
	X509_STORE *st = X509_LOOKUP_get_store(lu);
	std::string data, why;
	char suffix[32];
	int ok = 0, found = 0;

	if (type != X509_LU_X509 || d == nullptr || st == nullptr ||
	    name == nullptr)
		return 0;
	unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
	if (!ok) {
		ERR_clear_error();
		return 0;
	}
	// HASH.0, HASH.1, ... up to the first that is not there.
	for (unsigned k = 0; k < 1000; k++) {
		snprintf(suffix, sizeof suffix, "/%08lx.%u", h, k);
		std::string path = d->path + suffix;
		int rc = htc_read_regular(path.c_str(), CA_FILE_MAX, data, why);

		if (rc < 0)
			break;
		if (rc == 0 || add_pem(st, data, false, why) == 0)
			ca_dir_refused(d, path, why);
	}
	// Handed out as OpenSSL's own lookup does: the store keeps the
	// reference, the caller takes one of its own.
	AN(X509_STORE_lock(st));
	X509_OBJECT *o = X509_OBJECT_retrieve_by_subject(
	    X509_STORE_get0_objects(st), X509_LU_X509, name);
	if (o != nullptr) {
		X509 *x = X509_OBJECT_get0_X509(o);

		AN(X509_OBJECT_set1_X509(ret, x));
		X509_free(x);
		found = 1;
	}
	X509_STORE_unlock(st);
	return found;
}

static void
ca_dir_free(X509_LOOKUP *lu)
{
	struct ca_dir *d = static_cast<struct ca_dir *>(
	    X509_LOOKUP_get_method_data(lu));

	if (d == nullptr)
		return;
	PTOK(pthread_mutex_destroy(&d->mtx));
	delete d;
}

static X509_LOOKUP_METHOD *
ca_dir_method(void)
{
	// One for the process: lookups made from it may outlive the engine.
	static X509_LOOKUP_METHOD *m = [] {
		X509_LOOKUP_METHOD *lm = X509_LOOKUP_meth_new("zel hashed dir");

		AN(lm);
		AN(X509_LOOKUP_meth_set_get_by_subject(lm, ca_dir_by_subject));
		AN(X509_LOOKUP_meth_set_free(lm, ca_dir_free));
		return lm;
	}();
	return m;
}

static bool
add_dir(X509_STORE *st, const char *dir, struct qslog *log, std::string &why)
{
	char ebuf[256];
	int fd;

	fd = open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		why = strerror_r(errno, ebuf, sizeof ebuf);
		return false;
	}
	AZ(close(fd));
	X509_LOOKUP *lu = X509_STORE_add_lookup(st, ca_dir_method());
	AN(lu);
	struct ca_dir *d = new ca_dir();
	d->path = dir;
	d->log = log;
	PTOK(pthread_mutex_init(&d->mtx, nullptr));
	AN(X509_LOOKUP_set_method_data(lu, d));
	return true;
}

X509_STORE *
htc_ca_store(const char *file, const char *dir, struct qslog *log,
    const char **bad, std::string &why)
{
	X509_STORE *st = X509_STORE_new();
	std::string pem;

	AN(st);
	AN(bad);
	*bad = nullptr;
	if (file != nullptr &&
	    (htc_read_regular(file, CA_FILE_MAX, pem, why) != 1 ||
	    add_pem(st, pem, true, why) == 0))
		*bad = file;
	else if (dir != nullptr && !add_dir(st, dir, log, why))
		*bad = dir;
	if (*bad != nullptr) {
		X509_STORE_free(st);
		return nullptr;
	}
	// What libcurl sets on the stores it builds itself: the same trust.
	AN(X509_STORE_set_flags(st, X509_V_FLAG_TRUSTED_FIRST |
	    X509_V_FLAG_PARTIAL_CHAIN));
	return st;
}

static bool
ca_store_fits(void)
{
	const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);

	return v != nullptr && v->ssl_version != nullptr &&
	    std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING) ==
	    v->ssl_version;
}

static char *
curl_default(CURL *c, CURLINFO what)
{
	char *s = nullptr;
	char *copy;

	if (curl_easy_getinfo(c, what, &s) != CURLE_OK || s == nullptr)
		return nullptr;
	copy = strdup(s);
	AN(copy);
	return copy;
}

static bool
map_has_https(struct zel *zel)
{
	bool any = false;

	PTOK(pthread_mutex_lock(&zel->mtx));
	for (const zel_cluster *cl : zel->opts->clusters)
		for (const zel_node *nd : cl->nodes)
			any = any || nd->https;
	PTOK(pthread_mutex_unlock(&zel->mtx));
	return any;
}

void
htc_ca_sources(const struct zel_opts *opts, const char *def_file,
    const char *def_dir, const char **file, const char **dir)
{
	*file = opts->ca_info != nullptr ? opts->ca_info : def_file;
	*dir = opts->ca_path != nullptr ? opts->ca_path : def_dir;
}

// The authorities of -c and -C, with libcurl's defaults for what is not
// given, as libcurl would load them for every connection. A map without
// HTTPS peers needs none: the system's bundle stays out of memory. False
// when they could not be loaded.
static bool
ca_load(struct zel *zel, const char *when)
{
	struct htc_pool *p = zel->htc;
	const struct zel_opts *opts = zel->opts;
	const char *bad, *file, *dir;
	std::string why;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(p);
	if (opts->insecure || !p->ca_fits || !map_has_https(zel))
		return true;
	htc_ca_sources(opts, p->default_cainfo, p->default_capath, &file, &dir);
	X509_STORE *st = htc_ca_store(file, dir, zel->log, &bad, why);
	if (st == nullptr) {
		qslog_err(zel->log, "zel_htc: Could not load the CAs of %s %s: "
		    "%s\n", bad, when, why.c_str());
		return false;
	}
	PTOK(pthread_mutex_lock(&p->ca_mtx));
	X509_STORE *old = p->ca;
	p->ca = st;
	PTOK(pthread_mutex_unlock(&p->ca_mtx));
	// Connections still using it hold references of their own.
	X509_STORE_free(old);
	return true;
}

static bool
have_ca_store(struct htc_pool *p)
{
	bool have;

	if (p == nullptr)
		return false;
	PTOK(pthread_mutex_lock(&p->ca_mtx));
	have = p->ca != nullptr;
	PTOK(pthread_mutex_unlock(&p->ca_mtx));
	return have;
}

X509_STORE *
htc_ca_current(struct zel *zel)
{
	struct htc_pool *p = zel->htc;
	X509_STORE *st;

	if (p == nullptr)
		return nullptr;
	PTOK(pthread_mutex_lock(&p->ca_mtx));
	st = p->ca;
	if (st != nullptr)
		AN(X509_STORE_up_ref(st));
	PTOK(pthread_mutex_unlock(&p->ca_mtx));
	return st;
}

// Every new TLS connection gets the store, in place of the empty one of a
// context without CA options.
static CURLcode
ssl_ctx_cb(CURL *c, void *sslctx, void *parm)
{
	struct zel *zel = static_cast<struct zel *>(parm);
	SSL_CTX *ctx = static_cast<SSL_CTX *>(sslctx);

	(void)c;
	// libcurl turns session tickets off, and a peer without a session
	// cache of its own (nginx's default) then resumes no TLS 1.2 session.
	SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
	if (zel->opts->insecure)
		return CURLE_OK;
	X509_STORE *st = htc_ca_current(zel);
	// A reload replaces the store, never removes it.
	AN(st);
	SSL_CTX_set_cert_store(ctx, st);
	return CURLE_OK;
}

#define TRY(call) \
	do { \
		CURLcode res_ = (call); \
		if (res_ != CURLE_OK) \
			return res_; \
	} while (0)

// libcurl loads no CAs itself. The directory is not checked: a TLS backend
// without directories refuses the option, and there is then nothing to
// clear.
static CURLcode
no_ca_options(CURL *c)
{
	TRY(curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char *>(nullptr)));
	(void)curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char *>(nullptr));
	return CURLE_OK;
}

static CURLcode
ca_options(struct zel *zel, CURL *c)
{
	const struct zel_opts *opts = zel->opts;
	bool ours = zel->htc != nullptr && zel->htc->ca_fits &&
	    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb) ==
	    CURLE_OK;

	if (ours)
		TRY(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, zel));
	if (opts->insecure)
		// Nothing is checked: nothing to load.
		return no_ca_options(c);
	if (ours && have_ca_store(zel->htc))
		return no_ca_options(c);
	// The store could not be built: libcurl, loading the same files for
	// each connection, would open whatever is there now, a FIFO included.
	if (zel->htc != nullptr && zel->htc->ca_fits)
		return CURLE_SSL_CACERT_BADFILE;
	// Another TLS library than ours: libcurl loads the CAs itself.
	if (opts->ca_info != nullptr)
		TRY(curl_easy_setopt(c, CURLOPT_CAINFO, opts->ca_info));
	if (opts->ca_path != nullptr)
		TRY(curl_easy_setopt(c, CURLOPT_CAPATH, opts->ca_path));
	return CURLE_OK;
}

/* One exchange --------------------------------------------------------------*/

// What every exchange on a handle shares, set once: a handle that has had
// them carries this mark (curl_easy_reset clears it with them).
static char handle_mark;

static CURLcode
handle_options(const struct zel_opts *opts, CURL *c)
{
	char *mark = nullptr;

	if (curl_easy_getinfo(c, CURLINFO_PRIVATE, &mark) == CURLE_OK &&
	    mark == &handle_mark)
		return CURLE_OK;
	// Not ours to check or report: a proxy named in the environment is no
	// part of the agent's configuration.
	(void)curl_easy_setopt(c, CURLOPT_PROXY, "");
	// The path goes out byte for byte, dot segments included.
	TRY(curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L));
	// One request at a time on a connection: a multiplexed one would
	// live in the node's share, used by every engine thread.
	TRY(curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
	    static_cast<long>(CURL_HTTP_VERSION_1_1)));
	TRY(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
	TRY(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlrecv));
	if (opts->req_timeout != 0)
		TRY(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
		    static_cast<long>(opts->req_timeout)));
	if (opts->connect_timeout != 0)
		TRY(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
		    static_cast<long>(opts->connect_timeout)));
	TRY(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, opts->insecure ? 0L : 2L));
	TRY(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, opts->insecure ? 0L : 1L));
	TRY(curl_easy_setopt(c, CURLOPT_PRIVATE, &handle_mark));
	return CURLE_OK;
}

// Everything that differs between two exchanges is set for each one, so
// that nothing of the last one (a body, a method, a share) rides along.
static CURLcode
xfer_options(struct zel *zel, struct htc_xfer *x, const htc_target &t)
{
	const struct zel_opts *opts = zel->opts;
	const struct zel_req *req = x->req;
	const zel_node *to = x->to;
	CURL *c = x->c;

	TRY(handle_options(opts, c));
	// The URL in parts: libcurl would otherwise parse it and print it
	// again for every exchange.
	const char *path = req->url;
	const char *q = strchr(path, '?');
	std::string p(path, q != nullptr ? (size_t)(q - path) : strlen(path));
	if (x->u == nullptr)
		x->u = curl_url();
	AN(x->u);
	if (curl_url_set(x->u, CURLUPART_SCHEME, to->https ? "https" : "http",
	    0) != CURLUE_OK ||
	    curl_url_set(x->u, CURLUPART_HOST, t.host, 0) != CURLUE_OK ||
	    curl_url_set(x->u, CURLUPART_PORT, t.port, 0) != CURLUE_OK ||
	    curl_url_set(x->u, CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK ||
	    curl_url_set(x->u, CURLUPART_QUERY, q != nullptr ? q + 1 : nullptr,
	    0) != CURLUE_OK)
		return CURLE_URL_MALFORMAT;
	TRY(curl_easy_setopt(c, CURLOPT_CURLU, x->u));
	x->connect_to = curl_slist_append(nullptr, t.connect_to.c_str());
	AN(x->connect_to);
	TRY(curl_easy_setopt(c, CURLOPT_CONNECT_TO, x->connect_to));
	// The last exchange's body goes; HTTPGET then also undoes its NOBODY.
	TRY(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, -1L));
	TRY(curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<char *>(nullptr)));
	TRY(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
	TRY(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr)));
	if (req->head_method)
		TRY(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
	else if (req->body == nullptr && strcmp(req->method, "HEAD") == 0)
		// A custom HEAD would leave libcurl waiting for the answer's
		// body until the time-out.
		TRY(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
	else
		TRY(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req->method));
	if (req->body != nullptr) {
		ssize_t len = QSB_len(req->body);

		QAS_assert(len >= 0);
		TRY(curl_easy_setopt(c, CURLOPT_POSTFIELDS, QSB_data(req->body)));
		TRY(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE,
		    static_cast<long>(len)));
	}
	if (to->https) {
		TRY(ca_options(zel, c));
		// Without the share the exchange still works, unshared.
		if (curl_easy_setopt(c, CURLOPT_SHARE, to->peer->csh) == CURLE_OK)
			x->shared = 1;
	}
	TRY(curl_easy_setopt(c, CURLOPT_HTTPHEADER, x->hdrs));
	return CURLE_OK;
}

#undef TRY

bool
htc_xfer_setup(struct zel *zel, struct htc_xfer *x)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	const struct zel_opts *opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(x);
	CHECK_OBJ_NOTNULL(x->req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(x->to, ZEL_NODE_MAGIC);
	AN(x->hdrs);
	AN(x->c);
	AN(opts->url_maxlen);
	AZ(x->connect_to);
	AZ(x->shared);

	htc_target t = target(x->req, x->to);
	const char *cause = refusal(opts, x->req, t);
	if (cause == nullptr) {
		CURLcode res = xfer_options(zel, x, t);

		if (res == CURLE_OK)
			return true;
		cause = curl_easy_strerror(res);
	}
	report_error(zel, x->to, t.url, cause, false);
	return false;
}

bool
htc_xfer_judge(struct zel *zel, const struct htc_xfer *x, CURLcode res)
{
	const struct zel_req *req = x->req;
	zel_node *to = x->to;
	long status = 0;

	if (res != CURLE_OK) {
		report_error(zel, to, target(req, to).url, curl_easy_strerror(res));
		return true;
	}
	(void)curl_easy_getinfo(x->c, CURLINFO_RESPONSE_CODE, &status);
	bool failed = req->resp_status != 0 && req->resp_status != status;
	if (failed) {
		// A peer that refuses everything (a wrong token) is said at
		// the error level once, not silent at the default verbosity.
		std::string u = esc(req->url);
		bool first = zel_peer_failed(zel, to, u + ": Got response " +
		    std::to_string(status) + ", expected " +
		    std::to_string(req->resp_status));

		if (first || qslog_wants(zel->log, QSLOG_INFO))
			(first ? qslog_err : qslog_info)(zel->log,
			    "zel_htc: %s %s: Got response %ld, expected %ld\n",
			    to->name, u.c_str(), status,
			    static_cast<long>(req->resp_status));
		return true;
	}
	zel_peer_answered(zel, to);
	if (qslog_wants(zel->log, QSLOG_INFO))
		qslog_info(zel->log, "zel_htc: %s %s: %u\n", to->name,
		    esc(req->url).c_str(), static_cast<uint32_t>(status));
	return false;
}

void
htc_xfer_drop(struct zel *zel, const struct htc_xfer *x)
{
	zel_node *to = x->to;

	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->n_dropped++;
	zel_node_live(to)->peer->health.n_dropped++;
	PTOK(pthread_mutex_unlock(&zel->mtx));
	qslog_info(zel->log, "zel_htc: Dropped (%s): %s: still in flight at the "
	    "stop\n", to->name, esc(target(x->req, to).url.c_str()).c_str());
}

void
htc_xfer_clear(struct htc_xfer *x)
{
	AN(x);
	if (x->u != nullptr) {
		(void)curl_easy_setopt(x->c, CURLOPT_CURLU,
		    static_cast<CURLU *>(nullptr));
		curl_url_cleanup(x->u);
		x->u = nullptr;
	}
	if (x->connect_to != nullptr) {
		// libcurl keeps the list's address until the next reset.
		(void)curl_easy_setopt(x->c, CURLOPT_CONNECT_TO,
		    static_cast<struct curl_slist *>(nullptr));
		curl_slist_free_all(x->connect_to);
		x->connect_to = nullptr;
	}
	if (x->shared) {
		(void)curl_easy_setopt(x->c, CURLOPT_SHARE,
		    static_cast<CURLSH *>(nullptr));
		x->shared = 0;
	}
}

// The header lines of one exchange, written once to count their bytes and
// once into the block that holds them: one allocation an exchange.
struct hdr_writer {
	struct curl_slist *nodes;	// null while counting
	char *text;
	size_t n_lines;
	size_t n_bytes;
	bool open;			// a line is being written
};

static void
hw_put(struct hdr_writer *w, std::string_view sv)
{
	if (!w->open) {
		if (w->nodes != nullptr) {
			struct curl_slist *n = &w->nodes[w->n_lines];

			n->data = w->text + w->n_bytes;
			n->next = nullptr;
			if (w->n_lines > 0)
				w->nodes[w->n_lines - 1].next = n;
		}
		w->n_lines++;
		w->open = true;
	}
	if (w->nodes != nullptr)
		memcpy(w->text + w->n_bytes, sv.data(), sv.size());
	w->n_bytes += sv.size();
}

static void
hw_end(struct hdr_writer *w)
{
	AN(w->open);
	if (w->nodes != nullptr)
		w->text[w->n_bytes] = '\0';
	w->n_bytes++;
	w->open = false;
}

static void
hw_line(struct hdr_writer *w, std::string_view sv)
{
	hw_put(w, sv);
	hw_end(w);
}

static void
hdr_lines(struct hdr_writer *w, const struct zel_opts *opts,
    const struct zel_req *req, const zel_node *to, const zel_node *from)
{
	for (const struct curl_slist *e = req->hdrs; e != nullptr; e = e->next) {
		AN(e->data);
		hw_line(w, e->data);
	}
	hw_line(w, "zel-version: 3.0");
	// An empty value only keeps libcurl from adding its own.
	hw_line(w, "connection:");
	hw_line(w, to->https && !opts->https_keepalive ?
	    "connection: close" : "connection: keep-alive");

	hw_put(w, from->https ? "zel-origin: https://" : "zel-origin: http://");
	hw_put(w, from->addr);
	hw_put(w, ":");
	hw_put(w, from->port);
	hw_put(w, " ");
	hw_put(w, from->name);
	hw_put(w, " ");
	hw_put(w, from->cluster);
	hw_end(w);

	// The receiver in a foreign cluster finds its own cluster starred:
	// it serves that cluster, and only that one.
	bool cross_cluster = strcmp(to->cluster, from->cluster) != 0;
	AN(!req->todo_clusters.empty());
	hw_put(w, "zel-done: ");
	const char *sep = "";
	for (const zel_cluster *cl : req->todo_clusters) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		hw_put(w, sep);
		hw_put(w, cl->name);
		if (cross_cluster && strcmp(cl->name, to->cluster) == 0)
			hw_put(w, "*");
		sep = ", ";
	}
	for (const zel_cluster *cl : req->seen_clusters) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		hw_put(w, ", ");
		hw_put(w, cl->name);
	}
	hw_end(w);

	if (opts->token != nullptr) {
		hw_put(w, "zel-token: ");
		hw_put(w, opts->token);
		hw_end(w);
	}
}

struct curl_slist *
htc_hdrs(struct zel *zel, const struct zel_req *req, const zel_node *to,
    const zel_node *from)
{
	struct hdr_writer w = {};

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(from, ZEL_NODE_MAGIC);
	const struct zel_opts *opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	hdr_lines(&w, opts, req, to, from);
	size_t n_lines = w.n_lines, n_bytes = w.n_bytes;
	AN(n_lines);
	void *block = malloc(n_lines * sizeof *w.nodes + n_bytes);
	AN(block);
	w = hdr_writer{};
	w.nodes = static_cast<struct curl_slist *>(block);
	w.text = reinterpret_cast<char *>(w.nodes + n_lines);
	hdr_lines(&w, opts, req, to, from);
	AN(w.n_lines == n_lines && w.n_bytes == n_bytes);
	return w.nodes;
}

void
htc_hdrs_free(struct curl_slist *hdrs)
{
	if (hdrs == nullptr)
		return;
	// The token does not outlive the exchange in freed memory.
	for (struct curl_slist *e = hdrs; e != nullptr; e = e->next)
		if (zel_after_prefix(e->data, "zel-token:").has_value())
			explicit_bzero(e->data, strlen(e->data));
	free(hdrs);
}

static bool
is_token_hdr(const char *s)
{
	return zel_after_prefix(s, "zel-token:").has_value();
}

char *
zel_req_tostring(const struct zel_req *req, const struct curl_slist *hdrs)
{
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);

	struct qsb *sb = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	AN(sb);
	QSB_cat(sb, "{\n");
	QSB_printf(sb, "\t\"url\": \"%s\",\n", esc(req->url).c_str());
	QSB_printf(sb, "\t\"method\": \"%s\",\n", esc(req->method).c_str());
	QSB_printf(sb, "\t\"client_ip\": \"%s\",\n",
	    esc(req->client_ip).c_str());
	QSB_cat(sb, "\t\"headers\": [\n");
	// The token never reaches the log.
	const struct curl_slist *e = hdrs;
	while (e != nullptr && is_token_hdr(e->data))
		e = e->next;
	while (e != nullptr) {
		const struct curl_slist *n = e->next;

		while (n != nullptr && is_token_hdr(n->data))
			n = n->next;
		QSB_printf(sb, "\t  \"%s\"%c\n", esc(e->data).c_str(),
		    n != nullptr ? ',' : ' ');
		e = n;
	}
	QSB_cat(sb, "\t]\n");
	QSB_cat(sb, "}\n");
	AZ(QSB_finish(sb));
	char *s = strdup(QSB_data(sb));
	AN(s);
	QSB_delete(sb);
	return s;
}

/* The engine ----------------------------------------------------------------*/

// Exchanges one thread drives at once. A thread serves all of its ready
// transfers between two polls, so the wake-ups are shared and the peers get
// requests in small bursts. Measured at 10 on one fast peer: 4 a thread made
// the fewest wake-ups and the least CPU per exchange, 2 a third more CPU;
// from 5 on, one thread's CPU is the limit before the peer is.
#define HTC_SLOTS	4

// A place for one exchange.
struct htc_slot {
	// Exchanges that attach a node's share get a handle of their own: a
	// handle that ran unshared keeps a TLS session cache of its own, which
	// libcurl (7.88) drops without freeing when a share is attached, about
	// 1 kB lost per exchange.
	CURL *plain;
	CURL *tls;
	struct htc_xfer x;	// x.c is set while the place is taken
	zel_node *from;
};

// One thread and the exchanges it drives with one multi handle.
struct htc_engine {
	struct zel *zel;
	struct zel_taker taker;
	uint32_t n_slots;
	uint32_t n_busy;	// slots whose transfer is in the multi handle
	struct htc_slot *slots;
};

// The exchange is over, whatever its outcome; took as zel_req_give_back's.
static void
finish(struct htc_engine *e, struct htc_slot *s, bool failed = false,
    double took = -1)
{
	htc_xfer_clear(&s->x);
	htc_hdrs_free(s->x.hdrs);
	zel_req_give_back(e->zel, s->x.req, s->x.to, s->from, failed, took);
	s->x = htc_xfer{};
	s->from = nullptr;
}

static void
start(struct htc_engine *e, struct htc_slot *s, struct zel_req *req,
    zel_node *to, zel_node *from)
{
	struct zel *zel = e->zel;

	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	s->x.req = req;
	s->x.to = to;
	s->from = from;
	s->x.hdrs = htc_hdrs(zel, req, to, from);
	if (zel->opts->verbose > 1) {
		char *dump = zel_req_tostring(req, s->x.hdrs);

		qslog_debug(zel->log, "Thread %lu grabbed req '%s (%s)'\n %s",
		    static_cast<unsigned long>(pthread_self()),
		    esc(req->url).c_str(), to->name, dump);
		free(dump);
	}
	s->x.c = to->https ? s->tls : s->plain;
	if (!htc_xfer_setup(zel, &s->x)) {
		finish(e, s);
		return;
	}
	AZ(curl_multi_add_handle(e->taker.multi, s->x.c));
	e->n_busy++;
}

// Every free place gets the next request in round-robin order, while there
// is one.
static void
fill(struct htc_engine *e)
{
	struct zel_req *req;
	zel_node *to, *from;
	uint32_t i = 0;

	while (i < e->n_slots && !e->zel->do_exit.load()) {
		struct htc_slot *s = &e->slots[i];

		if (s->x.c != nullptr) {
			i++;
			continue;
		}
		if (!zel_req_take(e->zel, &e->taker, &req, &to, &from))
			return;
		// A refused request leaves the place free for the next one.
		start(e, s, req, to, from);
	}
}

// Judges and gives back every finished exchange; how many there were.
static unsigned
reap(struct htc_engine *e)
{
	CURLMsg *m;
	int left;
	unsigned n = 0;

	while ((m = curl_multi_info_read(e->taker.multi, &left)) != nullptr) {
		if (m->msg != CURLMSG_DONE)
			continue;
		CURL *c = m->easy_handle;
		CURLcode res = m->data.result;
		struct htc_slot *s = nullptr;

		for (uint32_t i = 0; i < e->n_slots && s == nullptr; i++)
			if (e->slots[i].x.c == c)
				s = &e->slots[i];
		AN(s);
		AZ(curl_multi_remove_handle(e->taker.multi, c));
		AN(e->n_busy);
		e->n_busy--;
		// From the request on: what the peer and the path take,
		// without the connection's own set-up.
		curl_off_t total = 0, pre = 0;
		double took = -1;
		if (res == CURLE_OK &&
		    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total) ==
		    CURLE_OK &&
		    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre) ==
		    CURLE_OK && total >= pre)
			took = (double)(total - pre) / 1e6;
		finish(e, s, htc_xfer_judge(e->zel, &s->x, res), took);
		n++;
	}
	return n;
}

// Exchanges in flight at a stop, which a peer may be about to answer, get
// this long; the stop stays prompt whatever the peers do.
static double
stop_grace(const struct zel_opts *opts)
{
	if (opts->req_timeout != 0 && opts->req_timeout < 1000)
		return (double)opts->req_timeout / 1000;
	return 1.0;
}

// The stop's grace is over: every exchange still in flight is dropped.
static void
cut(struct htc_engine *e)
{
	for (uint32_t i = 0; i < e->n_slots; i++) {
		struct htc_slot *s = &e->slots[i];

		if (s->x.c == nullptr)
			continue;
		AZ(curl_multi_remove_handle(e->taker.multi, s->x.c));
		AN(e->n_busy);
		e->n_busy--;
		htc_xfer_drop(e->zel, &s->x);
		finish(e, s);
	}
	AZ(e->n_busy);
}

static void *
htc_task(void *priv)
{
	struct htc_engine *e = static_cast<struct htc_engine *>(priv);
	double cut_at = 0;

	AN(e);
	struct zel *zel = e->zel;
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	PTOK(pthread_setname_np(pthread_self(), "zel-htc"));
	for (uint32_t i = 0; i < e->n_slots; i++) {
		e->slots[i].plain = curl_easy_init();
		AN(e->slots[i].plain);
		e->slots[i].tls = curl_easy_init();
		AN(e->slots[i].tls);
	}

	for (;;) {
		int running, wait_ms = INT_MAX;

		if (!zel->do_exit.load()) {
			fill(e);
		} else if (e->n_busy == 0) {
			break;
		} else {
			// Stopping: nothing new is taken.
			double now = QTIM_mono();

			if (cut_at == 0)
				cut_at = now + stop_grace(zel->opts);
			if (now >= cut_at) {
				cut(e);
				break;
			}
			wait_ms = (int)((cut_at - now) * 1000) + 1;
		}
		AZ(curl_multi_perform(e->taker.multi, &running));
		if (reap(e) > 0)
			continue;
		// Idle, only a new request or a stop wakes it.
		AZ(curl_multi_poll(e->taker.multi, nullptr, 0, wait_ms, nullptr));
	}

	zel_req_leave(zel, &e->taker);
	for (uint32_t i = 0; i < e->n_slots; i++) {
		curl_easy_cleanup(e->slots[i].plain);
		curl_easy_cleanup(e->slots[i].tls);
	}
	pthread_exit(nullptr);
}

// One idle connection per peer is the aim; the threads together keep within
// the process's descriptor limit, with room left for everything else.
static long
idle_connections(uint32_t n_engines)
{
	struct rlimit rl;
	rlim_t spare;

	if (n_engines == 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0 ||
	    rl.rlim_cur == RLIM_INFINITY)
		return 256;
	spare = rl.rlim_cur > 256 ? rl.rlim_cur - 128 : rl.rlim_cur / 2;
	spare /= n_engines;
	if (spare < 5)
		return 5;
	return spare > 256 ? 256 : (long)spare;
}

int
zel_htc_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	AZ(zel->htc);
	AZ(curl_global_init(CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32));

	struct htc_pool *p = static_cast<struct htc_pool *>(calloc(1,
	    sizeof *p));
	AN(p);
	PTOK(pthread_mutex_init(&p->ca_mtx, nullptr));
	CURL *c = curl_easy_init();
	AN(c);
	p->default_cainfo = curl_default(c, CURLINFO_CAINFO);
	p->default_capath = curl_default(c, CURLINFO_CAPATH);
	curl_easy_cleanup(c);
	p->ca_fits = ca_store_fits();
	zel->htc = p;
	(void)ca_load(zel, "at start");

	// nthreads is the number of exchanges at once, spread evenly.
	uint32_t n = zel->opts->nthreads;
	p->n_engines = n / HTC_SLOTS + (n % HTC_SLOTS != 0);
	p->engines = static_cast<struct htc_engine *>(calloc(
	    p->n_engines > 0 ? p->n_engines : 1, sizeof *p->engines));
	AN(p->engines);
	long idle = idle_connections(p->n_engines);
	for (uint32_t i = 0; i < p->n_engines; i++) {
		struct htc_engine *e = &p->engines[i];

		e->zel = zel;
		e->n_slots = n / p->n_engines + (i < n % p->n_engines);
		e->slots = static_cast<struct htc_slot *>(calloc(e->n_slots,
		    sizeof *e->slots));
		AN(e->slots);
		e->taker.multi = curl_multi_init();
		AN(e->taker.multi);
		AZ(curl_multi_setopt(e->taker.multi, CURLMOPT_MAXCONNECTS, idle));
	}
	zel->htc_wrk = static_cast<pthread_t *>(calloc(
	    p->n_engines > 0 ? p->n_engines : 1, sizeof *zel->htc_wrk));
	AN(zel->htc_wrk);
	for (uint32_t i = 0; i < p->n_engines; i++)
		PTOK(pthread_create(&zel->htc_wrk[i], nullptr, htc_task,
		    &p->engines[i]));
	return 0;
}

void
zel_htc_reload(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	if (zel->htc != nullptr)
		(void)ca_load(zel, have_ca_store(zel->htc) ?
		    "on reload, the previous ones stay" : "on reload");
}

int
zel_htc_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	AN(zel->do_exit.load());
	struct htc_pool *p = zel->htc;
	AN(p);

	// Busy or idle, each thread looks at the flag now: exchanges in
	// flight get their grace, then are dropped. The multi handles stay
	// until every thread is gone, since the last ones to stop may still
	// wake the others.
	for (uint32_t i = 0; i < p->n_engines; i++)
		AZ(curl_multi_wakeup(p->engines[i].taker.multi));
	for (uint32_t i = 0; i < p->n_engines; i++)
		PTOK(pthread_join(zel->htc_wrk[i], nullptr));
	for (uint32_t i = 0; i < p->n_engines; i++) {
		AZ(p->engines[i].n_busy);
		AZ(p->engines[i].taker.waiting);
		AZ(curl_multi_cleanup(p->engines[i].taker.multi));
		free(p->engines[i].slots);
	}
	free(p->engines);
	X509_STORE_free(p->ca);
	free(p->default_cainfo);
	free(p->default_capath);
	PTOK(pthread_mutex_destroy(&p->ca_mtx));
	free(p);
	zel->htc = nullptr;
	free(zel->htc_wrk);
	zel->htc_wrk = nullptr;
	return 0;
}
