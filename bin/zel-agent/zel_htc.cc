// Replication workers and the exchange with one peer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/resource.h>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "quarryapi/qsl.h"
#include "zel_htc.h"
#include "zel_req.h"

// A DNS name is at most 253 characters; longer is no host of ours.
#define HOST_MAX	255

// Connections a worker's handle keeps open between exchanges. The reset
// restores libcurl's 5, fewer than the peers a worker serves in turn, so each
// exchange would open a new connection; set once before the workers start.
static long max_idle_connections = 5;

// What a client sent, fit for the log: no line or terminal control of its
// own gets through.
static std::string
esc(const char *s)
{
	return QSL_Escape(s != nullptr ? s : "");
}

// libcurl asks about once a second, also while it waits for a silent peer:
// a stop ends the exchange then instead of after req_timeout, or never.
static int
curlprogress(void *clientp, curl_off_t dltotal, curl_off_t dlnow,
    curl_off_t ultotal, curl_off_t ulnow)
{
	const struct zel *zel = static_cast<const struct zel *>(clientp);

	(void)dltotal;
	(void)dlnow;
	(void)ultotal;
	(void)ulnow;
	return zel->do_exit.load() ? 1 : 0;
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

static bool
is_hex(char ch)
{
	return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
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
			if (!is_hex(ch) && ch != ':' && ch != '.')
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
		if (!is_alpha(ch) && !is_digit(ch) &&
		    std::string_view("!#$%&'*+-.^_`|~").find(ch) ==
		    std::string_view::npos)
			return false;
	return true;
}

static void
count_failure(struct zel *zel)
{
	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->n_req_failed++;
	PTOK(pthread_mutex_unlock(&zel->mtx));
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

// Why the request cannot go out to this node as the client sent it, or null.
static const char *
refusal(const struct zel_opts *opts, const struct zel_req *req,
    const char *url, const char *url_host, size_t url_len)
{
	if (url[0] != '/')
		return "URL is not a path";
	if (!url_sent_as_logged(url))
		return "URL holds a '#', a blank, a control or a non-ASCII byte";
	if (url_host == req->host && !host_ok(req->host))
		return "Host is not a host name";
	if (url_host == req->host && strlen(req->host) > HOST_MAX)
		return "Host name too long";
	// A cut URL is another object, or another address.
	if (url_len >= opts->url_maxlen)
		return "URL longer than url_maxlen";
	if (!req->head_method &&
	    !method_ok(req->method != nullptr ? req->method : ""))
		return "Method is not a token";
	return nullptr;
}

void
req_perform(struct zel *zel, CURL *c, const struct zel_req *req,
    const zel_node *to, const struct curl_slist *hdrs)
{
	struct curl_slist *connect_to = nullptr;
	bool shared = false;
	const char *cause = nullptr;
	CURLcode res = CURLE_OK;
	long status = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	const struct zel_opts *opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	AN(hdrs);
	AN(c);
	AN(opts->url_maxlen);

	curl_easy_reset(c);
	// Neither is ours to check or report: a proxy named in the environment is
	// no part of the agent's configuration, and the cache size only spares
	// reconnections.
	(void)curl_easy_setopt(c, CURLOPT_PROXY, "");
	(void)curl_easy_setopt(c, CURLOPT_MAXCONNECTS, max_idle_connections);

	// TLS is the node's choice alone: a request without a Host still goes
	// encrypted, to the node's address, and the certificate is checked
	// against that address. With a Host it is checked against the client's
	// name, which is what the peer's certificate is made for.
	const char *url = req->url != nullptr ? req->url : "";
	const char *url_host = to->https && req->host != nullptr ? req->host :
	    to->addr;
	const char *port = to->port[0] != '\0' ? to->port :
	    to->https ? "443" : "80";
	std::string ubuf = std::string(to->https ? "https://" : "http://") +
	    url_host + ":" + to->port + url;
	std::string cbuf = std::string("::") + to->addr + ":" + port;

	cause = refusal(opts, req, url, url_host, ubuf.size());

#define SETOPT(opt, val) \
	do { \
		res = curl_easy_setopt(c, opt, val); \
		if (res != CURLE_OK) \
			goto done; \
	} while (0)

	if (cause != nullptr)
		goto done;

	SETOPT(CURLOPT_URL, ubuf.c_str());
	// The path goes out byte for byte, dot segments included.
	SETOPT(CURLOPT_PATH_AS_IS, 1L);
	// Whatever the URL's host reads as (a number in another base, an
	// address in brackets), the connection goes to the node; the URL's
	// host only names the server for TLS and the Host header.
	connect_to = curl_slist_append(nullptr, cbuf.c_str());
	AN(connect_to);
	SETOPT(CURLOPT_CONNECT_TO, connect_to);
	SETOPT(CURLOPT_HTTPGET, 1L);
	if (req->head_method)
		SETOPT(CURLOPT_NOBODY, 1L);
	else if (req->body == nullptr && strcmp(req->method, "HEAD") == 0)
		// A custom HEAD would leave libcurl waiting for the answer's
		// body until the time-out.
		SETOPT(CURLOPT_NOBODY, 1L);
	else
		SETOPT(CURLOPT_CUSTOMREQUEST, req->method);
	if (req->body != nullptr) {
		ssize_t len = QSB_len(req->body);

		QAS_assert(len >= 0);
		SETOPT(CURLOPT_POSTFIELDS, QSB_data(req->body));
		SETOPT(CURLOPT_POSTFIELDSIZE, static_cast<long>(len));
	}
	SETOPT(CURLOPT_NOSIGNAL, 1L);
	SETOPT(CURLOPT_WRITEFUNCTION, curlrecv);
	SETOPT(CURLOPT_XFERINFOFUNCTION, curlprogress);
	SETOPT(CURLOPT_XFERINFODATA, zel);
	SETOPT(CURLOPT_NOPROGRESS, 0L);
	if (opts->req_timeout != 0)
		SETOPT(CURLOPT_TIMEOUT_MS, static_cast<long>(opts->req_timeout));
	if (opts->connect_timeout != 0)
		SETOPT(CURLOPT_CONNECTTIMEOUT_MS,
		    static_cast<long>(opts->connect_timeout));
	if (to->https) {
		SETOPT(CURLOPT_SSL_VERIFYHOST, opts->insecure ? 0L : 2L);
		SETOPT(CURLOPT_SSL_VERIFYPEER, opts->insecure ? 0L : 1L);
		if (opts->ca_info != nullptr)
			SETOPT(CURLOPT_CAINFO, opts->ca_info);
		if (opts->ca_path != nullptr)
			SETOPT(CURLOPT_CAPATH, opts->ca_path);
		else if (opts->ca_info == nullptr)
			// libcurl keeps no CA store that comes from a directory,
			// so with its built-in one every new connection would
			// parse the whole system bundle again. The built-in
			// bundle holds the same authorities as that directory.
			// Not checked: a TLS backend without directories refuses
			// the option, and there is then nothing to clear.
			(void)curl_easy_setopt(c, CURLOPT_CAPATH,
			    static_cast<char *>(nullptr));
		// Without the share the exchange still works, unshared.
		if (curl_easy_setopt(c, CURLOPT_SHARE, to->csh) == CURLE_OK)
			shared = true;
	}
	SETOPT(CURLOPT_HTTPHEADER, const_cast<struct curl_slist *>(hdrs));
#undef SETOPT

	res = curl_easy_perform(c);
	if (res == CURLE_OK) {
		(void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
		if (req->resp_status != 0 && req->resp_status != status) {
			qslog_info(zel->log,
			    "zel_htc: %s %s: Got response %ld, expected %ld\n",
			    to->name, esc(url).c_str(), status,
			    static_cast<long>(req->resp_status));
			count_failure(zel);
		} else {
			qslog_info(zel->log, "zel_htc: %s %s: %u\n", to->name,
			    esc(url).c_str(), static_cast<uint32_t>(status));
		}
	}

done:
	if (cause != nullptr || res != CURLE_OK) {
		qslog_err(zel->log, "zel_htc: Error (%s): %s: %s\n", to->name,
		    esc(ubuf.c_str()).c_str(),
		    cause != nullptr ? cause : curl_easy_strerror(res));
		count_failure(zel);
	}
	if (connect_to != nullptr) {
		// libcurl keeps the list's address until the next reset.
		(void)curl_easy_setopt(c, CURLOPT_CONNECT_TO,
		    static_cast<struct curl_slist *>(nullptr));
		curl_slist_free_all(connect_to);
	}
	if (shared)
		(void)curl_easy_setopt(c, CURLOPT_SHARE,
		    static_cast<CURLSH *>(nullptr));
}

static struct curl_slist *
append(struct curl_slist *l, const char *s)
{
	struct curl_slist *n = curl_slist_append(l, s);

	AN(n);
	return n;
}

struct curl_slist *
htc_hdrs(struct zel *zel, const struct zel_req *req, const zel_node *to,
    const zel_node *from)
{
	struct curl_slist *hdrs = nullptr;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(from, ZEL_NODE_MAGIC);
	const struct zel_opts *opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	for (const struct curl_slist *e = req->hdrs; e != nullptr; e = e->next) {
		AN(e->data);
		hdrs = append(hdrs, e->data);
	}
	hdrs = append(hdrs, "zel-version: 3.0");
	// An empty value only keeps libcurl from adding its own.
	hdrs = append(hdrs, "connection:");
	hdrs = append(hdrs, to->https ? "connection: close" :
	    "connection: keep-alive");

	struct qsb *sb = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	AN(sb);
	QSB_printf(sb, "zel-origin: http%s://%s:%s %s %s",
	    from->https ? "s" : "", from->addr, from->port, from->name,
	    from->cluster);
	AZ(QSB_finish(sb));
	hdrs = append(hdrs, QSB_data(sb));

	// The receiver in a foreign cluster finds its own cluster starred:
	// it serves that cluster, and only that one.
	bool cross_cluster = strcmp(to->cluster, from->cluster) != 0;
	AN(!req->todo_clusters.empty());
	QSB_clear(sb);
	QSB_cat(sb, "zel-done: ");
	const char *sep = "";
	for (const zel_cluster *cl = req->todo_clusters.first; cl != nullptr;
	    cl = cluster_s::next(cl)) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		QSB_printf(sb, "%s%s", sep, cl->name);
		if (cross_cluster && strcmp(cl->name, to->cluster) == 0)
			QSB_putc(sb, '*');
		sep = ", ";
	}
	for (const zel_cluster *cl = req->seen_clusters.first; cl != nullptr;
	    cl = cluster_s::next(cl)) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		QSB_printf(sb, ", %s", cl->name);
	}
	AZ(QSB_finish(sb));
	hdrs = append(hdrs, QSB_data(sb));

	if (opts->token != nullptr) {
		QSB_clear(sb);
		QSB_printf(sb, "zel-token: %s", opts->token);
		AZ(QSB_finish(sb));
		hdrs = append(hdrs, QSB_data(sb));
	}
	QSB_delete(sb);
	return hdrs;
}

static bool
is_token_hdr(const char *s)
{
	return strncmp(s, "zel-token:", 10) == 0;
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

static void *
htc_task(void *priv)
{
	struct zel *zel = static_cast<struct zel *>(priv);
	struct zel_req *req;
	zel_node *to, *from;

	CURL *c = curl_easy_init();
	AN(c);
	// Exchanges that attach a node's share get a handle of their own: a
	// handle that ran unshared keeps a TLS session cache of its own, which
	// libcurl (7.88) drops without freeing when a share is attached, about
	// 1 kB lost per exchange.
	CURL *cs = curl_easy_init();
	AN(cs);
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	const struct zel_opts *opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	while (!zel->do_exit.load()) {
		if (!zel_req_take(zel, &req, &to, &from))
			continue;
		CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
		struct curl_slist *hdrs = htc_hdrs(zel, req, to, from);
		if (opts->verbose > 1) {
			char *dump = zel_req_tostring(req, hdrs);

			qslog_debug(zel->log, "Thread %lu grabbed req '%s (%s)'\n %s",
			    static_cast<unsigned long>(pthread_self()),
			    esc(req->url).c_str(), to->name, dump);
			free(dump);
		}
		req_perform(zel, to->https ? cs : c, req, to, hdrs);
		curl_slist_free_all(hdrs);

		PTOK(pthread_mutex_lock(&zel->mtx));
		zel_req_free(req);
		AN(to->n_task);
		to->n_task--;
		zel_free_node(to);
		zel_free_node(from);
		PTOK(pthread_cond_signal(&zel->cond));
		PTOK(pthread_mutex_unlock(&zel->mtx));
	}
	curl_easy_cleanup(c);
	curl_easy_cleanup(cs);
	pthread_exit(nullptr);
}

// One idle connection per peer is the aim; the workers together keep within
// the process's descriptor limit, with room left for everything else.
static long
idle_connections(uint32_t nthreads)
{
	struct rlimit rl;
	rlim_t spare;

	if (nthreads == 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0 ||
	    rl.rlim_cur == RLIM_INFINITY)
		return 256;
	spare = rl.rlim_cur > 256 ? rl.rlim_cur - 128 : rl.rlim_cur / 2;
	spare /= nthreads;
	if (spare < 5)
		return 5;
	return spare > 256 ? 256 : (long)spare;
}

int
zel_htc_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	AZ(curl_global_init(CURL_GLOBAL_SSL | CURL_GLOBAL_WIN32));
	uint32_t n = zel->opts->nthreads;
	max_idle_connections = idle_connections(n);
	zel->htc_wrk = static_cast<pthread_t *>(calloc(n > 0 ? n : 1,
	    sizeof *zel->htc_wrk));
	AN(zel->htc_wrk);
	for (uint32_t i = 0; i < n; i++)
		PTOK(pthread_create(&zel->htc_wrk[i], nullptr, htc_task, zel));
	return 0;
}

int
zel_htc_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	AN(zel->do_exit.load());
	for (uint32_t i = 0; i < zel->opts->nthreads; i++)
		PTOK(pthread_join(zel->htc_wrk[i], nullptr));
	free(zel->htc_wrk);
	zel->htc_wrk = nullptr;
	return 0;
}
