// Test support: transaction groups from transcript lines, a captured logger,
// and an agent state with a small hand-built cluster map.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qslog.h"
#include "quarryapi/qsl.h"
#include "zel.h"
#include "zel_rec.h"
#include "zel_peer.h"
#include "zel_queue.h"
#include "zel_req.h"


namespace zt {

// One group of transactions. Lines are "<qxid> <Tag> <payload>" with the
// transcript escapes; "<qxid> Begin <type> <parent> <reason>" opens a
// transaction (level: 1 when its parent is not in the group, else one
// below the parent). Records of a qxid without Begin open a top-level
// client transaction. Each transaction's records sit in a block of their
// own, sized exactly, so a read past the last record is caught by ASan.
class Group {
public:
	Group() = default;
	explicit Group(std::string_view transcript) { lines(transcript); }

	Group &
	lines(std::string_view transcript)
	{
		std::istringstream in{std::string(transcript)};
		std::string line;

		while (std::getline(in, line)) {
			std::vector<uint32_t> w;
			const char *err;

			if (!QSL_ParseLine(line, w, &err)) {
				EXPECT_EQ(err, nullptr) << line;
				continue;
			}
			add_words(w);
		}
		return *this;
	}

	// One record with raw payload bytes.
	Group &
	add(uint32_t qxid, unsigned tag, std::string_view payload)
	{
		std::vector<uint32_t> w;

		EXPECT_TRUE(QSL_Encode(w, tag, qxid, payload));
		add_words(w);
		return *this;
	}

	QSL_transaction &
	tx(uint32_t qxid)
	{
		Tx *t = find(qxid);

		EXPECT_NE(t, nullptr) << qxid;
		return t->t;
	}

	// The null-terminated array handed to the dispatch callback; the
	// cursors start over at every call.
	QSL_transaction *const *
	pt()
	{
		ptrs.clear();
		for (auto &t : txs) {
			t->mem.reset(new uint32_t[t->words.size()]);
			std::copy(t->words.begin(), t->words.end(), t->mem.get());
			QSL_CursorInit(&t->cur, t->mem.get(),
			    t->mem.get() + t->words.size());
			t->t.c = &t->cur;
			ptrs.push_back(&t->t);
		}
		ptrs.push_back(nullptr);
		return ptrs.data();
	}

	size_t size() const { return txs.size(); }

private:
	struct Tx {
		std::vector<uint32_t> words;
		std::unique_ptr<uint32_t[]> mem;
		QSL_cursor cur{};
		QSL_transaction t{};
	};
	std::vector<std::unique_ptr<Tx>> txs;
	std::vector<QSL_transaction *> ptrs;

	Tx *
	find(uint32_t qxid)
	{
		for (auto &t : txs)
			if (t->t.qxid == qxid)
				return t.get();
		return nullptr;
	}

	void
	add_words(const std::vector<uint32_t> &w)
	{
		uint32_t qxid = QSL_ID(w.data());
		Tx *t = find(qxid);

		if (QSL_TAG(w.data()) == SLT_Begin && t == nullptr)
			t = open(qxid, zel_rec_text(w.data()));
		if (t == nullptr)
			t = open(qxid, "req 0 rxreq");
		t->words.insert(t->words.end(), w.begin(), w.end());
	}

	Tx *
	open(uint32_t qxid, std::string_view begin)
	{
		std::istringstream in{std::string(begin)};
		std::string type, reason;
		uint32_t parent = 0;
		auto t = std::make_unique<Tx>();
		Tx *p;

		in >> type >> parent >> reason;
		EXPECT_GE(QSL_TypeByName(type), 0) << begin;
		EXPECT_GE(QSL_ReasonByName(reason), 0) << begin;
		t->t.qxid = qxid;
		t->t.qxid_parent = parent;
		t->t.type = (QSL_transaction_e)QSL_TypeByName(type);
		t->t.reason = (QSL_reason_e)QSL_ReasonByName(reason);
		p = find(parent);
		t->t.level = p != nullptr ? p->t.level + 1 : 1;
		txs.push_back(std::move(t));
		return txs.back().get();
	}
};

// Messages printed through a logger whose printers are replaced.
struct Capture {
	static std::string &
	text(int level)
	{
		static std::string s[3];
		return s[level];
	}

	static int
	put(int level, const char *fmt, va_list ap)
	{
		char buf[8192];
		int n = vsnprintf(buf, sizeof buf, fmt, ap);

		text(level) += buf;
		return n;
	}
	static int err(const char *fmt, va_list ap) { return put(0, fmt, ap); }
	static int info(const char *fmt, va_list ap) { return put(1, fmt, ap); }
	static int debug(const char *fmt, va_list ap) { return put(2, fmt, ap); }

