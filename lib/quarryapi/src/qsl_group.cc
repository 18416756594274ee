// Grouping of records into transactions and request groups.
//
// Records are checked and grouped in one pass over the data fed, and read
// in place: a transaction refers to its runs of consecutive records there,
// so a run costs one lookup and nothing is copied for a group that ends
// within the data fed. What a transaction kept past the feed refers to is
// copied into a buffer of its own, which grows by doubling. Transaction
// records are pooled, so a steady log costs no allocation per transaction.
#include "quarryapi/qsl_group.h"

#include "quarryapi/qas.h"
#include "quarryapi/qtq.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

enum : unsigned {
	f_placeholder = 1u,	// announced by a Link, not begun yet
	f_ended = 2u,
	f_ignored = 4u,		// a session or raw transaction: records dropped
	f_saw_begin = 8u,
};

#define SPANS	8	// runs in the data fed before they are copied

struct gtx {
	unsigned magic;
#define GTX_MAGIC	0x5a1c0e37u
	struct QSL_transaction t;
	struct QSL_cursor cur;
	uint32_t *rec;		// records copied out of data fed before
	size_t len, cap;	// words
	struct QSL_span sp[SPANS];	// then runs in the data being fed
	unsigned n_sp;
	size_t listed;		// 1 + place in the group's spanned, 0 if not there
	size_t words;		// of all its records
	unsigned flags;
	gtx *parent, *root;
	tq_link<gtx> sib;	// in the parent's children or placeholders
	tq_link<gtx> age;	// in an age list, top transactions only
	// Children that began, in the order they began; children announced
	// and not begun yet.
	tq_head<gtx, &gtx::sib> children, placeholders;
	// Top transaction only: the group's open transactions, size and words.
	unsigned g_open, g_n;
	size_t g_words;
	uint64_t g_pos;		// of the group's first record
};

#define POOL_MAX	1024u
#define BUF_MIN_WORDS	64u	// the first buffer; only these are pooled

// The index holds the qxid beside the transaction: a probe reads no record.
struct slot {
	uint32_t qxid;
	gtx *e;
};

// What a kept transaction counts against QSL_KEPT_BYTES_MAX besides its
// records: its record and its first buffer, each with malloc's overhead,
// its share of the index (at most 4 slots), of the delivery arrays (3
// pointers, doubled) and of the list of those that refer to data fed.
static_assert(sizeof(gtx) + 16 + BUF_MIN_WORDS * 4 + 16 + 4 * sizeof(slot) +
    2 * 3 * 8 + 2 * 8 <= QSL_TX_BYTES, "QSL_TX_BYTES covers a transaction's bookkeeping");

// A buffer that grows by doubling holds less than twice its words.
size_t
buf_words(size_t words)
{
	return words <= BUF_MIN_WORDS ? BUF_MIN_WORDS : std::bit_ceil(words);
}

// Sessions and raw transactions are bounded by their number instead.
size_t
charge(const gtx *e)
{
	return e->flags & f_ignored ? 0 : QSL_TX_BYTES + QSL_WORD_BYTES * e->words;
}

using age_list = tq_head<gtx, &gtx::age>;

// "<type> <qxid> <reason>", the payload of Begin and Link. Parsed by hand:
// it comes once or twice for every transaction.
bool
parse_tx_ref(const uint32_t *p, int *type, uint32_t *id, int *reason)
{
	const char *s = QSL_CDATA(p), *e = s + QSL_LEN(p) - 1, *a, *b;
	uint32_t v = 0;

	for (a = s; a < e && *a != ' '; a++)
		continue;
	if (a == e)
		return false;
	for (b = a + 1; b < e && *b >= '0' && *b <= '9'; b++) {
		v = v * 10 + (uint32_t)(*b - '0');
		if (v > 0x3fffffffu)
			return false;
	}
	if (b == a + 1 || b == e || *b != ' ')
		return false;
	*id = v;
	*type = QSL_TypeByName(std::string_view(s, (size_t)(a - s)));
	*reason = QSL_ReasonByName(std::string_view(b + 1, (size_t)(e - b - 1)));
	return *type >= 0 && *reason >= 0;
}

