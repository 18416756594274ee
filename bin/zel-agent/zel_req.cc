// Replication requests: rebuilt from a client transaction, queued per node,
// handed to the workers.
#include "zel_req.h"

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel_rec.h"
#include "zel_stat.h"
#include "zel_text.h"

// The working buffer of the client address and the method header.
#define WORK_LEN	1024
// A scratch buffer grown past this by one odd request is not kept.
#define SCRATCH_KEEP	(64 * 1024)

static constexpr size_t none = std::string_view::npos;

// Texts of the request being built, NUL-terminated, back to back; kept from
// one build to the next, so that a build allocates nothing but the request.
struct scratch {
	std::string text;
	std::vector<size_t> hdrs;	// where each header line starts
	std::vector<bool> client;	// whether that line is the client's
	std::vector<size_t> conn;	// values of the client's Connection lines
};

// A request being built: offsets into the scratch texts, none when unset.
struct draft {
	struct scratch *s;
	size_t url, method, client_ip, host;
	uint32_t n_host;	// Host lines taken
	uint32_t n_done;	// zel-done lines read
	int32_t head_method;
	int64_t resp_status;
	struct qsb *body;
	cluster_s seen;
};

static size_t
put_text(struct draft *d, std::string_view v)
{
	size_t at = d->s->text.size();

	d->s->text.append(v);
	d->s->text.push_back('\0');
	return at;
}

static size_t
put_hdr(struct draft *d, std::string_view line, bool client = false)
{
	size_t at = put_text(d, line);

	d->s->hdrs.push_back(at);
	d->s->client.push_back(client);
	return at;
}

static const char *
text_at(const struct draft *d, size_t at)
{
	return at == none ? nullptr : d->s->text.c_str() + at;
}

// One allocation: the record, its header list, its texts (what req_bytes
// counts). The body and the seen clusters move over.
static struct zel_req *
draft_finish(struct draft *d)
{
	const std::vector<size_t> &hdrs = d->s->hdrs;
	const std::string &text = d->s->text;
	struct zel_req *req;
	struct curl_slist *hl;
	char *p;

	AN(!hdrs.empty());
	req = static_cast<struct zel_req *>(malloc(sizeof *req +
	    hdrs.size() * sizeof *hl + text.size()));
	AN(req);
	memset(static_cast<void *>(req), 0, sizeof *req);
	hl = reinterpret_cast<struct curl_slist *>(req + 1);
	p = reinterpret_cast<char *>(hl + hdrs.size());
	memcpy(p, text.data(), text.size());
	for (size_t i = 0; i < hdrs.size(); i++) {
		hl[i].data = p + hdrs[i];
		hl[i].next = i + 1 < hdrs.size() ? &hl[i + 1] : nullptr;
	}

	req->magic = ZEL_REQ_MAGIC;
	req->refcnt = 1;
	req->url = d->url == none ? nullptr : p + d->url;
	req->host = d->host == none ? nullptr : p + d->host;
	req->method = d->method == none ? nullptr : p + d->method;
	req->client_ip = d->client_ip == none ? nullptr : p + d->client_ip;
	req->hdrs = hl;
	req->body = d->body;
	req->seen_clusters.init();
	for (zel_cluster *cl : d->seen) {
		d->seen.remove(cl);
		req->seen_clusters.insert_tail(cl);
	}
	req->todo_clusters.init();
	req->resp_status = d->resp_status;
	req->head_method = d->head_method;
	return req;
}

static void
draft_discard(struct draft *d)
{
	if (d->body != nullptr)
		QSB_delete(d->body);
	zel_free_cluster_list(&d->seen);
}

static void
scratch_done(struct scratch *s)
{
	if (s->text.capacity() > SCRATCH_KEEP)
		std::string().swap(s->text);
	if (s->hdrs.capacity() * sizeof s->hdrs[0] > SCRATCH_KEEP)
		std::vector<size_t>().swap(s->hdrs);
}

// A CR or LF would end the header line early and start one of our own on
// the wire.
static bool
has_crlf(std::string_view s)
{
	// find_first_of would call memchr once per byte of s.
	return memchr(s.data(), '\r', s.size()) != nullptr ||
	    memchr(s.data(), '\n', s.size()) != nullptr;
}

// The text before the line's first colon; nothing without a colon.
static std::string_view
hdr_name(std::string_view line)
{
	size_t colon = line.find(':');

	return colon == none ? std::string_view() : line.substr(0, colon);
}

// Whether a header's name is want (lower case), ignoring ASCII case: what
// zel_after_prefix_icase(line, "want:") tells, mostly from the lengths alone.
static bool
name_is(std::string_view name, std::string_view want)
{
	if (name.size() != want.size())
		return false;
	for (size_t i = 0; i < want.size(); i++)
		if (zel_lower(name[i]) != want[i])
			return false;
	return true;
}

