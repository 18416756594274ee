// Transaction selection: which backend fetches are replicated, and through
// which client transaction.
#include "zel_qsl.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel.h"
#include "zel_rec.h"
#include "zel_queue.h"
#include "zel_req.h"
#include "zel_text.h"

#define CLIMB_MAX	20

enum storage {
	st_none = 0,
	st_transient = 1,
	st_other = 2,
};

// Codes past the library's names are shown as their number.
static std::string
reason_name(int reason)
{
	return reason >= 0 ? QSL_ReasonName((unsigned)reason) :
	    std::to_string(reason);
}

// Where the run of blanks, or of other bytes, that starts at i ends.
static size_t
skip(std::string_view s, size_t i, bool blank)
{
	while (i < s.size() && zel_is_blank(s[i]) == blank)
		i++;
	return i;
}

// The second whitespace-separated field, which must be followed by more
// whitespace; -1 when it cannot be read.
static double
parse_ttl(std::string_view text)
{
	std::string field;
	size_t b, e, i;
	char *end;
	double v;

	b = skip(text, 0, false);
	if (b == text.size())
		return -1;
	b = skip(text, b, true);
	if (b == text.size())
		return -1;
	e = skip(text, b, false);
	if (e == text.size())
		return -1;
	// Whole seconds, as the cache server writes them: up to 15 digits this
	// is the very value strtod gives, without its cost.
	v = 0;
	for (i = b; i < e && text[i] >= '0' && text[i] <= '9'; i++)
		v = v * 10 + (text[i] - '0');
	if (i == e && e - b <= 15)
		return v;
	field = text.substr(b, e - b);
	v = strtod(field.c_str(), &end);
	if (end != field.c_str() + field.size())
		return -1;
	return v;
}

static const char *
check_bereq(struct QSL_transaction *tx)
{
	enum storage st = st_none;
	double ttl = -1;
	std::string_view text;
	const uint32_t *rec;

	if (tx->type != QSL_t_bereq)
		return "Not a bereq";
	AN(tx->c);
	while (QSL_Next(tx->c)) {
		rec = tx->c->rec;
		switch (QSL_TAG(rec)) {
		case SLT_FetchError:
			return "Fetch failed";
		case SLT_Debug:
		case SLT_QCL_Log:
			if (zel_rec_forbids(QSL_TAG(rec), zel_rec_text(rec)))
				return zel_forbidden;
			break;
		case SLT_Storage:
			text = zel_rec_text(rec);
			st = text.find("Transient") != std::string_view::npos ?
			    st_transient : st_other;
			break;
		case SLT_TTL:
			ttl = parse_ttl(zel_rec_text(rec));
			break;
		default:
			break;
		}
	}
	if (st == st_none)
		return "Object not inserted in cache";
	if (st == st_transient)
		return "Transient storage is used";
	if (ttl <= 0)
		return "Negative ttl";
	return nullptr;
}

static struct QSL_transaction *
find_qxid(uint32_t qxid, struct QSL_transaction *const pt[])
{
	for (; *pt != nullptr; pt++)
		if ((*pt)->qxid == qxid)
			return *pt;
	return nullptr;
}

// The fetch tx is not replicated through the client transaction id.
static void
ignored(struct zel *zel, const struct QSL_transaction *tx, uint32_t id,
    const char *id_reason, const char *reason)
{
	qslog_debug(zel->log, "zel_qsl: ignoring bereq:%u (%s) <- req:%u (%s) "
	    "(reason: %s)\n", tx->qxid, reason_name(tx->reason).c_str(),
	    id, id_reason, reason);
}

int
zel_qsl_cb(struct QSL *qsl, struct QSL_transaction *const pt[], void *priv)
{
	struct zel *zel;
	struct QSL_transaction *tx, *ptx, *up;
	struct zel_req *req;
	const char *reason;
	uint32_t missing;
	unsigned moves;
	bool dbg;

	(void)qsl;
	zel = static_cast<struct zel *>(priv);
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(pt);
	AN(pt[0]);
	// Below debug level no message is made at all, URL escaping included.
	dbg = qslog_wants(zel->log, QSLOG_DEBUG);

	double now = QTIM_real();	// before the lock: a call of its own
	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->n_trans++;
	zel->last_record_time = now;
	if (pt[0]->pos < zel->replay_below)
		zel->n_replayed++;
	PTOK(pthread_mutex_unlock(&zel->mtx));

	for (size_t i = 0; (tx = pt[i]) != nullptr; i++) {
		reason = check_bereq(tx);
		if (reason != nullptr) {
			if (dbg)
				qslog_debug(zel->log,
				    "zel_qsl: ignoring tx:%u (reason: %s)\n",
				    tx->qxid, reason);
			continue;
		}

		// Climb to the top-level request or the ESI subrequest.
		moves = 0;
		missing = tx->qxid_parent;
		ptx = find_qxid(missing, pt);
		while (ptx != nullptr && ptx->level != 1 &&
		    ptx->reason != QSL_r_esi) {
			if (moves == CLIMB_MAX)
				break;
			missing = ptx->qxid_parent;
			up = find_qxid(missing, pt);
			moves++;
			if (up == nullptr && moves < CLIMB_MAX) {
				ptx = nullptr;
				break;
			}
			if (up == nullptr)
				break;
			ptx = up;
		}

		if (ptx == nullptr) {
			if (dbg)
				ignored(zel, tx, missing, "missing",
				    "Parent transaction not in the group");
			continue;
		}
		if (moves == CLIMB_MAX) {
			if (dbg)
				ignored(zel, tx, ptx->qxid,
				    reason_name(ptx->reason).c_str(),
				    "Too many levels of recursion");
			continue;
		}

		reason = nullptr;
		req = zel_req_build(zel->opts, ptx, &reason);
		if (req == nullptr) {
			if (dbg)
				ignored(zel, tx, ptx->qxid,
				    reason_name(ptx->reason).c_str(),
				    reason);
			continue;
		}
		if (dbg)
			qslog_debug(zel->log, "zel_qsl: replicating "
			    "bereq:%u (%s) <- req:%u (%s) (req.url: %s)\n",
			    tx->qxid, reason_name(tx->reason).c_str(),
			    ptx->qxid, reason_name(ptx->reason).c_str(),
			    QSL_Escape(req->url).c_str());
		req->log_pos = pt[0]->pos;
		zel_req_insert(zel, req);
	}

	if (dbg)
		qslog_debug(zel->log, "zel_qsl: n_trans: %" PRIu64
		    " n_insert: %" PRIu64 "\n", zel->n_trans, zel->n_insert);
	return 0;
}