bool
is_hidden_type(int type)
{
	return type == QSL_t_sess || type == QSL_t_raw;
}

// Tags that shape transactions; every other record only joins its own.
bool
is_structure(unsigned tag)
{
	return tag - SLT_Begin <= SLT_Link - SLT_Begin;
}

// Words of the record at p when it is whole in [p, end) and well-formed;
// 0 when end cuts it, or when it is damaged (*why says how).
inline size_t
rec_words(const uint32_t *p, const uint32_t *end, const char **why)
{
	unsigned len;
	size_t n;

	if (end - p < 2)
		return 0;
	len = QSL_LEN(p);
	if (len == 0) {
		*why = "record without payload NUL";
		return 0;
	}
	n = (len + 11u) >> 2;	// 2 + QSL_WORDS(len), see QSL_NEXT
	if (n > (size_t)(end - p))
		return 0;
	if (QSL_CDATA(p)[len - 1] != '\0') {
		*why = "record without payload NUL";
		return 0;
	}
	return n;
}

// The loops touch every record once, in order: fetching 4 kB ahead keeps
// them from waiting on memory when the data is a mapped file.
#define PREFETCH(p)	__builtin_prefetch((const char *)(p) + 4096)

}  // namespace

struct QSL_group {
	unsigned magic;
#define QSL_GROUP_MAGIC	0x3c81e4a9u
	int grouping;
	unsigned limit;
	QSL_dispatch_f *func;
	void *priv;
	struct QSL *qsl;

	// qxid -> transaction, open addressing with linear probing.
	std::vector<struct slot> slot;
	size_t mask;
	size_t n_kept;
	gtx *last;		// the last one looked up

	age_list tops;		// top transactions, oldest first
	// Sessions and raw transactions, oldest first: held apart (and bounded
	// by the limit of their own) so that a long session is not pushed out
	// by the requests it carries.
	age_list hidden;
	size_t n_hidden;
	gtx *pool;
	unsigned n_pool;
	size_t held;		// bytes counted against QSL_KEPT_BYTES_MAX
	uint64_t n_delivered;
	// Transactions that refer to the data being fed.
	std::vector<gtx *> spanned;
	std::vector<QSL_transaction *> arr;
	std::vector<gtx *> stack, drop;
	uint32_t ovf[2 + QSL_WORDS(128)];	// the Overflow record being delivered
	const uint32_t *pos_base;	// QSL_GroupSetPos
	uint64_t pos_at;

	struct QSL_transaction raw_t;
	struct QSL_cursor raw_c;
};

namespace {

size_t
home(const QSL_group *g, uint32_t q)
{
	uint32_t h = q * 0x9e3779b1u;

	return (h ^ (h >> 16)) & g->mask;
}

gtx *
lookup(QSL_group *g, uint32_t q)
{
	size_t i;

	if (g->last != nullptr && g->last->t.qxid == q)
		return g->last;
	for (i = home(g, q); g->slot[i].e != nullptr; i = (i + 1) & g->mask) {
		if (g->slot[i].qxid == q) {
			g->last = g->slot[i].e;
			return g->last;
		}
	}
	return nullptr;
}

void
insert(QSL_group *g, gtx *e)
{
	size_t i;

	if ((g->n_kept + 1) * 2 > g->slot.size()) {
		std::vector<struct slot> old(g->slot.size() * 2, {0, nullptr});
		old.swap(g->slot);
		g->mask = g->slot.size() - 1;
		for (const struct slot &x : old) {
			if (x.e == nullptr)
				continue;
			for (i = home(g, x.qxid); g->slot[i].e != nullptr; i = (i + 1) & g->mask)
				continue;
			g->slot[i] = x;
		}
	}
	for (i = home(g, e->t.qxid); g->slot[i].e != nullptr; i = (i + 1) & g->mask)
		QAS_assert(g->slot[i].qxid != e->t.qxid);
	g->slot[i] = {e->t.qxid, e};
	g->n_kept++;
	g->held += charge(e);
}

void
erase(QSL_group *g, gtx *e)
{
	size_t i, j, k;

	for (i = home(g, e->t.qxid); g->slot[i].e != e; i = (i + 1) & g->mask)
		AN(g->slot[i].e);
	// Backward shift: move later entries of the run into the hole when
	// their home slot does not lie between the hole and themselves.
	for (j = i;;) {
		j = (j + 1) & g->mask;
		if (g->slot[j].e == nullptr)
			break;
		k = home(g, g->slot[j].qxid);
		if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
			g->slot[i] = g->slot[j];
			i = j;
		}
	}
	g->slot[i] = {0, nullptr};
	AN(g->n_kept);
	g->n_kept--;
	QAS_assert(g->held >= charge(e));
	g->held -= charge(e);
	if (g->last == e)
		g->last = nullptr;
}

