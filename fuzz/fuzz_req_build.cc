// The request builder and the "zel-done:" parser: zel_req_build on a client
// transaction made of the input's records (a transcript; the first
// transaction is used). A line "#h0" turns head_method off.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_tx.h"
#include "zel_req.h"

static zel_opts *
opts_for(uint32_t head_method)
{
	static zel_node self;
	static zel_opts opts;

	if (opts.magic == 0) {
		self.magic = ZEL_NODE_MAGIC;
		self.refcnt = 1;
		self.name = strdup("self");
		self.cluster = strdup("A");
		self.addr = strdup("127.0.0.1");
		self.port = strdup("80");
		opts.magic = ZEL_OPTS_MAGIC;
		opts.clusters.init();
		opts.self = &self;
	}
	opts.head_method = head_method;
	return &opts;
}

static bool
trimmed(const char *s)
{
	size_t n = strlen(s);

	return n == 0 || (!isspace((unsigned char)s[0]) && !isspace((unsigned char)s[n - 1]));
}

static void
check_req(const zel_req *req, const zel_opts *opts, uint32_t qxid)
{
	const curl_slist *h, *prev = nullptr, *prev2 = nullptr;
	std::string xid = "zel-xid: " + std::to_string(qxid);

	FUZZ_CHECK(req->magic == ZEL_REQ_MAGIC);
	FUZZ_CHECK(req->refcnt == 1);
	FUZZ_CHECK(req->resp_status == 0 || (req->resp_status >= 100 && req->resp_status <= 599));
	FUZZ_CHECK(req->head_method == 0 || req->head_method == (int32_t)opts->head_method);
	FUZZ_CHECK(req->body == nullptr || req->head_method == 0);
	FUZZ_CHECK(req->host == nullptr || trimmed(req->host));
	FUZZ_CHECK(req->client_ip == nullptr || strpbrk(req->client_ip, " \t\n\r\v\f") == nullptr);
	FUZZ_CHECK(req->client_ip == nullptr || strlen(req->client_ip) <= 1023);
	if (req->body != nullptr)
		FUZZ_CHECK(QSB_len(req->body) >= 0 && QSB_data(req->body) != nullptr);

	// The rest of the agent needs both; a CR or LF would split a line on the wire.
	FUZZ_CHECK(req->url != nullptr && req->method != nullptr);
	FUZZ_CHECK(strpbrk(req->method, "\r\n") == nullptr);

	FUZZ_CHECK(req->hdrs != nullptr && strcmp(req->hdrs->data, "accept:") == 0);
	for (h = req->hdrs; h != nullptr; h = h->next) {
		FUZZ_CHECK(h->data != nullptr);
		FUZZ_CHECK(strpbrk(h->data, "\r\n") == nullptr);
		prev2 = prev;
		prev = h;
	}
	FUZZ_CHECK(xid == prev->data);
	if (req->head_method == 0) {
		FUZZ_CHECK(prev2 != nullptr && strncmp(prev2->data, "zel-method: ", 12) == 0);
		FUZZ_CHECK(req->method != nullptr && strcmp(prev2->data + 12, req->method) == 0);
	}

	for (zel_cluster *cl : req->seen_clusters) {
		FUZZ_CHECK(cl->magic == ZEL_CLUSTER_MAGIC);
		FUZZ_CHECK(cl->name != nullptr && *cl->name != '\0');
		FUZZ_CHECK(strcmp(cl->name, opts->self->cluster) != 0);
		FUZZ_CHECK(strpbrk(cl->name, " ,*") == nullptr);
		FUZZ_CHECK(cl->nodes.empty());
	}
	FUZZ_CHECK(req->todo_clusters.empty());
}

// What the "zel-done:" parser promises, for the input "D<list>\n<status>":
// a complete transaction with that one zel-done header and that RespStatus.
// The own cluster is "A". A token is a longest run of bytes other than
// blank, comma and '*'; "A*" marks our own cluster as served.
static bool
is_sep(char c)
{
	return c == ' ' || c == ',';
}

// The refusals, each with the fault in the list that must be there.
struct done_faults {
	bool bare_star;		// a '*' at the start or after a blank, comma or '*'
	bool foreign_star;	// a token other than ours starred
	bool own_unstarred;	// our own token without its '*'
};

static done_faults
faults_of(std::string_view l)
{
	done_faults f = {false, false, false};

	for (size_t k = 0; k < l.size(); k++)
		if (l[k] == '*' && (k == 0 || is_sep(l[k - 1]) || l[k - 1] == '*'))
			f.bare_star = true;
	for (size_t i = 0; i < l.size();) {
		size_t j = l.find_first_of(" ,*", i);

		if (j == i) {
			i++;
			continue;
		}
		if (j == std::string_view::npos)
			j = l.size();
		bool starred = j < l.size() && l[j] == '*';
		std::string_view tok = l.substr(i, j - i);
		if (starred && tok != "A")
			f.foreign_star = true;
		if (!starred && tok == "A")
			f.own_unstarred = true;
		i = j;
	}
	return f;
}

