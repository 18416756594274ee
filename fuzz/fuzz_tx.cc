/*
 * Turns transcript lines into a group of linked transactions. One pass gathers the records of each
 * qxid, a second finds parents, sets levels and fills the array. Cursors are set last because they
 * point into the word vectors, which must not grow afterwards.
 */
#include "fuzz_tx.h"

#include <charconv>
#include <string_view>

static fuzz_tx *
find(fuzz_group &g, uint32_t qxid, size_t before)
{
	// The bound keeps the linking pass to earlier entries, whose levels are already set, and rules
	// out a transaction being its own parent.
	for (size_t i = 0; i < before && i < g.txs.size(); i++)
		if (g.txs[i]->tx.qxid == qxid)
			return g.txs[i].get();
	return nullptr;
}

static void
begin(fuzz_tx &t, std::string_view p)
{
	std::string_view f[3];
	uint32_t parent = 0;
	int type, reason;

	for (auto &s : f) {
		size_t sp = p.find(' ');
		s = p.substr(0, sp);
		p = sp == std::string_view::npos ? std::string_view() : p.substr(sp + 1);
	}
	type = QSL_TypeByName(f[0]);
	reason = QSL_ReasonByName(f[2]);
	// Text without a leading number leaves the parent at 0.
	std::from_chars(f[1].data(), f[1].data() + f[1].size(), parent);
	t.tx.type = type < 0 ? QSL_t_unknown : (QSL_transaction_e)type;
	t.tx.reason = reason < 0 ? QSL_r_unknown : (QSL_reason_e)reason;
	t.tx.qxid_parent = parent;
	t.begun = true;
}

void
fuzz_group::parse(fuzz_input &in)
{
	while (!in.empty()) {
		std::vector<uint32_t> rec;
		const char *err;
		std::string_view line = in.line();

		if (!QSL_ParseLine(line, rec, &err))
			continue;
		uint32_t qxid = QSL_ID(rec.data());
		fuzz_tx *t = find(*this, qxid, txs.size());
		if (t == nullptr) {
			txs.push_back(std::make_unique<fuzz_tx>());
			t = txs.back().get();
			t->tx = {};
			t->tx.qxid = qxid;
			t->tx.type = QSL_t_req;
			t->begun = false;
		}
		if (QSL_TAG(rec.data()) == SLT_Begin && !t->begun)
			begin(*t, std::string_view(QSL_CDATA(rec.data()), QSL_LEN(rec.data()) - 1));
		t->words.insert(t->words.end(), rec.begin(), rec.end());
	}
	// With qxid 1 first and qxid 2 naming 1 as its parent, the levels come out as 1 and 2.
	for (size_t i = 0; i < txs.size(); i++) {
		fuzz_tx *t = txs[i].get(), *p = find(*this, t->tx.qxid_parent, i);
		t->tx.level = p != nullptr ? p->tx.level + 1 : 1;
		t->tx.c = &t->cursor;
		array.push_back(&t->tx);
	}
	array.push_back(nullptr);
	rewind();
}

void
fuzz_group::rewind()
{
	for (auto &t : txs)
		QSL_CursorInit(&t->cursor, t->words.data(), t->words.data() + t->words.size());
}
