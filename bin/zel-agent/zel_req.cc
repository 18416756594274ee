// Replication requests: rebuilt from a client transaction, queued per node,
// handed to the workers.
#include "zel_req.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qslog.h"

static const std::string_view blanks = " \t\n\v\f\r";

static char *
dup_text(std::string_view s)
{
	char *p;

	p = static_cast<char *>(malloc(s.size() + 1));
	AN(p);
	if (!s.empty())
		memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return p;
}

static void
append_hdr(struct zel_req *req, const char *line)
{
	struct curl_slist *l;

	l = curl_slist_append(req->hdrs, line);
	AN(l);
	req->hdrs = l;
}

// A CR or LF would end the header line early and start one of our own on
// the wire.
static bool
has_crlf(std::string_view s)
{
	return s.find_first_of("\r\n") != std::string_view::npos;
}

static inline char
lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// 0 when [b, e) begins with s, ignoring ASCII case; 1 otherwise.
static int
cmp_header(const char *s, const char *b, const char *e)
{
	for (; *s != '\0'; s++, b++) {
		if (b >= e || lower(*s) != lower(*b))
			return 1;
	}
	return 0;
}

static int
cmp_header(const char *s, std::string_view line)
{
	return cmp_header(s, line.data(), line.data() + line.size());
}

static void
fill_host(const char *b, const char *e, struct zel_req *req)
{
	std::string_view v;
	size_t i;

	if (cmp_header("host:", b, e))
		return;
	v = std::string_view(b + 5, (size_t)(e - b - 5));
	i = v.find_first_not_of(blanks);
	v = i == std::string_view::npos ? std::string_view() : v.substr(i);
	i = v.find_last_not_of(blanks);
	v = v.substr(0, i == std::string_view::npos ? 0 : i + 1);
	free(req->host);
	req->host = dup_text(v);
}

// The "zel-done:" list: names of the clusters already served. Returns a
// cause, or null.
static const char *
parse_done(const struct zel_opts *opts, struct zel_req *req,
    std::string_view list)
{
	std::string_view own(opts->self->cluster), name;
	zel_cluster *cl;
	size_t i = 0, j;
	bool local;

	if (!req->seen_clusters.empty())
		return "zel-done headers, aborting";
	while (i < list.size()) {
		if (list[i] == ' ' || list[i] == ',') {
			i++;
			continue;
		}
		if (list[i] == '*')
			return "Malformed zel-done (unexpected *)";
		j = list.find_first_of(" ,*", i);
		if (j == std::string_view::npos)
			j = list.size();
		name = list.substr(i, j - i);
		local = name == own;
		if (j < list.size() && list[j] == '*') {
			if (!local)
				return "Malformed zel-done (starred cluster "
				    "isn't ours)";
			i = j + 1;
			continue;
		}
		if (local)
			return "Cluster already in zel-done";
		cl = zel_cluster_new(std::string(name).c_str());
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		req->seen_clusters.insert_head(cl);
		i = j;
	}
	return nullptr;
}

static bool
is_tchar(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') ||
	    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "name: value" with a token for a name and no control byte but a tab in
// the value. Anything else (a blank before the colon, a request line, a bare
// CR) is read differently by different peers.
static bool
header_syntax_ok(std::string_view line)
{
	size_t colon = line.find(':');

	if (colon == 0 || colon == std::string_view::npos)
		return false;
	for (char c : line.substr(0, colon))
		if (!is_tchar(c))
			return false;
	for (unsigned char c : line.substr(colon + 1))
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			return false;
	return true;
}

// Headers that frame the message or belong to one connection. libcurl
// frames what it sends itself; a client's copy would make the peer read
// another body length, or the next request, than the one we mean.
static bool
is_hop_by_hop(std::string_view line)
{
	static const char *const names[] = {
		"content-length:", "transfer-encoding:", "connection:",
		"keep-alive:", "te:", "trailer:", "upgrade:", "expect:",
	};

	for (const char *name : names)
		if (!cmp_header(name, line))
			return true;
	return !cmp_header("proxy-", line);
}

// Whether a header line may go on the wire at all; a second Host header is
// the request's fault, not the line's: the cause is returned.
static bool
header_sendable(struct zel_req *req, std::string_view line, const char **cause)
{
	if (!header_syntax_ok(line) || is_hop_by_hop(line))
		return false;
	if (!cmp_header("host:", line) && req->n_host++ > 0) {
		// Peers disagree on which of two Host headers counts.
		*cause = "more than one Host header";
		return false;
	}
	return true;
}

// A client header line, taken between the request start and the first
// header removal or configuration call. Returns a cause, or null.
static const char *
req_header(const struct zel_opts *opts, struct zel_req *req,
    std::string_view line)
{
	static const char *const dropped[] = {
		"zel-origin:", "zel-token:", "zel-xid:", "zel-method:",
	};
	const char *cause = nullptr;
	std::string copy;
	size_t colon;

	for (const char *name : dropped)
		if (!cmp_header(name, line))
			return nullptr;
	if (!cmp_header("zel-done:", line)) {
		// Its names go back out in our own zel-done header.
		if (has_crlf(line))
			return "Malformed zel-done (CR or LF)";
		return parse_done(opts, req, line.substr(9));
	}
	if (!header_sendable(req, line, &cause))
		return cause;	// without a cause only this line is left out
	fill_host(line.data(), line.data() + line.size(), req);
	copy = line;
	colon = copy.find(':');
	if (colon != std::string::npos && colon == copy.size() - 1)
		copy[colon] = ';';	// libcurl's form of an empty value
	append_hdr(req, copy.c_str());
	return nullptr;
}

// The leading decimal number as strtol reads it, kept to 100..599, else 0.
static int64_t
parse_status(std::string_view s)
{
	size_t i;
	bool neg = false;
	int64_t v = 0;

	i = s.find_first_not_of(blanks);
	if (i == std::string_view::npos)
		return 0;
	if (s[i] == '+' || s[i] == '-')
		neg = s[i++] == '-';
	for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
		v = v * 10 + (s[i] - '0');
		if (v > 599)
			return 0;
	}
	if (neg || v < 100)
		return 0;
	return v;
}