void
unlist(QSL_group *g, gtx *e)
{
	gtx *moved;

	if (e->listed == 0)
		return;
	QAS_assert(e->listed <= g->spanned.size() && g->spanned[e->listed - 1] == e);
	moved = g->spanned.back();
	g->spanned[e->listed - 1] = moved;
	moved->listed = e->listed;
	g->spanned.pop_back();
	e->listed = 0;
}

// Copies the runs e refers to into its own buffer, while they are there.
void
spill(QSL_group *g, gtx *e)
{
	size_t need = e->len, cap;
	unsigned i;

	for (i = 0; i < e->n_sp; i++)
		need += (size_t)(e->sp[i].end - e->sp[i].begin);
	if (need > e->cap) {
		// Within what the transaction is charged for (see buf_words).
		cap = buf_words(need);
		e->rec = static_cast<uint32_t *>(realloc(e->rec, cap * sizeof *e->rec));
		AN(e->rec);
		e->cap = cap;
	}
	for (i = 0; i < e->n_sp; i++) {
		memcpy(e->rec + e->len, e->sp[i].begin,
		    (size_t)(e->sp[i].end - e->sp[i].begin) * sizeof *e->rec);
		e->len += (size_t)(e->sp[i].end - e->sp[i].begin);
	}
	e->n_sp = 0;
	unlist(g, e);
}

// Adds [p, p + n) after e's records: the last run grows when it ends at p.
void
add_span(QSL_group *g, gtx *e, const uint32_t *p, size_t n)
{
	if (e->n_sp > 0 && e->sp[e->n_sp - 1].end == p) {
		e->sp[e->n_sp - 1].end = p + n;
		return;
	}
	if (e->n_sp == SPANS)
		spill(g, e);
	if (e->listed == 0) {
		g->spanned.push_back(e);
		e->listed = g->spanned.size();
	}
	e->sp[e->n_sp].begin = p;
	e->sp[e->n_sp].end = p + n;
	e->n_sp++;
}

// A record of e: referred to where it is, counted.
void
rec_append(QSL_group *g, gtx *e, const uint32_t *p, size_t n)
{
	add_span(g, e, p, n);
	g->held += QSL_WORD_BYTES * n;
	e->words += n;
	e->root->g_words += n;
}

gtx *
tx_get(QSL_group *g)
{
	gtx *e = g->pool;
	uint32_t *rec = nullptr;
	size_t cap = 0;

	if (e != nullptr) {
		g->pool = e->sib.next;
		g->n_pool--;
		rec = e->rec;
		cap = e->cap;
	} else {
		e = static_cast<gtx *>(malloc(sizeof *e));
		AN(e);
	}
	memset(e, 0, sizeof *e);
	e->magic = GTX_MAGIC;
	e->rec = rec;
	e->cap = cap;
	e->t.c = &e->cur;
	e->children.init();
	e->placeholders.init();
	return e;
}

void
tx_put(QSL_group *g, gtx *e)
{
	CHECK_OBJ_NOTNULL(e, GTX_MAGIC);
	unlist(g, e);
	e->magic = 0;
	// A bigger buffer would be more than the next user is charged for.
	if (e->cap > BUF_MIN_WORDS || g->n_pool >= POOL_MAX) {
		free(e->rec);
		e->rec = nullptr;
		e->cap = 0;
	}
	if (g->n_pool >= POOL_MAX) {
		free(e);
		return;
	}
	e->sib.next = g->pool;
	g->pool = e;
	g->n_pool++;
}