static void
fill_host(std::string_view line, struct draft *d)
{
	if (auto v = zel_after_prefix_icase(line, "host:"))
		d->host = put_text(d, zel_trim(*v));
}

// The "zel-done:" list: names of the clusters already served. Returns a
// cause, or null.
static const char *
parse_done(const struct zel_opts *opts, struct draft *d, std::string_view list)
{
	std::string_view own(opts->self->cluster), name;
	zel_cluster *cl;
	size_t i = 0, j;
	bool local;

	// An empty first line would hide the names of a second one.
	if (d->n_done++ > 0)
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
		d->seen.insert_head(cl);
		i = j;
	}
	return nullptr;
}

enum { hc_tchar = 1, hc_ctl = 2 };

// Bytes of a header name (a token), and bytes its value may not hold
// (controls but the tab, and DEL): one look-up per byte.
static constexpr std::array<uint8_t, 256> hdr_class = [] {
	std::array<uint8_t, 256> t{};

	for (int c = 0; c < 256; c++) {
		if (zel_is_tchar((char)c))
			t[c] |= hc_tchar;
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			t[c] |= hc_ctl;
	}
	return t;
}();

static bool
is_tchar(char c)
{
	return hdr_class[(unsigned char)c] & hc_tchar;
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
		if (hdr_class[c] & hc_ctl)
			return false;
	return true;
}

// Headers that frame the message or belong to one connection. libcurl
// frames what it sends itself; a client's copy would make the peer read
// another body length, or the next request, than the one we mean.
static bool
is_hop_by_hop(std::string_view name)
{
	static constexpr std::string_view names[] = {
		"content-length", "transfer-encoding", "connection",
		"keep-alive", "te", "trailer", "upgrade", "expect",
	};

	for (std::string_view n : names)
		if (name_is(name, n))
			return true;
	return zel_after_prefix_icase(name, "proxy-").has_value();
}

// Whether a header line may go on the wire at all; a second Host header is
// the request's fault, not the line's: the cause is returned.
static bool
header_sendable(struct draft *d, std::string_view line, const char **cause)
{
	std::string_view name = hdr_name(line);

	// With its syntax checked the line has a colon, after its name.
	if (!header_syntax_ok(line) || is_hop_by_hop(name))
		return false;
	if (name_is(name, "host") && d->n_host++ > 0) {
		// Peers disagree on which of two Host headers counts.
		*cause = "more than one Host header";
		return false;
	}
	return true;
}

// A client header line, taken between the request start and the first
// header removal or configuration call. Returns a cause, or null.
static const char *
req_header(const struct zel_opts *opts, struct draft *d, std::string_view line)
{
	std::string_view name = hdr_name(line);
	const char *cause = nullptr;
	size_t at, colon;

	if (auto list = zel_after_prefix_icase(line, "zel-done:")) {
		// Its names go back out in our own zel-done header.
		if (has_crlf(line))
			return "Malformed zel-done (CR or LF)";
		return parse_done(opts, d, *list);
	}
	// The workers add the zel headers a peer reads; a client's copy would
	// be a second one, or a name a peer's configuration may act on.
	if (zel_after_prefix_icase(name, "zel-"))
		return nullptr;
	if (name_is(name, "connection"))
		d->s->conn.push_back(put_text(d, line.substr(name.size() + 1)));
	if (!header_sendable(d, line, &cause))
		return cause;	// without a cause only this line is left out
	fill_host(line, d);
	at = put_hdr(d, line, true);
	colon = line.find(':');
	// libcurl's form of an empty value
	if (colon != none && colon == line.size() - 1)
		d->s->text[at + colon] = ';';
	return nullptr;
}

// The name of a line as it is sent: up to the ';' of an empty value too.
static std::string_view
sent_name(std::string_view line)
{
	return line.substr(0, line.find_first_of(":;"));
}

static bool
same_name(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (zel_lower(a[i]) != zel_lower(b[i]))
			return false;
	return true;
}

// Whether a Connection header of the client names the header: such a
// header was for the hop to us. Not Host: the object is stored under it.
static bool
conn_named(const struct scratch *s, std::string_view name)
{
	std::string_view v;
	size_t comma;

	if (name_is(name, "host"))
		return false;
	for (size_t at : s->conn) {
		for (v = s->text.c_str() + at;; v.remove_prefix(comma + 1)) {
			comma = v.find(',');
			if (same_name(zel_trim(v.substr(0, comma)), name))
				return true;
			if (comma == none)
				break;
		}
	}
	return false;
}