// Only these payloads are looked at: the others are not scanned.
static bool
payload_read(unsigned tag)
{
	switch (tag) {
	case SLT_ReqStart:
	case SLT_ReqMethod:
	case SLT_ReqURL:
	case SLT_ReqHeader:
	case SLT_QCL_return:
	case SLT_RespStatus:
	case SLT_Debug:
	case SLT_QCL_Log:
		return true;
	default:
		return false;
	}
}

struct zel_req *
zel_req_build(const struct zel_opts *opts, struct QSL_transaction *tx,
    const char **err)
{
	struct zel_req *req;
	const uint32_t *rec;
	std::string_view text, bytes;
	const char *cause = nullptr;
	bool done = false, collecthdr = false;
	uint32_t qxid = 0;
	char buf[1024];
	size_t i;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(tx);
	AN(tx->c);
	AN(err);

	req = static_cast<struct zel_req *>(calloc(1, sizeof *req));
	AN(req);
	req->magic = ZEL_REQ_MAGIC;
	req->refcnt = 1;
	req->seen_clusters.init();
	req->todo_clusters.init();
	req->head_method = (int32_t)opts->head_method;
	*err = "no error";
	append_hdr(req, "accept:");

	while (cause == nullptr && QSL_Next(tx->c)) {
		rec = tx->c->rec;
		qxid = QSL_ID(rec);
		text = payload_read(QSL_TAG(rec)) ? zel_rec_text(rec) :
		    std::string_view();
		switch (QSL_TAG(rec)) {
		case SLT_ReqStart:
			text = text.substr(0, sizeof buf - 1);
			i = text.find_first_of(blanks);
			if (i != std::string_view::npos)
				text = text.substr(0, i);
			if (req->client_ip == nullptr)
				req->client_ip = dup_text(text);
			collecthdr = true;
			break;
		case SLT_ReqMethod:
			if (req->method == nullptr)
				req->method = dup_text(text);
			break;
		case SLT_ReqURL:
			if (req->url == nullptr)
				req->url = dup_text(text);
			break;
		case SLT_ReqHeader:
			if (collecthdr)
				cause = req_header(opts, req, text);
			break;
		case SLT_ReqUnset:
		case SLT_QCL_call:
			collecthdr = false;
			break;
		case SLT_QCL_return:
			if (text == "deliver" || text == "restart" ||
			    text == "synth")
				done = true;
			break;
		case SLT_RespStatus:
			req->resp_status = parse_status(text);
			break;
		case SLT_Debug:
			if (!cmp_header("zel-body:", text)) {
				bytes = zel_rec_bytes(rec).substr(9);
				if (req->body == nullptr) {
					req->body = QSB_new(nullptr, nullptr, 0,
					    QSB_AUTOEXTEND);
					AN(req->body);
				}
				AZ(QSB_bcat(req->body, bytes.data(),
				    (ssize_t)bytes.size()));
				req->head_method = 0;
			} else if (!cmp_header("zel-header:", text)) {
				text = text.substr(11);
				if (header_sendable(req, text, &cause))
					append_hdr(req,
					    std::string(text).c_str());
			} else if (text == "zel-forbid: *") {
				cause = "Replication forbidden";
			}
			break;
		case SLT_QCL_Log:
			if (text == "zel-instruction: forbid")
				cause = "Replication forbidden";
			break;
		default:
			break;
		}
	}

	if (cause == nullptr && !done)
		cause = "incomplete request";
	if (cause == nullptr && (req->method == nullptr || req->url == nullptr))
		cause = "missing method or URL";
	if (cause == nullptr && has_crlf(req->method))
		cause = "method holds a CR or LF";
	if (cause == nullptr && req->head_method == 0) {
		if ((size_t)snprintf(buf, sizeof buf, "zel-method: %s",
		    req->method) >= sizeof buf)
			cause = "method too long";
		else
			append_hdr(req, buf);
	}
	if (cause == nullptr && qxid == 0)
		cause = "transaction id 0";
	if (cause != nullptr) {
		zel_req_free(req);
		*err = cause;
		return nullptr;
	}
	snprintf(buf, sizeof buf, "zel-xid: %u", qxid);
	append_hdr(req, buf);
	if (req->body != nullptr)
		AZ(QSB_finish(req->body));
	return req;
}