// The Overflow record goes after the root's records; it lives in the group
// until the group is delivered, and is not counted.
void
add_overflow(QSL_group *g, gtx *root, const char *text)
{
	size_t len = strlen(text) + 1;

	QAS_assert(len <= 128);
	memset(g->ovf, 0, sizeof g->ovf);
	g->ovf[0] = (uint32_t)SLT_Overflow << 24 | (uint32_t)len;
	g->ovf[1] = root->t.qxid;
	memcpy(&g->ovf[2], text, len);
	add_span(g, root, g->ovf, 2 + QSL_WORDS(len));
}

// A transaction at the top of a group of its own.
gtx *
new_top(QSL_group *g, uint32_t qxid)
{
	gtx *e = tx_get(g);

	e->t.qxid = qxid;
	e->t.level = 1;
	e->root = e;
	e->g_open = 1;
	e->g_n = 1;
	g->tops.insert_tail(e);
	insert(g, e);
	return e;
}

gtx *
new_child(QSL_group *g, uint32_t qxid, gtx *parent, bool placeholder)
{
	gtx *e = tx_get(g);

	e->t.qxid = qxid;
	e->t.qxid_parent = parent->t.qxid;
	e->t.level = parent->t.level + 1;
	e->parent = parent;
	e->root = parent->root;
	e->root->g_open++;
	e->root->g_n++;
	if (placeholder) {
		e->flags |= f_placeholder;
		parent->placeholders.insert_tail(e);
	} else {
		parent->children.insert_tail(e);
	}
	insert(g, e);
	return e;
}

// Hands the group to the dispatch function and releases it.
int
deliver(QSL_group *g, gtx *root, const char *overflow)
{
	gtx *x;
	int rc = 0;

	CHECK_OBJ_NOTNULL(root, GTX_MAGIC);
	QAS_assert(root->root == root);
	g->n_delivered++;
	if (root->flags & f_ignored) {
		g->hidden.remove(root);
		AN(g->n_hidden);
		g->n_hidden--;
	} else {
		g->tops.remove(root);
	}
	if (overflow != nullptr && !(root->flags & f_ignored))
		add_overflow(g, root, overflow);

	g->arr.clear();
	g->drop.clear();
	g->stack.clear();
	g->stack.push_back(root);
	while (!g->stack.empty()) {
		x = g->stack.back();
		g->stack.pop_back();
		g->drop.push_back(x);
		QSL_CursorInit(&x->cur, x->rec, x->rec + x->len);
		x->cur.span = x->sp;
		x->cur.span_end = x->sp + x->n_sp;
		x->t.c = &x->cur;
		x->t.pos = root->g_pos;
		g->arr.push_back(&x->t);
		for (gtx *c : x->placeholders)
			g->drop.push_back(c);
		// Reversed on the stack: the first child is delivered first.
		size_t at = g->stack.size();
		for (gtx *c : x->children)
			g->stack.push_back(c);
		std::reverse(g->stack.begin() + (ptrdiff_t)at, g->stack.end());
	}
	QAS_assert(g->drop.size() == root->g_n);
	for (gtx *e : g->drop)
		erase(g, e);
	if (!(root->flags & f_ignored)) {
		g->arr.push_back(nullptr);
		rc = g->func(g->qsl, g->arr.data(), g->priv);
	}
	for (gtx *e : g->drop)
		tx_put(g, e);
	return rc;
}

