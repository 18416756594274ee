// Grouping of records into transactions and request groups.
//
// Each transaction keeps its records contiguously in one buffer of its own
// that grows by doubling; transaction records are pooled with their buffers,
// so a steady log costs no allocation per record or per transaction.
#include "quarryapi/qsl_group.h"

#include "quarryapi/qas.h"

#include <charconv>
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

struct gtx {
	unsigned magic;
#define GTX_MAGIC	0x5a1c0e37u
	struct QSL_transaction t;
	struct QSL_cursor cur;
	uint32_t *rec;
	size_t len, cap;	// words
	unsigned flags;
	gtx *parent, *root;
	// Children that began, in the order they began; children announced
	// and not begun yet.
	gtx *c_first, *c_last, *p_first, *p_last;
	gtx *s_next, *s_prev;	// link in the parent's c_ or p_ list
	gtx *a_next, *a_prev;	// age list, top transactions only
	// Top transaction only: the group's open transactions, size and words.
	unsigned g_open, g_n;
	size_t g_words;
};

#define POOL_MAX	4096u
#define POOL_WORDS_MAX	(16u * 1024u)	// a bigger buffer is not kept

template <gtx *gtx::*N, gtx *gtx::*P>
void
l_append(gtx *&first, gtx *&last, gtx *e)
{
	e->*N = nullptr;
	e->*P = last;
	if (last != nullptr)
		last->*N = e;
	else
		first = e;
	last = e;
}

template <gtx *gtx::*N, gtx *gtx::*P>
void
l_remove(gtx *&first, gtx *&last, gtx *e)
{
	if (e->*P != nullptr)
		(e->*P)->*N = e->*N;
	else
		first = e->*N;
	if (e->*N != nullptr)
		(e->*N)->*P = e->*P;
	else
		last = e->*P;
	e->*N = nullptr;
	e->*P = nullptr;
}

#define s_append	l_append<&gtx::s_next, &gtx::s_prev>
#define s_remove	l_remove<&gtx::s_next, &gtx::s_prev>
#define a_append	l_append<&gtx::a_next, &gtx::a_prev>
#define a_remove	l_remove<&gtx::a_next, &gtx::a_prev>

bool
parse_u32(std::string_view s, uint32_t *v)
{
	if (s.empty())
		return false;
	auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
	return ec == std::errc() && p == s.data() + s.size();
}

// "<type> <qxid> <reason>", the payload of Begin and Link.
bool
parse_tx_ref(const uint32_t *p, int *type, uint32_t *id, int *reason)
{
	std::string_view s(QSL_CDATA(p), QSL_LEN(p) - 1);
	size_t a, b;

	a = s.find(' ');
	if (a == std::string_view::npos)
		return false;
	b = s.find(' ', a + 1);
	if (b == std::string_view::npos)
		return false;
	*type = QSL_TypeByName(s.substr(0, a));
	*reason = QSL_ReasonByName(s.substr(b + 1));
	if (*type < 0 || *reason < 0)
		return false;
	return parse_u32(s.substr(a + 1, b - a - 1), id) && *id <= 0x3fffffffu;
}

bool
is_hidden_type(int type)
{
	return type == QSL_t_sess || type == QSL_t_raw;
}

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
	std::vector<gtx *> slot;
	size_t mask;
	size_t n_kept;
	gtx *last;		// the last one looked up

	gtx *a_first, *a_last;	// top transactions, oldest first
	// Sessions and raw transactions, oldest first: held apart (and bounded
	// by the limit of their own) so that a long session is not pushed out
	// by the requests it carries.
	gtx *h_first, *h_last;
	size_t n_hidden;
	gtx *pool;
	unsigned n_pool;
	size_t words_kept;	// record words of all groups kept
	std::vector<QSL_transaction *> arr;
	std::vector<gtx *> stack, drop;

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
	for (i = home(g, q); g->slot[i] != nullptr; i = (i + 1) & g->mask) {
		if (g->slot[i]->t.qxid == q) {
			g->last = g->slot[i];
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
		std::vector<gtx *> old(g->slot.size() * 2, nullptr);
		old.swap(g->slot);
		g->mask = g->slot.size() - 1;
		for (gtx *x : old) {
			if (x == nullptr)
				continue;
			for (i = home(g, x->t.qxid); g->slot[i] != nullptr; i = (i + 1) & g->mask)
				continue;
			g->slot[i] = x;
		}
	}
	for (i = home(g, e->t.qxid); g->slot[i] != nullptr; i = (i + 1) & g->mask)
		QAS_assert(g->slot[i]->t.qxid != e->t.qxid);
	g->slot[i] = e;
	g->n_kept++;
}