void
zel_req_free(struct zel_req *req)
{
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	QAS_assert(req->refcnt > 0);
	if (--req->refcnt > 0)
		return;
	if (req->held != nullptr) {
		QAS_assert(*req->held >= req->bytes);
		*req->held -= req->bytes;
	}
	free(req->url);
	free(req->host);
	free(req->method);
	free(req->client_ip);
	if (req->body != nullptr)
		QSB_delete(req->body);
	curl_slist_free_all(req->hdrs);
	zel_free_cluster_list(&req->seen_clusters);
	zel_free_cluster_list(&req->todo_clusters);
	req->magic = 0;
	free(req);
}

/* Node queues ---------------------------------------------------------------*/

static bool
in_list(const cluster_s *l, const char *name)
{
	for (const zel_cluster *cl = l->first; cl != nullptr;
	    cl = cluster_s::next(cl))
		if (!strcmp(cl->name, name))
			return true;
	return false;
}

// The oldest entry of a node's queue is pushed out.
static void
drop_oldest(struct zel *zel, zel_node *nd)
{
	zel_req_hdl *hdl;

	hdl = nd->reqs.tail();
	AN(hdl);
	nd->reqs.remove(hdl);
	zel_req_free(hdl->req);
	free(hdl);
	qslog_err(zel->log, "Warning: %s's backlog is full (node too "
	    "slow?). Increasing n_dropped.\n", nd->name);
	zel->n_dropped++;
	nd->n_backlog--;
}

// What a request holds on the heap, near enough for a budget.
static size_t
req_bytes(const struct zel_req *req)
{
	size_t n = sizeof *req;

	for (const char *s : {req->url, req->host, req->method, req->client_ip})
		n += s != nullptr ? strlen(s) + 1 : 0;
	for (const struct curl_slist *e = req->hdrs; e != nullptr; e = e->next)
		n += sizeof *e + strlen(e->data) + 1;
	if (req->body != nullptr)
		n += (size_t)QSB_len(req->body);
	return n;
}

// The node whose queue is longest: the one a full queue would also drop
// from first.
static zel_node *
longest_queue(struct zel_opts *opts)
{
	zel_node *best = nullptr;

	for (zel_cluster *cl = opts->clusters.first; cl != nullptr;
	    cl = cluster_s::next(cl))
		for (zel_node *nd = cl->nodes.first; nd != nullptr;
		    nd = node_s::next(nd))
			if (nd->n_backlog > 0 &&
			    (best == nullptr || nd->n_backlog > best->n_backlog))
				best = nd;
	return best;
}

// Makes room for size more bytes within backlog_bytes. Entries of requests
// still queued elsewhere or being sent free nothing yet, so the walk may
// empty every queue; a request that alone exceeds the budget is not queued.
static bool
make_room(struct zel *zel, size_t size)
{
	uint64_t max = zel->opts->backlog_bytes;
	zel_node *nd;

	if (size > max) {
		qslog_err(zel->log, "Warning: a request of %zu bytes exceeds "
		    "backlog_bytes. Increasing n_dropped.\n", size);
		zel->n_dropped++;
		return false;
	}
	while (zel->req_bytes + size > max &&
	    (nd = longest_queue(zel->opts)) != nullptr)
		drop_oldest(zel, nd);
	return true;
}