// The first record of a transaction not known yet.
gtx *
start_tx(QSL_group *g, uint32_t qxid, const uint32_t *p)
{
	int type = QSL_t_unknown, reason = QSL_r_unknown;
	uint32_t parent_id = 0;
	bool begin = false;
	gtx *e, *parent = nullptr;

	if (QSL_TAG(p) == SLT_Begin)
		begin = parse_tx_ref(p, &type, &parent_id, &reason);
	if (!begin) {
		type = QSL_t_unknown;
		reason = QSL_r_unknown;
		parent_id = 0;
	}
	if (g->grouping == QSL_g_request && parent_id != 0 && parent_id != qxid &&
	    !is_hidden_type(type)) {
		parent = lookup(g, parent_id);
		// A request whose parent is not a request heads its own group;
		// a transaction is never hung below one that has not begun.
		if (parent != nullptr && ((parent->flags & (f_ignored | f_placeholder)) ||
		    (type == QSL_t_req && parent->t.type != QSL_t_req)))
			parent = nullptr;
	}
	if (parent != nullptr)
		e = new_child(g, qxid, parent, false);
	else {
		e = new_top(g, qxid);
		// Records come in log order: none of the group lies before.
		if (g->pos_base != nullptr)
			e->g_pos = g->pos_at + (uint64_t)(p - g->pos_base) * 4;
	}
	e->t.qxid_parent = parent_id;
	e->t.type = (enum QSL_transaction_e)type;
	e->t.reason = (enum QSL_reason_e)reason;
	if (begin)
		e->flags |= f_saw_begin;
	if (is_hidden_type(type) && g->grouping != QSL_g_qxid) {
		QAS_assert(e->root == e);
		g->held -= charge(e);
		e->flags |= f_ignored;
		g->tops.remove(e);
		g->hidden.insert_tail(e);
		g->n_hidden++;
	}
	return e;
}

// Drops a placeholder whose transaction turned out not to be the child
// announced. Returns the dispatch result if that completed its group.
int
drop_placeholder(QSL_group *g, gtx *e)
{
	gtx *root = e->root;

	e->parent->placeholders.remove(e);
	erase(g, e);
	root->g_open--;
	root->g_n--;
	tx_put(g, e);
	if (root->g_open == 0)
		return deliver(g, root, nullptr);
	return 0;
}

// The first record of a transaction announced by its parent.
int
start_placeholder(QSL_group *g, gtx **ep, const uint32_t *p)
{
	gtx *e = *ep;
	int type, reason, rc;
	uint32_t parent_id;

	if (QSL_TAG(p) == SLT_Begin && parse_tx_ref(p, &type, &parent_id, &reason)) {
		if (parent_id != e->t.qxid_parent || is_hidden_type(type) ||
		    (type == QSL_t_req && e->parent->t.type != QSL_t_req)) {
			rc = drop_placeholder(g, e);
			*ep = start_tx(g, QSL_ID(p), p);
			return rc;
		}
		e->t.type = (enum QSL_transaction_e)type;
		e->t.reason = (enum QSL_reason_e)reason;
		e->flags |= f_saw_begin;
	}
	e->flags &= ~f_placeholder;
	e->parent->placeholders.remove(e);
	e->parent->children.insert_tail(e);
	return 0;
}

void
handle_link(QSL_group *g, gtx *e, const uint32_t *p)
{
	int type, reason;
	uint32_t cid;
	gtx *c;

	if (g->grouping != QSL_g_request || !parse_tx_ref(p, &type, &cid, &reason))
		return;
	if (cid == 0 || cid == e->t.qxid || is_hidden_type(type) ||
	    (type == QSL_t_req && e->t.type != QSL_t_req) || lookup(g, cid) != nullptr)
		return;
	c = new_child(g, cid, e, true);
	c->t.type = (enum QSL_transaction_e)type;
	c->t.reason = (enum QSL_reason_e)reason;
}