void
erase(QSL_group *g, gtx *e)
{
	size_t i, j, k;

	for (i = home(g, e->t.qxid); g->slot[i] != e; i = (i + 1) & g->mask)
		AN(g->slot[i]);
	// Backward shift: move later entries of the run into the hole when
	// their home slot does not lie between the hole and themselves.
	for (j = i;;) {
		j = (j + 1) & g->mask;
		if (g->slot[j] == nullptr)
			break;
		k = home(g, g->slot[j]->t.qxid);
		if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
			g->slot[i] = g->slot[j];
			i = j;
		}
	}
	g->slot[i] = nullptr;
	AN(g->n_kept);
	g->n_kept--;
	if (g->last == e)
		g->last = nullptr;
}

gtx *
tx_get(QSL_group *g)
{
	gtx *e = g->pool;
	uint32_t *rec = nullptr;
	size_t cap = 0;

	if (e != nullptr) {
		g->pool = e->s_next;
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
	return e;
}

void
tx_put(QSL_group *g, gtx *e)
{
	uint32_t *rec;
	size_t cap;

	CHECK_OBJ_NOTNULL(e, GTX_MAGIC);
	if (e->cap > POOL_WORDS_MAX || g->n_pool >= POOL_MAX) {
		free(e->rec);
		e->rec = nullptr;
		e->cap = 0;
	}
	if (g->n_pool >= POOL_MAX) {
		memset(e, 0, sizeof *e);
		free(e);
		return;
	}
	rec = e->rec;
	cap = e->cap;
	memset(e, 0, sizeof *e);
	e->rec = rec;
	e->cap = cap;
	e->s_next = g->pool;
	g->pool = e;
	g->n_pool++;
}

void
rec_append(QSL_group *g, gtx *e, const uint32_t *p, size_t n)
{
	size_t cap;

	if (e->len + n > e->cap) {
		cap = e->cap ? e->cap : 64;
		while (cap < e->len + n)
			cap *= 2;
		e->rec = static_cast<uint32_t *>(realloc(e->rec, cap * sizeof *e->rec));
		AN(e->rec);
		e->cap = cap;
	}
	memcpy(e->rec + e->len, p, n * sizeof *p);
	e->len += n;
	e->root->g_words += n;
	g->words_kept += n;
}

void
add_overflow(QSL_group *g, gtx *root, const char *text)
{
	size_t len = strlen(text) + 1;
	uint32_t w[2 + QSL_WORDS(128)] = {};

	QAS_assert(len <= 128);
	w[0] = (uint32_t)SLT_Overflow << 24 | (uint32_t)len;
	w[1] = root->t.qxid;
	memcpy(&w[2], text, len);
	rec_append(g, root, w, 2 + QSL_WORDS(len));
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
	a_append(g->a_first, g->a_last, e);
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
		s_append(parent->p_first, parent->p_last, e);
	} else {
		s_append(parent->c_first, parent->c_last, e);
	}
	insert(g, e);
	return e;
}

