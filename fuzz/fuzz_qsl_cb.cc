// Transaction selection: zel_qsl_cb on a group made of the input's records
// (a transcript; see fuzz_tx.h), with check_bereq, parse_ttl, the climb to
// the client transaction, the builder and the node queues behind it.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>

#include "fuzz_targets.h"
#include "fuzz_tx.h"
#include "qslog.h"
#include "zel_peer.h"
#include "zel_qsl.h"
#include "zel_queue.h"
#include "zel_req.h"

static const char nodes[] =
    "[A]\n"
    "self = 127.0.0.1:9\n"
    "a1 = 127.0.0.2:80\n"
    "a2 = 127.0.0.3:80\n"
    "[B]\n"
    "b1 = 127.0.0.4:80\n"
    "b2 = https://127.0.0.5\n";

static struct zel *
agent(void)
{
	static struct zel zel;
	static struct zel_opts opts;

	if (zel.magic == ZEL_MAGIC)
		return &zel;
	opts.magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(&opts);
	opts.backlog_max = 3;		// keeps memory flat: the oldest entries go
	opts.verbose = 2;		// every debug message is formatted
	std::string err;
	if (!zel_map_load(fuzz_scratch_file(nodes, sizeof nodes - 1),
	    &opts.clusters, &err) || !zel_find_self(&opts, "self"))
		fuzz_fail("the fixed node file does not load");
	zel.magic = ZEL_MAGIC;
	zel.opts = &opts;
	PTOK(pthread_mutex_init(&zel.mtx, nullptr));
	PTOK(pthread_cond_init(&zel.cond, nullptr));
	zel.log = qslog_init(nullptr, QSLOG_FOREGROUND, 2);
	AN(zel.log);
	ZEL = &zel;
	return &zel;
}

// The TTL rule written out a second time, independently.
static double
model_ttl(const std::string &t)
{
	const char *p = t.c_str(), *f;
	char *end;
	double v;

	while (*p != '\0' && !isspace((unsigned char)*p))
		p++;
	if (*p == '\0')
		return -1;
	while (isspace((unsigned char)*p))
		p++;
	if (*p == '\0')
		return -1;
	for (f = p; *f != '\0' && !isspace((unsigned char)*f); f++)
		;
	if (*f == '\0')
		return -1;
	v = strtod(p, &end);
	if (!isspace((unsigned char)*end) || *end == '\0')
		return -1;
	return v;
}

// Input "T<ttl>": a client request and its fetch with that TTL record and
// an ordinary storage; replicated exactly when the model's TTL is above 0.
static void
check_ttl(struct zel *zel, std::string_view ttl)
{
	std::string t(ttl.substr(0, ttl.find('\0')));
	std::vector<uint32_t> rw, bw;
	QSL_cursor rc, bc;
	QSL_transaction rt = {}, bt = {};
	QSL_transaction *pt[] = {&rt, &bt, nullptr};
	uint64_t before = zel->n_insert;
	double v = model_ttl(t);

	QSL_Encode(rw, SLT_ReqStart, 5, "192.0.2.1 4711");
	QSL_Encode(rw, SLT_ReqMethod, 5, "GET");
	QSL_Encode(rw, SLT_ReqURL, 5, "/ttl");
	QSL_Encode(rw, SLT_QCL_return, 5, "deliver");
	QSL_Encode(bw, SLT_TTL, 6, t);
	QSL_Encode(bw, SLT_Storage, 6, "malloc s0");
	QSL_CursorInit(&rc, rw.data(), rw.data() + rw.size());
	QSL_CursorInit(&bc, bw.data(), bw.data() + bw.size());
	rt = {1, 5, 0, QSL_t_req, QSL_r_rxreq, &rc, 0};
	bt = {2, 6, 5, QSL_t_bereq, QSL_r_fetch, &bc, 0};
	FUZZ_CHECK(zel_qsl_cb(nullptr, pt, zel) == 0);
	FUZZ_CHECK(zel->n_insert - before == (v <= 0 ? 0u : 1u));
}

static void
drain(struct zel *zel)
{
	// Emptied after each input, so that what one input allocates is freed
	// by its end (else the fuzzer runs a leak scan after every input).
	for (zel_cluster *cl : zel->opts->clusters)
		for (zel_node *nd : cl->nodes) {
			FUZZ_CHECK(nd->peer->n_backlog <= zel->opts->backlog_max);
			for (zel_req_hdl *hdl : nd->peer->reqs) {
				nd->peer->reqs.remove(hdl);
				FUZZ_CHECK(hdl->req->refcnt >= 1);
				zel_req_free(hdl->req);
				free(hdl);
				nd->peer->n_backlog--;
			}
			FUZZ_CHECK(nd->peer->n_backlog == 0);
		}
}

int
fuzz_one_qsl_cb(const uint8_t *data, size_t size)
{
	struct zel *zel = agent();

	if (size > 0 && data[0] == 'T') {
		std::string_view ttl((const char *)data + 1, size - 1);
		check_ttl(zel, ttl);
		drain(zel);
		return 0;
	}
	fuzz_input in(data, size);
	fuzz_group g;
	uint64_t n_trans, n_insert;

	g.parse(in);
	if (g.array[0] == nullptr)
		return 0;	// the library never hands out an empty group

	n_trans = zel->n_trans;
	n_insert = zel->n_insert;
	FUZZ_CHECK(zel_qsl_cb(nullptr, g.array.data(), zel) == 0);
	FUZZ_CHECK(zel->n_trans == n_trans + 1);
	// At most one request per backend fetch.
	size_t bereqs = 0;
	for (QSL_transaction *t : g.array)
		if (t != nullptr && t->type == QSL_t_bereq)
			bereqs++;
	FUZZ_CHECK(zel->n_insert - n_insert <= bereqs);

	// Queues stay within their bound.
	drain(zel);
	return 0;
}