// One record, with everything it sets off. *ep gets the transaction that
// took it, or null when it was dropped (no transaction, or a hidden one).
int
feed_one(QSL_group *g, const uint32_t *p, size_t n, gtx **ep)
{
	uint32_t qxid = QSL_ID(p);
	unsigned tag = QSL_TAG(p);
	int type, reason, rc = 0;
	uint32_t parent_id;
	gtx *e, *root;

	*ep = nullptr;
	if (qxid == 0)
		return 0;
	e = lookup(g, qxid);
	if (e == nullptr) {
		e = start_tx(g, qxid, p);
	} else if (e->flags & f_placeholder) {
		rc = start_placeholder(g, &e, p);
	} else if (tag == SLT_Begin && !(e->flags & f_saw_begin) &&
	    parse_tx_ref(p, &type, &parent_id, &reason) && !is_hidden_type(type)) {
		// Records came before the Begin: take its type, keep the place.
		e->t.type = (enum QSL_transaction_e)type;
		e->t.reason = (enum QSL_reason_e)reason;
		e->flags |= f_saw_begin;
	}
	CHECK_OBJ_NOTNULL(e, GTX_MAGIC);
	root = e->root;
	if (e->flags & f_ignored) {
		if (tag == SLT_End) {
			QAS_assert(root == e);
			e->flags |= f_ended;
			if (rc == 0)
				rc = deliver(g, e, nullptr);
		}
		return rc;
	}
	rec_append(g, e, p, n);
	*ep = e;
	if (tag == SLT_Link)
		handle_link(g, e, p);
	if (tag == SLT_End && !(e->flags & f_ended)) {
		e->flags |= f_ended;
		AN(root->g_open);
		if (--root->g_open == 0 && rc == 0)
			return deliver(g, root, nullptr);
	}
	if (root->g_words > QSL_GROUP_WORDS_MAX && rc == 0)
		rc = deliver(g, root, QSL_OVERFLOW_SIZE);
	return rc;
}

// The limits, after every record that may have moved them.
int
enforce(QSL_group *g)
{
	int rc = 0;

	while (rc == 0 && g->n_kept - g->n_hidden > g->limit)
		rc = deliver(g, g->tops.first, QSL_OVERFLOW_LIMIT);
	while (rc == 0 && g->held > QSL_KEPT_BYTES_MAX)
		rc = deliver(g, g->tops.first, QSL_OVERFLOW_SIZE);
	while (rc == 0 && (g->n_hidden > g->limit || g->n_hidden > QSL_HIDDEN_MAX))
		rc = deliver(g, g->hidden.first, nullptr);
	return rc;
}

int
scan_raw(QSL_group *g, const uint32_t *p, const uint32_t *end,
    const uint32_t **stop, const char **why)
{
	const uint32_t *q = p;
	size_t n;

	while ((n = rec_words(q, end, why)) != 0) {
		PREFETCH(q);
		q += n;
	}
	*stop = q;
	if (q == p)
		return 0;
	QSL_CursorInit(&g->raw_c, p, q);
	QSL_transaction *arr[2] = {&g->raw_t, nullptr};
	return g->func(g->qsl, arr, g->priv);
}

#define NO_QXID	0xffffffffu	// never a record's (30 bits)

// Records of one transaction that follow each other form a run: the first
// goes through feed_one, the others only extend its span as long as they
// cannot reach a limit (the group's size, the bytes kept), which the room
// says. Records that are dropped run too.
int
scan_grouped(QSL_group *g, const uint32_t *p, const uint32_t *end,
    const uint32_t **stop, const char **why)
{
	const uint32_t *from = nullptr;	// where the run's uncounted part starts
	const uint32_t *upto = nullptr;	// how far it may go without a look
	uint32_t run_id = NO_QXID, id;
	gtx *run = nullptr, *e;
	size_t n, room, w;
	uint64_t seen;
	int rc = 0;

	for (;;) {
		n = rec_words(p, end, why);
		if (n == 0)
			break;
		PREFETCH(p);
		id = QSL_ID(p);
		if (id == run_id && !is_structure(QSL_TAG(p)) && p + n <= upto) {
			p += n;
			continue;
		}
		if (run != nullptr && (w = (size_t)(p - from)) != 0) {
			run->sp[run->n_sp - 1].end = p;
			run->words += w;
			run->root->g_words += w;
			g->held += QSL_WORD_BYTES * w;
		}
		run = nullptr;
		run_id = NO_QXID;
		seen = g->n_delivered;
		rc = feed_one(g, p, n, &e);
		if (rc == 0)
			rc = enforce(g);
		p += n;
		if (rc != 0)
			break;
		// A delivery may have released e: the next record looks again.
		if (g->n_delivered != seen)
			continue;
		run_id = id;
		run = e;
		from = p;
		upto = end;
		if (e != nullptr) {
			QAS_assert(e->sp[e->n_sp - 1].end == p);
			QAS_assert(g->held <= QSL_KEPT_BYTES_MAX);
			room = std::min<size_t>(QSL_GROUP_WORDS_MAX - e->root->g_words,
			    (QSL_KEPT_BYTES_MAX - g->held) / QSL_WORD_BYTES);
			if (room < (size_t)(end - p))
				upto = p + room;
		}
	}
	if (run != nullptr && (w = (size_t)(p - from)) != 0) {
		run->sp[run->n_sp - 1].end = p;
		run->words += w;
		run->root->g_words += w;
		g->held += QSL_WORD_BYTES * w;
	}
	*stop = p;
	return rc;
}

}  // namespace