	static void
	clear()
	{
		for (int i = 0; i < 3; i++)
			text(i).clear();
	}
	static const std::string &errors() { return text(0); }
	static const std::string &debugs() { return text(2); }
};

// Lines of a text, without their line feeds.
inline std::vector<std::string>
split_lines(const std::string &s)
{
	std::vector<std::string> out;
	std::istringstream in(s);
	std::string line;

	while (std::getline(in, line))
		out.push_back(line);
	return out;
}

inline std::vector<std::string>
slist(const curl_slist *l)
{
	std::vector<std::string> out;

	for (; l != nullptr; l = l->next)
		out.push_back(l->data);
	return out;
}

inline std::vector<std::string>
names(const cluster_s &l)
{
	std::vector<std::string> out;

	for (const zel_cluster *cl : l)
		out.push_back(cl->name);
	return out;
}

// Agent state and settings over a map written as "X: self P1 P2; Y: A B",
// clusters and nodes in the order written; "self" is the own node.
struct Agent {
	zel_opts opts{};
	struct zel z{};

	explicit Agent(std::string_view map, unsigned nthreads = 10)
	{
		opts.magic = ZEL_OPTS_MAGIC;
		zel_opts_defaults(&opts);
		opts.nthreads = nthreads;
		build_map(map);

		z.magic = ZEL_MAGIC;
		z.opts = &opts;
		PTOK(pthread_mutex_init(&z.mtx, nullptr));
		PTOK(pthread_cond_init(&z.cond, nullptr));
		z.log = qslog_init(nullptr, QSLOG_FOREGROUND, 2);
		z.log->err = Capture::err;
		z.log->info = Capture::info;
		z.log->debug = Capture::debug;
		Capture::clear();
	}

	~Agent()
	{
		zel_free_cluster_list(&opts.clusters);
		zel_free_node(opts.self);
		qslog_free(&z.log);
		PTOK(pthread_cond_destroy(&z.cond));
		PTOK(pthread_mutex_destroy(&z.mtx));
	}

	zel_node *
	node(std::string_view name)
	{
		if (name == "self")
			return opts.self;
		for (zel_cluster *cl : opts.clusters)
			for (zel_node *nd : cl->nodes)
				if (name == nd->name)
					return nd;
		ADD_FAILURE() << "no node " << name;
		return nullptr;
	}

	std::vector<std::string>
	order(std::string_view cluster)
	{
		for (zel_cluster *cl : opts.clusters) {
			if (cluster != cl->name)
				continue;
			std::vector<std::string> out;
			for (zel_node *nd : cl->nodes)
				out.push_back(nd->name);
			return out;
		}
		return {};
	}

	// Names of the requests queued on a node, oldest first, by their url.
	std::vector<std::string>
	queue(std::string_view name)
	{
		zel_node *nd = node(name);
		std::vector<std::string> out;

		for (zel_req_hdl *h : nd->peer->reqs)
			out.insert(out.begin(), h->req->url);
		EXPECT_EQ(out.size(), nd->peer->n_backlog) << name;
		return out;
	}

	// A request built from the log, as the dispatch callback does.
	zel_req *
	request(const std::string &url, const std::string &done = "")
	{
		Group g;
		const char *err = nullptr;
		zel_req *req;

		g.add(7, SLT_ReqStart, "192.0.2.1 4711");
		g.add(7, SLT_ReqMethod, "GET");
		g.add(7, SLT_ReqURL, url);
		if (!done.empty())
			g.add(7, SLT_ReqHeader, "zel-done: " + done);
		g.add(7, SLT_QCL_return, "deliver");
		req = zel_req_build(&opts, g.pt()[0], &err);
		EXPECT_NE(req, nullptr) << err;
		return req;
	}

private:
	void
	build_map(std::string_view map)
	{
		std::vector<std::pair<std::string, std::vector<std::string>>> cls;
		std::istringstream in{std::string(map)};
		std::string word;

		while (in >> word) {
			if (word.back() == ';')
				word.pop_back();
			if (word.empty())
				continue;
			if (word.back() == ':') {
				word.pop_back();
				cls.push_back({word, {}});
			} else {
				cls.back().second.push_back(word);
			}
		}
		// Both lists are built by insertion at the head.
		for (auto c = cls.rbegin(); c != cls.rend(); ++c) {
			zel_cluster *cl = zel_cluster_new(c->first.c_str());
			for (auto n = c->second.rbegin(); n != c->second.rend();
			    ++n)
				zel_node_new(n->c_str(), cl, 0,
				    strdup("127.0.0.1"), strdup("80"));
			opts.clusters.insert_head(cl);
		}
		// The own node out, the round-robin position and the task
		// limit, as at start-up.
		EXPECT_EQ(zel_find_self(&opts, "self"), 1) << map;
		EXPECT_NE(opts.self, nullptr) << map;
	}
};

}  // namespace zt