// The client's lines that its Connection headers name are left out.
static void
drop_conn_named(struct scratch *s)
{
	size_t n = 0;

	if (s->conn.empty())
		return;
	for (size_t i = 0; i < s->hdrs.size(); i++) {
		if (s->client[i] &&
		    conn_named(s, sent_name(s->text.c_str() + s->hdrs[i])))
			continue;
		s->hdrs[n] = s->hdrs[i];
		s->client[n] = s->client[i];
		n++;
	}
	s->hdrs.resize(n);
	s->client.resize(n);
}

static bool
has_content_type(const struct scratch *s)
{
	for (size_t at : s->hdrs)
		if (name_is(sent_name(s->text.c_str() + at), "content-type"))
			return true;
	return false;
}

// The leading decimal number as strtol reads it, kept to 100..599, else 0.
static int64_t
parse_status(std::string_view s)
{
	size_t i;
	bool neg = false;
	int64_t v = 0;

	i = s.find_first_not_of(zel_blanks);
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
	static thread_local struct scratch scratch;
	struct draft d;
	struct zel_req *req;
	const uint32_t *rec;
	std::string_view text;
	const char *cause = nullptr, *method;
	bool done = false, collecthdr = false;
	uint32_t qxid = 0;
	char buf[WORK_LEN];
	std::to_chars_result xid;
	size_t i;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(tx);
	AN(tx->c);
	AN(err);

	scratch.text.clear();
	scratch.hdrs.clear();
	scratch.client.clear();
	scratch.conn.clear();
	d.s = &scratch;
	d.url = d.method = d.client_ip = d.host = none;
	d.n_host = 0;
	d.n_done = 0;
	d.head_method = (int32_t)opts->head_method;
	d.resp_status = 0;
	d.body = nullptr;
	d.seen.init();
	*err = "no error";
	put_hdr(&d, "accept:");

	while (cause == nullptr && QSL_Next(tx->c)) {
		rec = tx->c->rec;
		qxid = QSL_ID(rec);
		text = payload_read(QSL_TAG(rec)) ? zel_rec_text(rec) :
		    std::string_view();
		if (zel_rec_forbids(QSL_TAG(rec), text)) {
			cause = zel_forbidden;
			break;
		}
		switch (QSL_TAG(rec)) {
		case SLT_ReqStart:
			text = text.substr(0, sizeof buf - 1);
			i = 0;
			while (i < text.size() && !zel_is_blank(text[i]))
				i++;
			if (d.client_ip == none)
				d.client_ip = put_text(&d, text.substr(0, i));
			collecthdr = true;
			break;
		case SLT_ReqMethod:
			if (d.method == none)
				d.method = put_text(&d, text);
			break;
		case SLT_ReqURL:
			if (d.url == none)
				d.url = put_text(&d, text);
			break;
		case SLT_ReqHeader:
			if (collecthdr)
				cause = req_header(opts, &d, text);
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
			d.resp_status = parse_status(text);
			break;
		case SLT_Debug:
			// The body is bytes: a NUL in it is sent.
			if (auto body = zel_after_prefix_icase(zel_rec_bytes(rec),
			    "zel-body:")) {
				if (d.body == nullptr) {
					d.body = QSB_new(nullptr, nullptr, 0,
					    QSB_AUTOEXTEND);
					AN(d.body);
				}
				AZ(QSB_bcat(d.body, body->data(),
				    (ssize_t)body->size()));
				d.head_method = 0;
			} else if (auto hdr = zel_after_prefix_icase(text,
			    "zel-header:")) {
				if (header_sendable(&d, *hdr, &cause))
					put_hdr(&d, *hdr);
			}
			break;
		default:
			break;
		}
	}

	method = text_at(&d, d.method);
	if (cause == nullptr && !done)
		cause = "incomplete request";
	if (cause == nullptr && (d.method == none || d.url == none))
		cause = "missing method or URL";
	if (cause == nullptr && has_crlf(method))
		cause = "method holds a CR or LF";
	if (cause == nullptr) {
		drop_conn_named(&scratch);
		// libcurl names a body it posts without one
		// application/x-www-form-urlencoded; an empty line leaves that
		// out and sends none.
		if (d.body != nullptr && !has_content_type(&scratch))
			put_hdr(&d, "Content-Type:");
	}
	if (cause == nullptr && d.head_method == 0) {
		if ((size_t)snprintf(buf, sizeof buf, "zel-method: %s",
		    method) >= sizeof buf)
			cause = "method too long";
		else
			put_hdr(&d, buf);
	}
	if (cause == nullptr && qxid == 0)
		cause = "transaction id 0";
	if (cause != nullptr) {
		draft_discard(&d);
		scratch_done(&scratch);
		*err = cause;
		return nullptr;
	}
	static constexpr std::string_view xid_hdr = "zel-xid: ";
	memcpy(buf, xid_hdr.data(), xid_hdr.size());
	xid = std::to_chars(buf + xid_hdr.size(), buf + sizeof buf, qxid);
	AZ((int)xid.ec);
	put_hdr(&d, std::string_view(buf, (size_t)(xid.ptr - buf)));
	if (d.body != nullptr)
		AZ(QSB_finish(d.body));
	req = draft_finish(&d);
	scratch_done(&scratch);
	return req;
}

