// Transaction selection: zel_qsl_cb on a group made of the input's records
// (a transcript; see fuzz_tx.h), with check_bereq, parse_ttl, the climb to
// the client transaction, the builder and the node queues behind it.
#include <cstdlib>
#include <cstring>

#include "fuzz_tx.h"
#include "qslog.h"
#include "zel_qsl.h"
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
	if (!zel_conf(fuzz_scratch_file(nodes, sizeof nodes - 1), &opts.clusters) ||
	    !zel_find_self(&opts, "self"))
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

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct zel *zel = agent();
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

	// Queues stay within their bound. Emptied after each input, so that
	// what one input allocates is freed by its end (else the fuzzer runs a
	// leak scan after every input).
	for (zel_cluster *cl = zel->opts->clusters.first; cl != nullptr; cl = cluster_s::next(cl))
		for (zel_node *nd = cl->nodes.first; nd != nullptr; nd = node_s::next(nd)) {
			FUZZ_CHECK(nd->n_backlog <= zel->opts->backlog_max);
			while (zel_req_hdl *hdl = nd->reqs.first) {
				nd->reqs.remove(hdl);
				FUZZ_CHECK(hdl->req->refcnt >= 1);
				zel_req_free(hdl->req);
				free(hdl);
				nd->n_backlog--;
			}
			FUZZ_CHECK(nd->n_backlog == 0);
		}
	return 0;
}
