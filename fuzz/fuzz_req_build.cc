// The request builder and the "zel-done:" parser: zel_req_build on a client
// transaction made of the input's records (a transcript; the first
// transaction is used). A line "#h0" turns head_method off.
#include <cctype>
#include <cstring>
#include <string>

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
		self.reqs.init();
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

	for (zel_cluster *cl = req->seen_clusters.first; cl != nullptr; cl = cluster_s::next(cl)) {
		FUZZ_CHECK(cl->magic == ZEL_CLUSTER_MAGIC);
		FUZZ_CHECK(cl->name != nullptr && *cl->name != '\0');
		FUZZ_CHECK(strcmp(cl->name, opts->self->cluster) != 0);
		FUZZ_CHECK(strpbrk(cl->name, " ,*") == nullptr);
		FUZZ_CHECK(cl->nodes.empty());
	}
	FUZZ_CHECK(req->todo_clusters.empty());
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