void
zel_req_free(struct zel_req *req)
{
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	QAS_assert(req->refcnt > 0);
	if (--req->refcnt > 0)
		return;
	if (req->live_prevp != nullptr) {
		*req->live_prevp = req->live_next;
		if (req->live_next != nullptr)
			req->live_next->live_prevp = req->live_prevp;
	}
	if (req->held != nullptr) {
		QAS_assert(*req->held >= req->bytes);
		*req->held -= req->bytes;
	}
	// Texts and header list are part of the record's allocation.
	if (req->body != nullptr)
		QSB_delete(req->body);
	zel_free_cluster_list(&req->seen_clusters);
	if (req->todo_mem != nullptr) {
		for (zel_cluster *cl : req->todo_clusters)
			cl->magic = 0;
		free(req->todo_mem);
	} else {
		// Records made one by one, as zel_cluster_new makes them.
		zel_free_cluster_list(&req->todo_clusters);
	}
	req->magic = 0;
	free(req);
}

/* Node queues ---------------------------------------------------------------*/

static bool
in_list(const cluster_s *l, const char *name)
{
	for (const zel_cluster *cl : *l)
		if (!strcmp(cl->name, name))
			return true;
	return false;
}

// Bare copies of the map's clusters not seen yet, all in one allocation:
// a reload frees the map's own records while the request may still be
// queued on an old node or being sent.
static void
todo_list(const struct zel_opts *opts, struct zel_req *oreq)
{
	zel_cluster *todo;
	size_t n = 0, len = 0;
	char *p;

	AZ(oreq->todo_mem);
	AN(oreq->todo_clusters.empty());
	for (const zel_cluster *cl : opts->clusters)
		if (!in_list(&oreq->seen_clusters, cl->name)) {
			n++;
			len += strlen(cl->name) + 1;
		}
	if (n == 0)
		return;
	todo = static_cast<zel_cluster *>(malloc(n * sizeof *todo + len));
	AN(todo);
	oreq->todo_mem = todo;
	p = reinterpret_cast<char *>(todo + n);
	for (const zel_cluster *cl : opts->clusters) {
		if (in_list(&oreq->seen_clusters, cl->name))
			continue;
		len = strlen(cl->name) + 1;
		memcpy(p, cl->name, len);
		memset(static_cast<void *>(todo), 0, sizeof *todo);
		todo->magic = ZEL_CLUSTER_MAGIC;
		todo->name = p;
		todo->nodes.init();
		oreq->todo_clusters.insert_head(todo);
		todo++;
		p += len;
	}
}

#define DROP_INTVL	10.0

static void
unqueue_bytes(zel_node *nd, const struct zel_req *req)
{
	QAS_assert(nd->q_bytes >= req->bytes);
	nd->q_bytes -= req->bytes;
}

// The oldest entry of a node's queue is pushed out.
static void
drop_oldest(struct zel *zel, zel_node *nd)
{
	zel_req_hdl *hdl;

	hdl = nd->reqs.tail();
	AN(hdl);
	nd->reqs.remove(hdl);
	unqueue_bytes(nd, hdl->req);
	zel_req_free(hdl->req);
	free(hdl);
	zel->n_dropped++;
	nd->health.n_dropped++;
	nd->n_backlog--;
	// A dead peer drops on every request: the first warning is said, the
	// rest once an interval, summed up.
	struct zel_health *h = &nd->health;
	double now = QTIM_mono();
	if (h->drop_said != 0 && now - h->drop_said < DROP_INTVL) {
		h->drops_unsaid++;
		return;
	}
	if (h->drops_unsaid == 0)
		qslog_err(zel->log, "Warning: %s's backlog is full (node too "
		    "slow?). Increasing n_dropped.\n", nd->name);
	else
		qslog_err(zel->log, "Warning: %s's backlog is full: %" PRIu64
		    " more requests dropped in the last %.0f s. Increasing "
		    "n_dropped.\n", nd->name, h->drops_unsaid + 1,
		    now - h->drop_said);
	h->drop_said = now;
	h->drops_unsaid = 0;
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

	for (zel_cluster *cl : opts->clusters)
		for (zel_node *nd : cl->nodes)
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
		zel->n_oversized++;
		return false;
	}
	while (zel->req_bytes + size > max &&
	    (nd = longest_queue(zel->opts)) != nullptr)
		drop_oldest(zel, nd);
	return true;
}