static uint64_t
insert_to_node(struct zel *zel, zel_node *nd, struct zel_req *oreq)
{
	zel_req_hdl *hdl;

	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(oreq, ZEL_REQ_MAGIC);

	if (nd->n_backlog >= zel->opts->backlog_max)
		drop_oldest(zel, nd);

	hdl = static_cast<zel_req_hdl *>(calloc(1, sizeof *hdl));
	AN(hdl);
	QAS_assert(oreq->refcnt > 0);
	oreq->refcnt++;
	hdl->req = oreq;
	nd->reqs.insert_head(hdl);
	nd->n_backlog++;
	PTOK(pthread_cond_signal(&zel->cond));
	return nd->n_backlog;
}

void
zel_req_insert(struct zel *zel, struct zel_req *oreq)
{
	struct zel_opts *opts;
	zel_cluster *cl, *todo;
	zel_node *nd;
	uint64_t total_backlog = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(oreq, ZEL_REQ_MAGIC);
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	oreq->bytes = req_bytes(oreq);
	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	if (!make_room(zel, oreq->bytes)) {
		zel_req_free(oreq);
		PTOK(pthread_mutex_unlock(&zel->mtx));
		return;
	}
	// Counted from here until the last reference goes, also while sent.
	zel->req_bytes += oreq->bytes;
	oreq->held = &zel->req_bytes;
	zel->n_insert++;

	for (cl = opts->clusters.first; cl != nullptr; cl = cluster_s::next(cl)) {
		if (in_list(&oreq->seen_clusters, cl->name))
			continue;
		todo = zel_cluster_new(cl->name);
		CHECK_OBJ_NOTNULL(todo, ZEL_CLUSTER_MAGIC);
		oreq->todo_clusters.insert_head(todo);
	}

	for (cl = opts->clusters.first; cl != nullptr; cl = cluster_s::next(cl)) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		if (!in_list(&oreq->todo_clusters, cl->name))
			continue;
		if (!strcmp(cl->name, opts->self->cluster)) {
			for (nd = cl->nodes.first; nd != nullptr;
			    nd = node_s::next(nd))
				total_backlog += insert_to_node(zel, nd, oreq);
		} else if (!cl->nodes.empty()) {
			// Foreign clusters take turns, tail first.
			nd = cl->nodes.tail();
			cl->nodes.remove(nd);
			cl->nodes.insert_head(nd);
			total_backlog += insert_to_node(zel, nd, oreq);
		}
	}

	zel_req_free(oreq);
	PTOK(pthread_mutex_unlock(&zel->mtx));
	qslog_debug(zel->log, "zel_req: backlog: %u\n", (uint32_t)total_backlog);
}

// The next peer after the round-robin position with work and room for
// another worker; moves the position. Each peer is looked at once.
static zel_node *
grab_node(struct zel_opts *opts)
{
	zel_node *start, *nd;
	zel_cluster *cl;

	if (opts->rr_cluster == nullptr)
		return nullptr;
	start = nd = opts->rr_node;
	AN(nd);
	for (;;) {
		if (node_s::next(nd) == nullptr) {
			cl = opts->rr_cluster;
			do {
				cl = cluster_s::next(cl);
				if (cl == nullptr)
					cl = opts->clusters.first;
				AN(cl);
			} while (cl->nodes.empty());
			nd = cl->nodes.first;
			opts->rr_cluster = cl;
		} else {
			nd = node_s::next(nd);
		}
		opts->rr_node = nd;
		if (nd->n_backlog != 0 && nd->n_task < opts->task_max)
			return nd;
		if (nd == start)
			return nullptr;
	}
}

int
zel_req_take(struct zel *zel, struct zel_req **req, zel_node **to,
    zel_node **from)
{
	struct zel_opts *opts;
	zel_req_hdl *hdl;
	zel_node *nd;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(req);
	AN(to);
	AN(from);

	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	while ((nd = grab_node(opts)) == nullptr) {
		// Set before we got here: the broadcast is gone, nothing
		// would wake us.
		if (zel->do_exit) {
			PTOK(pthread_mutex_unlock(&zel->mtx));
			return 0;
		}
		PTOK(pthread_cond_wait(&zel->cond, &zel->mtx));
		if (zel->do_exit) {
			PTOK(pthread_mutex_unlock(&zel->mtx));
			return 0;
		}
	}
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	hdl = nd->reqs.tail();
	AN(hdl);
	nd->reqs.remove(hdl);
	nd->n_backlog--;
	nd->n_task++;
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	opts->self->refcnt++;
	nd->refcnt++;
	*to = nd;
	*from = opts->self;
	zel->n_req_total++;
	PTOK(pthread_mutex_unlock(&zel->mtx));

	*req = hdl->req;
	free(hdl);
	return 1;
}