// Whether s holds only separators and "A*" marks: what is left between the
// names of an accepted list.
static bool
only_gaps(std::string_view s)
{
	while (!s.empty()) {
		if (is_sep(s[0]))
			s.remove_prefix(1);
		else if (s.substr(0, 2) == "A*")
			s.remove_prefix(2);
		else
			return false;
	}
	return true;
}

// An accepted list: the names, newest first, are the list's other tokens,
// each whole, in reverse order of the list, none lost, duplicates kept.
static void
check_seen(std::string_view l, std::vector<std::string> names)
{
	size_t at = 0;

	std::reverse(names.begin(), names.end());
	for (const std::string &n : names) {
		FUZZ_CHECK(!n.empty() && n != "A");
		FUZZ_CHECK(n.find_first_of(" ,*") == std::string::npos);
		size_t k = l.find(n, at);
		FUZZ_CHECK(k != std::string_view::npos);
		FUZZ_CHECK(only_gaps(l.substr(at, k - at)));
		FUZZ_CHECK(k == 0 || is_sep(l[k - 1]) || l[k - 1] == '*');
		at = k + n.size();
		FUZZ_CHECK(at == l.size() || is_sep(l[at]));
	}
	FUZZ_CHECK(only_gaps(l.substr(at)));
}

// The status kept: the leading number when it lies in 100..599, else 0.
static int64_t
model_status(const std::string &s)
{
	long v = strtol(s.c_str(), nullptr, 10);

	return v < 100 || v > 599 ? 0 : v;
}

static std::string_view
text(std::string_view s)
{
	return s.substr(0, s.find('\0'));
}

static void
check_done(fuzz_input &in)
{
	std::string_view list = text(in.line()), status = text(in.line());
	std::vector<uint32_t> w;
	const char *err = nullptr;
	QSL_cursor c;
	QSL_transaction tx = {};

	if (list.find('\r') != std::string_view::npos)
		return;
	QSL_Encode(w, SLT_ReqStart, 7, "192.0.2.1 4711");
	QSL_Encode(w, SLT_ReqMethod, 7, "GET");
	QSL_Encode(w, SLT_ReqURL, 7, "/");
	QSL_Encode(w, SLT_ReqHeader, 7, "zel-done:" + std::string(list));
	QSL_Encode(w, SLT_RespStatus, 7, status);
	QSL_Encode(w, SLT_QCL_return, 7, "deliver");
	QSL_CursorInit(&c, w.data(), w.data() + w.size());
	tx.qxid = 7;
	tx.level = 1;
	tx.type = QSL_t_req;
	tx.c = &c;

	zel_req *req = zel_req_build(opts_for(1), &tx, &err);
	done_faults f = faults_of(list);
	if (req == nullptr) {
		FUZZ_CHECK(err != nullptr);
		if (strcmp(err, "Malformed zel-done (unexpected *)") == 0)
			FUZZ_CHECK(f.bare_star);
		else if (strcmp(err, "Malformed zel-done (starred cluster isn't ours)") == 0)
			FUZZ_CHECK(f.foreign_star);
		else if (strcmp(err, "Cluster already in zel-done") == 0)
			FUZZ_CHECK(f.own_unstarred);
		else
			fuzz_fail(err);
		return;
	}
	FUZZ_CHECK(!f.bare_star && !f.foreign_star && !f.own_unstarred);
	std::vector<std::string> got;
	for (zel_cluster *cl : req->seen_clusters)
		got.push_back(cl->name);
	check_seen(list, got);
	FUZZ_CHECK(req->resp_status == model_status(std::string(status)));
	zel_req_free(req);
}

int
fuzz_one_req_build(const uint8_t *data, size_t size)
{
	if (size > 0 && data[0] == 'D') {
		fuzz_input d(data + 1, size - 1);
		check_done(d);
		return 0;
	}

	fuzz_input in(data, size);
	fuzz_group g;
	const char *err = nullptr;
	zel_req *req;
	uint32_t head_method = 1;

	for (fuzz_input scan(data, size); !scan.empty();)
		if (scan.line() == "#h0")
			head_method = 0;
	g.parse(in);
	if (g.array[0] == nullptr)
		return 0;

	zel_opts *opts = opts_for(head_method);
	QSL_transaction *tx = g.array[0];

	req = zel_req_build(opts, tx, &err);
	FUZZ_CHECK(err != nullptr);
	if (req != nullptr) {
		FUZZ_CHECK(strcmp(err, "no error") == 0);
		check_req(req, opts, tx->qxid);
		zel_req_free(req);
	} else if (strcmp(err, "no error") != 0 && strcmp(err, "incomplete request") != 0) {
		return 0;	// stopped early: the records after the fault are unread
	}

	// The cursor is spent: a second build reads nothing.
	err = nullptr;
	FUZZ_CHECK(zel_req_build(opts, tx, &err) == nullptr);
	FUZZ_CHECK(err != nullptr && strcmp(err, "incomplete request") == 0);
	return 0;
}