// A waiting taker is told that there may be work for it now; one is
// enough for one more request or one freed place.
static void
wake_taker(struct zel *zel)
{
	zel_taker *t = zel->takers.first;

	if (t == nullptr)
		return;
	zel->takers.remove(t);
	t->waiting = 0;
	AZ(curl_multi_wakeup(t->multi));
}

static void
unlist_taker(struct zel *zel, zel_taker *t)
{
	if (t == nullptr || !t->waiting)
		return;
	zel->takers.remove(t);
	t->waiting = 0;
}

// Not answering: its last exchange failed (timed out, refused, no
// connection, an error status). One that has not ended one yet counts as
// answering, so that a new peer gets its share at once.
static bool
doubtful(const zel_node *nd)
{
	return nd->health.failing;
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
	nd->q_bytes += oreq->bytes;
	// A node at its limit is taken from again after a give-back; one not
	// answering is probed with its oldest request, which a taker was
	// woken for when it came.
	if (doubtful(nd) ? nd->n_backlog == 1 && nd->n_task == 0 :
	    nd->n_task < zel_node_limit(zel->opts, nd))
		wake_taker(zel);
	return nd->n_backlog;
}

// Slots the doubtful nodes may hold together: the rest is the answering
// ones', whatever number of peers stop answering.
static uint32_t
probe_max(const struct zel_opts *opts)
{
	return opts->nthreads / 4 > 1 ? opts->nthreads / 4 : 1;
}

// Free slots kept for an answering node with nothing queued beyond what it
// holds, up to its share: one that went silent after growing leaves the
// others these until its exchanges time out.
#define PACE_SPARE	4u

// The map's doubtful nodes and what they hold, for the walks of one take.
struct slot_census {
	uint32_t n_nodes, n_doubtful, probes;
	// The doubtful node with work probed longest ago: probes go round
	// the doubtful ones, whichever node the walk starts from.
	const zel_node *next_probe;
	uint32_t share;		// an answering node's, whatever the others do
	uint32_t in_flight;	// over the map
	// Free slots the others may claim before a node grows past its share.
	uint32_t owed;
};

// What an answering node below its share may claim of the free slots.
static uint32_t
owed(const zel_node *nd, uint32_t share)
{
	uint32_t room, want;

	if (nd->n_task >= share)
		return 0;
	room = share - nd->n_task;
	want = nd->n_backlog > PACE_SPARE ? nd->n_backlog : PACE_SPARE;
	return want < room ? want : room;
}

static slot_census
census(const struct zel_opts *opts)
{
	slot_census c{};
	uint32_t pmax = probe_max(opts), left, n_ok, waiting = 0;

	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *p : cl->nodes) {
			c.n_nodes++;
			c.in_flight += p->n_task;
			if (!doubtful(p))
				continue;
			c.n_doubtful++;
			c.probes += p->n_task;
			if (p->n_backlog != 0 && p->n_task == 0) {
				waiting++;
				if (c.next_probe == nullptr ||
				    p->health.last_probe <
				    c.next_probe->health.last_probe)
					c.next_probe = p;
			}
		}
	n_ok = c.n_nodes - c.n_doubtful;
	c.share = opts->task_max;
	if (c.n_doubtful != 0 && n_ok != 0) {
		// What a silent peer would have held goes to those that
		// answer.
		left = opts->nthreads -
		    (c.n_doubtful < pmax ? c.n_doubtful : pmax);
		left = (left + n_ok - 1) / n_ok;
		if (left > c.share)
			c.share = left;
	}
	if (c.probes < pmax)
		c.owed = waiting < pmax - c.probes ? waiting : pmax - c.probes;
	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *p : cl->nodes)
			if (!doubtful(p))
				c.owed += owed(p, c.share);
	return c;
}

// nd may take another exchange now.
static bool
slot_free(const struct zel_opts *opts, const slot_census &c,
    const zel_node *nd)
{
	if (doubtful(nd))
		return nd->n_task == 0 && c.probes < probe_max(opts) &&
		    nd == c.next_probe;
	if (nd->n_task < c.share)
		return true;
	// Beyond its share: only what no other node is owed.
	return nd->n_task < zel_node_limit(opts, nd) &&
	    c.in_flight + c.owed < opts->nthreads;
}

