// Replication requests rebuilt from a client transaction: the request
// line, the header lines a peer may see, the clusters already served.
#include "zel_req.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zel_rec.h"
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