struct QSL_group *
QSL_GroupNew(int grouping, unsigned limit, QSL_dispatch_f *func, void *priv,
    struct QSL *qsl)
{
	QSL_group *g;

	QAS_assert(grouping == QSL_g_raw || grouping == QSL_g_qxid ||
	    grouping == QSL_g_request);
	AN(func);
	AN(limit);
	g = new QSL_group();
	g->tops.init();
	g->hidden.init();
	g->magic = QSL_GROUP_MAGIC;
	g->grouping = grouping;
	g->limit = limit;
	g->func = func;
	g->priv = priv;
	g->qsl = qsl;
	g->slot.assign(256, {0, nullptr});
	g->mask = g->slot.size() - 1;
	g->raw_t.level = 1;
	g->raw_t.type = QSL_t_raw;
	g->raw_t.c = &g->raw_c;
	return g;
}

void
QSL_GroupDelete(struct QSL_group **gp)
{
	QSL_group *g;
	gtx *e;

	AN(gp);
	g = *gp;
	*gp = nullptr;
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	for (const struct slot &x : g->slot) {
		if (x.e == nullptr)
			continue;
		free(x.e->rec);
		memset(x.e, 0, sizeof *x.e);
		free(x.e);
	}
	while ((e = g->pool) != nullptr) {
		g->pool = e->sib.next;
		free(e->rec);
		memset(e, 0, sizeof *e);
		free(e);
	}
	g->magic = 0;
	delete g;
}

int
QSL_GroupScan(struct QSL_group *g, const uint32_t *p, const uint32_t *end,
    const uint32_t **stop, const char **why)
{
	int rc;

	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	AN(stop);
	AN(why);
	QAS_assert(p <= end);
	*why = nullptr;
	if (g->grouping == QSL_g_raw)
		return scan_raw(g, p, end, stop, why);
	rc = scan_grouped(g, p, end, stop, why);
	// The caller's data goes away: what is kept is copied now.
	while (!g->spanned.empty())
		spill(g, g->spanned.back());
	return rc;
}

int
QSL_GroupFeed(struct QSL_group *g, const uint32_t *p, const uint32_t *end)
{
	const uint32_t *stop;
	const char *why;
	int rc;

	rc = QSL_GroupScan(g, p, end, &stop, &why);
	if (rc == 0) {
		QAS_assert(why == nullptr);
		QAS_assert(stop == end);
	}
	return rc;
}

int
QSL_GroupFlush(struct QSL_group *g)
{
	int rc = 0;

	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	AZ(g->spanned.size());
	while (rc == 0 && !g->tops.empty())
		rc = deliver(g, g->tops.first, QSL_OVERFLOW_END);
	while (rc == 0 && !g->hidden.empty())
		rc = deliver(g, g->hidden.first, nullptr);
	return rc;
}

void
QSL_GroupSetPos(struct QSL_group *g, const uint32_t *base, uint64_t pos)
{
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	AN(base);
	g->pos_base = base;
	g->pos_at = pos;
}

int
QSL_GroupOldest(const struct QSL_group *g, uint64_t *pos)
{
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	AN(pos);
	// Tops stand in the order they began, so in the order of their
	// positions.
	if (g->tops.empty())
		return 0;
	*pos = g->tops.first->g_pos;
	return 1;
}

unsigned
QSL_GroupPending(const struct QSL_group *g)
{
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	return (unsigned)g->n_kept;
}

size_t
QSL_GroupHeld(const struct QSL_group *g)
{
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	return g->held;
}