uint32_t
zel_node_limit(const struct zel_opts *opts, const zel_node *nd)
{
	return nd->pace.limit > opts->task_max ? nd->pace.limit :
	    opts->task_max;
}

// The exchange time that counts as flat and as risen, against the lowest
// recent one; the slack keeps a loopback peer's jitter from counting.
#define PACE_FLAT	1.25
#define PACE_RISEN	2.0
#define PACE_SLACK	0.002
// Back at its share and still slower: the path itself is, not what we
// added; its lowest time is learnt again, within some fifty exchanges.
#define PACE_DRIFT	1.02

void
zel_pace_note(struct zel_pace *p, double took, bool waited, uint32_t floor,
    uint32_t ceil)
{
	AN(p);
	if (floor > ceil)
		floor = ceil;
	if (p->limit < floor)
		p->limit = floor;
	if (p->limit > ceil)
		p->limit = ceil;
	if (took < 0)
		took = 0;
	if (p->t_base == 0) {
		p->t_base = p->t_avg = took;
	} else {
		if (took < p->t_base)
			p->t_base = took;
		p->t_avg += (took - p->t_avg) / 8;
	}
	p->since_cut++;
	bool flat = p->t_avg <= PACE_FLAT * p->t_base + PACE_SLACK;
	if (!flat && p->limit == floor) {
		p->t_base *= PACE_DRIFT;
		if (p->t_base > p->t_avg)
			p->t_base = p->t_avg;
	} else if (p->t_avg > PACE_RISEN * p->t_base + PACE_SLACK) {
		// Once for the exchanges of one limit's worth: those already
		// in flight were sent before the cut.
		if (p->since_cut >= p->limit) {
			p->limit -= p->limit / 4;
			if (p->limit < floor)
				p->limit = floor;
			p->since_cut = 0;
		}
	} else if (waited && flat && p->limit < ceil) {
		p->limit++;
	}
}

// The node of cl that takes over from `skip`: the rotation's next one that
// is not failing, or null.
static zel_node *
next_answering(zel_cluster *cl, const zel_node *skip)
{
	zel_node *alt = nullptr;

	// The one nearest the tail, which takes the next turn.
	for (zel_node *nd : cl->nodes)
		if (nd != skip && !nd->health.failing)
			alt = nd;
	return alt;
}

void
zel_req_insert(struct zel *zel, struct zel_req *oreq)
{
	struct zel_opts *opts;
	zel_node *nd;
	uint64_t total_backlog = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(oreq, ZEL_REQ_MAGIC);
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);

	oreq->bytes = req_bytes(oreq);
	oreq->t_queued = QTIM_mono();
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
	// Its group is read again after a crash until it is done with.
	oreq->live_next = zel->live_reqs;
	if (oreq->live_next != nullptr)
		oreq->live_next->live_prevp = &oreq->live_next;
	oreq->live_prevp = &zel->live_reqs;
	zel->live_reqs = oreq;

	todo_list(opts, oreq);

	for (zel_cluster *cl : opts->clusters) {
		CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
		if (!in_list(&oreq->todo_clusters, cl->name))
			continue;
		if (!strcmp(cl->name, opts->self->cluster)) {
			for (zel_node *nd : cl->nodes)
				total_backlog += insert_to_node(zel, nd, oreq);
		} else if (!cl->nodes.empty()) {
			// Foreign clusters take turns, tail first. A failing
			// node's turn goes to the next one that answers; with
			// nothing of its own to send, it gets this one as its
			// probe, which moves on if it fails.
			nd = cl->nodes.tail();
			cl->nodes.remove(nd);
			cl->nodes.insert_head(nd);
			if (nd->health.failing &&
			    (nd->n_task != 0 || nd->n_backlog != 0)) {
				zel_node *alt = next_answering(cl, nd);

				if (alt != nullptr)
					nd = alt;
			}
			total_backlog += insert_to_node(zel, nd, oreq);
		}
	}

	zel_req_free(oreq);
	PTOK(pthread_mutex_unlock(&zel->mtx));
	if (qslog_wants(zel->log, QSLOG_DEBUG))
		qslog_debug(zel->log, "zel_req: backlog: %u\n",
		    (uint32_t)total_backlog);
}

int
zel_req_low_water(struct zel *zel, uint64_t *pos)
{
	int found = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(pos);
	PTOK(pthread_mutex_lock(&zel->mtx));
	for (const zel_req *r = zel->live_reqs; r != nullptr; r = r->live_next)
		if (!found || r->log_pos < *pos) {
			*pos = r->log_pos;
			found = 1;
		}
	PTOK(pthread_mutex_unlock(&zel->mtx));
	return found;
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
	const slot_census c = census(opts);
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
		if (nd->n_backlog != 0 && slot_free(opts, c, nd))
			return nd;
		if (nd == start)
			return nullptr;
	}
}