// Hands the group to the dispatch function and releases it.
int
deliver(QSL_group *g, gtx *root, const char *overflow)
{
	gtx *x, *c;
	int rc = 0;

	CHECK_OBJ_NOTNULL(root, GTX_MAGIC);
	QAS_assert(root->root == root);
	if (root->flags & f_ignored) {
		a_remove(g->h_first, g->h_last, root);
		AN(g->n_hidden);
		g->n_hidden--;
	} else {
		a_remove(g->a_first, g->a_last, root);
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
		x->t.c = &x->cur;
		g->arr.push_back(&x->t);
		for (c = x->p_first; c != nullptr; c = c->s_next)
			g->drop.push_back(c);
		for (c = x->c_last; c != nullptr; c = c->s_prev)
			g->stack.push_back(c);
	}
	QAS_assert(g->drop.size() == root->g_n);
	QAS_assert(g->words_kept >= root->g_words);
	g->words_kept -= root->g_words;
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
	else
		e = new_top(g, qxid);
	e->t.qxid_parent = parent_id;
	e->t.type = (enum QSL_transaction_e)type;
	e->t.reason = (enum QSL_reason_e)reason;
	if (begin)
		e->flags |= f_saw_begin;
	if (is_hidden_type(type) && g->grouping != QSL_g_qxid) {
		QAS_assert(e->root == e);
		e->flags |= f_ignored;
		a_remove(g->a_first, g->a_last, e);
		a_append(g->h_first, g->h_last, e);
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

	s_remove(e->parent->p_first, e->parent->p_last, e);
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
	s_remove(e->parent->p_first, e->parent->p_last, e);
	s_append(e->parent->c_first, e->parent->c_last, e);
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

int
feed_one(QSL_group *g, const uint32_t *p, size_t n)
{
	uint32_t qxid = QSL_ID(p);
	unsigned tag = QSL_TAG(p);
	int type, reason, rc = 0;
	uint32_t parent_id;
	gtx *e, *root;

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
	g->magic = QSL_GROUP_MAGIC;
	g->grouping = grouping;
	g->limit = limit;
	g->func = func;
	g->priv = priv;
	g->qsl = qsl;
	g->slot.assign(256, nullptr);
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
	for (gtx *x : g->slot) {
		if (x == nullptr)
			continue;
		free(x->rec);
		memset(x, 0, sizeof *x);
		free(x);
	}
	while ((e = g->pool) != nullptr) {
		g->pool = e->s_next;
		free(e->rec);
		memset(e, 0, sizeof *e);
		free(e);
	}
	g->magic = 0;
	delete g;
}

int
QSL_GroupFeed(struct QSL_group *g, const uint32_t *p, const uint32_t *end)
{
	size_t n;
	int rc;

	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	if (g->grouping == QSL_g_raw) {
		if (p == end)
			return 0;
		for (const uint32_t *q = p; q < end; q += n)
			QAS_assert(QSL_Check(q, end, &n) == nullptr);
		QSL_CursorInit(&g->raw_c, p, end);
		QSL_transaction *arr[2] = {&g->raw_t, nullptr};
		return g->func(g->qsl, arr, g->priv);
	}
	while (p < end) {
		QAS_assert(QSL_Check(p, end, &n) == nullptr);
		rc = feed_one(g, p, n);
		p += n;
		while (rc == 0 && g->n_kept - g->n_hidden > g->limit)
			rc = deliver(g, g->a_first, QSL_OVERFLOW_LIMIT);
		while (rc == 0 && g->words_kept > QSL_KEPT_WORDS_MAX)
			rc = deliver(g, g->a_first, QSL_OVERFLOW_SIZE);
		while (rc == 0 && g->n_hidden > g->limit)
			rc = deliver(g, g->h_first, nullptr);
		if (rc != 0)
			return rc;
	}
	return 0;
}

int
QSL_GroupFlush(struct QSL_group *g)
{
	int rc = 0;

	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	while (rc == 0 && g->a_first != nullptr)
		rc = deliver(g, g->a_first, QSL_OVERFLOW_END);
	while (rc == 0 && g->h_first != nullptr)
		rc = deliver(g, g->h_first, nullptr);
	return rc;
}

unsigned
QSL_GroupPending(const struct QSL_group *g)
{
	CHECK_OBJ_NOTNULL(g, QSL_GROUP_MAGIC);
	return (unsigned)g->n_kept;
}