// Some node may be taken from now.
static bool
grab_node_peek(const struct zel_opts *opts)
{
	const slot_census c = census(opts);

	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *nd : cl->nodes)
			if (nd->n_backlog != 0 && slot_free(opts, c, nd))
				return true;
	return false;
}

int
zel_req_take(struct zel *zel, struct zel_taker *t, struct zel_req **req,
    zel_node **to, zel_node **from)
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
	// Awake, whoever woke it.
	unlist_taker(zel, t);
	nd = grab_node(opts);
	if (nd == nullptr) {
		// At exit nothing more is handed out, and nothing would wake
		// it but the stop itself.
		if (t != nullptr && !zel->do_exit) {
			zel->takers.insert_head(t);
			t->waiting = 1;
		}
		PTOK(pthread_mutex_unlock(&zel->mtx));
		return 0;
	}
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	hdl = nd->reqs.tail();
	AN(hdl);
	nd->reqs.remove(hdl);
	unqueue_bytes(nd, hdl->req);
	if (doubtful(nd))
		nd->health.last_probe = QTIM_mono();
	nd->n_backlog--;
	nd->n_task++;
	opts->self->refcnt++;
	nd->refcnt++;
	*to = nd;
	*from = opts->self;
	zel->n_req_total++;
	nd->health.n_req_total++;
	PTOK(pthread_mutex_unlock(&zel->mtx));

	*req = hdl->req;
	free(hdl);
	return 1;
}

#define UNREACH_INTVL	10.0

// A request for to's cluster that no node of it took; said at once, then
// once an interval, summed up.
static void
count_unreachable(struct zel *zel, zel_node *to)
{
	struct zel_health *h = &to->health;
	double now = QTIM_mono();

	zel->n_unreachable++;
	if (h->unreach_said != 0 && now - h->unreach_said < UNREACH_INTVL) {
		h->unreach_unsaid++;
		return;
	}
	if (h->unreach_unsaid == 0)
		qslog_err(zel->log, "Warning: no node of cluster %s answers "
		    "(%s failed). Increasing n_unreachable.\n", to->cluster,
		    to->name);
	else
		qslog_err(zel->log, "Warning: no node of cluster %s answers: "
		    "%" PRIu64 " requests lost in the last %.0f s. Increasing "
		    "n_unreachable.\n", to->cluster, h->unreach_unsaid + 1,
		    now - h->unreach_said);
	h->unreach_said = now;
	h->unreach_unsaid = 0;
}

// The queue of a failing node goes to the one that takes over, oldest
// first after what that one holds already.
static void
move_queue(struct zel *zel, zel_node *from, zel_node *to)
{
	zel_req_hdl *hdl;

	while ((hdl = from->reqs.tail()) != nullptr) {
		from->reqs.remove(hdl);
		from->n_backlog--;
		unqueue_bytes(from, hdl->req);
		if (to->n_backlog >= zel->opts->backlog_max)
			drop_oldest(zel, to);
		to->reqs.insert_head(hdl);
		to->n_backlog++;
		to->q_bytes += hdl->req->bytes;
	}
}

// A request that `to`, a node of another cluster, failed goes on to the
// next node of that cluster that answers, as does to's queue.
static void
fail_over(struct zel *zel, struct zel_req *req, zel_node *to)
{
	struct zel_opts *opts = zel->opts;
	zel_cluster *cl = nullptr;
	zel_node *alt = nullptr;
	uint32_t n_nodes = 0;
	bool in_map = false;

	for (zel_cluster *c : opts->clusters) {
		for (zel_node *nd : c->nodes) {
			n_nodes++;
			in_map = in_map || nd == to;
		}
		if (cl == nullptr && !strcmp(c->name, to->cluster))
			cl = c;
	}
	if (cl != nullptr)
		alt = next_answering(cl, to);
	if (alt == nullptr) {
		count_unreachable(zel, to);
		return;
	}
	if (in_map)
		move_queue(zel, to, alt);
	// Nodes that flap could pass it round for ever.
	if (req->moves >= n_nodes) {
		count_unreachable(zel, to);
		return;
	}
	req->moves++;
	(void)insert_to_node(zel, alt, req);
}

void
zel_req_give_back(struct zel *zel, struct zel_req *req, zel_node *to,
    zel_node *from, bool failed, double took)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(req, ZEL_REQ_MAGIC);
	CHECK_OBJ_NOTNULL(to, ZEL_NODE_MAGIC);
	CHECK_OBJ_NOTNULL(from, ZEL_NODE_MAGIC);

	PTOK(pthread_mutex_lock(&zel->mtx));
	CHECK_OBJ_NOTNULL(zel->opts->self, ZEL_NODE_MAGIC);
	// After a reload the node is its successor, with its place and health.
	zel_node *live = zel_node_live(to);
	// A node of the own cluster gets its own copy: its queue waits.
	if (failed && strcmp(live->cluster, zel->opts->self->cluster) != 0)
		fail_over(zel, req, live);
	zel_req_free(req);
	AN(live->n_task);
	live->n_task--;
	if (!failed && took >= 0)
		zel_pace_note(&live->pace, took, live->n_backlog != 0,
		    zel->opts->task_max, zel->opts->nthreads);
	// An error status is an answer all the same, as long in coming.
	if (took >= 0)
		zel_slow_note(zel, live, took, QTIM_mono());
	// The freed place may be a probe's, which any doubtful node may use,
	// or raise what the answering ones may hold: the walk says.
	if (!zel->takers.empty() && grab_node_peek(zel->opts))
		wake_taker(zel);
	zel_free_node(to);
	zel_free_node(from);
	PTOK(pthread_mutex_unlock(&zel->mtx));
}

void
zel_req_leave(struct zel *zel, struct zel_taker *t)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(t);
	PTOK(pthread_mutex_lock(&zel->mtx));
	unlist_taker(zel, t);
	PTOK(pthread_mutex_unlock(&zel->mtx));
}

/* Reload ---------------------------------------------------------------------*/

zel_node *
zel_node_live(zel_node *nd)
{
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	while (nd->heir != nullptr) {
		nd = nd->heir;
		CHECK_OBJ(nd, ZEL_NODE_MAGIC);
	}
	return nd;
}

// What we connect to: a peer with another address is another peer, whatever
// its name.
static bool
same_peer(const zel_node *a, const zel_node *b)
{
	return a->https == b->https && !strcmp(a->addr, b->addr) &&
	    !strcmp(a->port, b->port);
}

void
zel_node_carry(struct zel *zel, zel_node *old, zel_node *nd)
{
	struct zel_health *h;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(old, ZEL_NODE_MAGIC);
	AZ(old->heir);
	if (nd != nullptr && same_peer(old, nd)) {
		CHECK_OBJ(nd, ZEL_NODE_MAGIC);
		AN(nd->reqs.empty());
		AZ(nd->n_backlog);
		AZ(nd->n_task);
		for (zel_req_hdl *hdl : old->reqs) {
			old->reqs.remove(hdl);
			nd->reqs.insert_tail(hdl);
		}
		nd->n_backlog = old->n_backlog;
		old->n_backlog = 0;
		nd->q_bytes = old->q_bytes;
		old->q_bytes = 0;
		nd->n_task = old->n_task;
		old->n_task = 0;
		// Its health goes along whole, whatever it holds, and what
		// its exchange times taught.
		nd->health = old->health;
		nd->pace = old->pace;
		nd->refcnt++;
		old->heir = nd;
		return;
	}
	uint32_t n = old->n_backlog;
	for (zel_req_hdl *hdl : old->reqs) {
		old->reqs.remove(hdl);
		zel_req_free(hdl->req);
		free(hdl);
	}
	old->n_backlog = 0;
	old->q_bytes = 0;
	zel->n_dropped += n;
	old->health.n_dropped += n;
	if (n > 0)
		qslog_err(zel->log, "Warning: %s's queue of %u dropped by the "
		    "reload (%s). Increasing n_dropped.\n", old->name, n,
		    nd == nullptr ? "not in the node file" : "another address");
	if (nd == nullptr)
		return;
	// The same name is shown with the same counts, also for a new address.
	h = &nd->health;
	h->n_req_total = old->health.n_req_total;
	h->n_req_failed = old->health.n_req_failed;
	h->n_dropped = old->health.n_dropped;
	h->last_ok = old->health.last_ok;
	h->dur = old->health.dur;
	memcpy(h->last_cause, old->health.last_cause, sizeof h->last_cause);
}

static zel_node *
find_node(cluster_s *clusters, const char *name)
{
	for (zel_cluster *cl : *clusters)
		for (zel_node *nd : cl->nodes)
			if (!strcmp(nd->name, name))
				return nd;
	return nullptr;
}

void
zel_req_reload(struct zel *zel, cluster_s *from, cluster_s *to)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(from);
	AN(to);
	for (zel_cluster *cl : *from) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes)
			zel_node_carry(zel, nd, find_node(to, nd->name));
	}
	// Any of them may now take what moved.
	while (zel->takers.first != nullptr)
		wake_taker(zel);
}
