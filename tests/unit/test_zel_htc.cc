// The outgoing header list, the debug dump and one exchange with a real
// HTTP server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "zel.h"
#include "zel_htc.h"
#include "zel_req.h"

namespace {

// Log capture: the printers run under the logger's own mutex.
std::vector<std::string> g_err, g_info;

int
cap(std::vector<std::string> &to, const char *fmt, va_list ap)
{
	char buf[8192];
	int n = vsnprintf(buf, sizeof buf, fmt, ap);

	to.emplace_back(buf);
	return n;
}

int
cap_err(const char *fmt, va_list ap)
{
	return cap(g_err, fmt, ap);
}

int
cap_info(const char *fmt, va_list ap)
{
	return cap(g_info, fmt, ap);
}

zel_cluster *
bare_cluster(const char *name)
{
	auto *cl = static_cast<zel_cluster *>(calloc(1, sizeof(zel_cluster)));
	cl->magic = ZEL_CLUSTER_MAGIC;
	cl->name = strdup(name);
	cl->nodes.init();
	return cl;
}

void
free_bare(cluster_s *l)
{
	while (!l->empty()) {
		zel_cluster *cl = l->first;
		l->remove(cl);
		free(cl->name);
		free(cl);
	}
}

// A node record built by hand, as the loader would build it, with a peer
// as the engine attaches one (without its lock).
struct Node {
	zel_node nd{};
	zel_peer p{};

	Node(const char *name, const char *cluster, const char *addr,
	    const char *port, bool https)
	{
		nd.magic = ZEL_NODE_MAGIC;
		nd.refcnt = 1;
		nd.https = https;
		nd.cluster = strdup(cluster);
		nd.name = strdup(name);
		nd.addr = strdup(addr);
		nd.port = strdup(port);
		p.magic = ZEL_PEER_MAGIC;
		p.csh = curl_share_init();
		curl_share_setopt(p.csh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
		curl_share_setopt(p.csh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
		curl_share_setopt(p.csh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
		p.reqs.init();
		nd.peer = &p;
	}
	~Node()
	{
		if (p.csh != nullptr)
			curl_share_cleanup(p.csh);
		free(nd.cluster);
		free(nd.name);
		free(nd.addr);
		free(nd.port);
	}
};

struct Req {
	zel_req r{};

	Req(const char *url, const char *method, const char *host,
	    std::vector<const char *> hdrs)
	{
		r.magic = ZEL_REQ_MAGIC;
		r.refcnt = 1;
		r.url = url ? strdup(url) : nullptr;
		r.method = method ? strdup(method) : nullptr;
		r.host = host ? strdup(host) : nullptr;
		r.client_ip = strdup("192.0.2.7");
		for (const char *h : hdrs)
			r.hdrs = curl_slist_append(r.hdrs, h);
		r.seen_clusters.init();
		r.todo_clusters.init();
		r.head_method = 1;
	}
	~Req()
	{
		free(r.url);
		free(r.method);
		free(r.host);
		free(r.client_ip);
		curl_slist_free_all(r.hdrs);
		if (r.body)
			QSB_delete(r.body);
		free_bare(&r.seen_clusters);
		free_bare(&r.todo_clusters);
	}
	void body(const std::string &b)
	{
		r.body = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
		QSB_bcat(r.body, b.data(), static_cast<ssize_t>(b.size()));
		QSB_finish(r.body);
		r.head_method = 0;
	}
	// Names in map order; the todo list holds them reversed.
	void todo(std::vector<const char *> map_order)
	{
		for (const char *n : map_order)
			r.todo_clusters.insert_head(bare_cluster(n));
	}
	void seen(std::vector<const char *> names)
	{
		for (const char *n : names)
			r.seen_clusters.insert_head(bare_cluster(n));
	}
};

class Htc : public ::testing::Test {
protected:
	zel_opts opts{};
	struct zel z{};
	qslog log{};

	void SetUp() override
	{
		opts.magic = ZEL_OPTS_MAGIC;
		opts.nthreads = 10;
		opts.backlog_max = 1000;
		opts.url_maxlen = 4096;
		opts.req_timeout = 20000;
		opts.connect_timeout = 3500;
		opts.head_method = 1;
		opts.clusters.init();
		log.magic = QSLOG_MAGIC;
		log.err = cap_err;
		log.info = cap_info;
		log.debug = cap_info;
		log.level = 2;
		pthread_mutex_init(&log.mtx, nullptr);
		z.magic = ZEL_MAGIC;
		z.opts = &opts;
		z.log = &log;
		pthread_mutex_init(&z.mtx, nullptr);
		pthread_cond_init(&z.cond, nullptr);
		g_err.clear();
		g_info.clear();
	}
};

std::vector<std::string>
to_vector(const curl_slist *l)
{
	std::vector<std::string> v;

	for (; l != nullptr; l = l->next)
		v.emplace_back(l->data);
	return v;
}

curl_slist *
hdr_list(std::vector<const char *> v)
{
	curl_slist *l = nullptr;

	for (const char *s : v)
		l = curl_slist_append(l, s);
	return l;
}

// The headers htc_hdrs adds to the client's for one peer: version,
// connection, origin, the done list (the target's todo entry starred, a
// seen cluster of the target's name never) and the token.
TEST_F(Htc, HeadersTable)
{
	struct peer {
		const char *name, *cluster, *addr, *port;
		bool https;
	};
	const struct {
		const char *what;
		peer from, to;
		const char *host;
		std::vector<const char *> hdrs, todo, seen;
		const char *token;
		std::vector<std::string> want;
		bool only_last;		// want is the last header alone
	} cases[] = {
	    {"own cluster, http", {"X1", "X", "127.0.0.5", "8080", false},
	     {"X2", "X", "127.0.0.6", "80", false}, "example.com",
	     {"accept:", "Host: example.com", "X-Empty;", "zel-xid: 12"},
	     {"X", "Y"}, {}, nullptr,
	     {"accept:", "Host: example.com", "X-Empty;", "zel-xid: 12",
		 "zel-version: 3.0", "connection:", "connection: keep-alive",
		 "zel-origin: http://127.0.0.5:8080 X1 X", "zel-done: Y, X"},
	     false},
	    {"foreign cluster, https, seen clusters, token",
	     {"X1", "X", "[::1]", "443", true}, {"Y1", "Y", "127.0.0.6", "443", true},
	     "example.com", {"accept:"}, {"X", "Y", "Z"}, {"W", "V"}, "s3cret",
	     {"accept:", "zel-version: 3.0", "connection:", "connection: close",
		 "zel-origin: https://[::1]:443 X1 X",
		 "zel-done: Z, Y*, X, V, W", "zel-token: s3cret"},
	     false},
	    {"a seen cluster with the target's name is never starred",
	     {"X1", "X", "127.0.0.5", "80", false}, {"Z1", "Z", "127.0.0.6", "80", false},
	     nullptr, {}, {"X", "Z"}, {"Z"}, nullptr, {"zel-done: Z*, X, Z"}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Node from(c.from.name, c.from.cluster, c.from.addr, c.from.port,
		    c.from.https);
		Node to(c.to.name, c.to.cluster, c.to.addr, c.to.port, c.to.https);
		Req rq("/a", "GET", c.host, c.hdrs);
		rq.todo(c.todo);
		rq.seen(c.seen);
		opts.token = const_cast<char *>(c.token);

		curl_slist *h = htc_hdrs(&z, &rq.r, &to.nd, &from.nd);
		std::vector<std::string> got = to_vector(h);
		ASSERT_FALSE(got.empty());
		if (c.only_last)
			got.erase(got.begin(), got.end() - 1);
		EXPECT_EQ(got, c.want);
		htc_hdrs_free(h);
	}
	opts.token = nullptr;
}

TEST_F(Htc, DumpLeavesOutToken)
{
	Req rq("/p?q", "PURGE", "h", {});
	curl_slist *h = nullptr;
	for (const char *s : {"accept:", "zel-token: t0", "zel-version: 3.0",
	    "zel-token: t1"})
		h = curl_slist_append(h, s);

	char *d = zel_req_tostring(&rq.r, h);
	EXPECT_STREQ(d, "{\n"
	    "\t\"url\": \"/p?q\",\n"
	    "\t\"method\": \"PURGE\",\n"
	    "\t\"client_ip\": \"192.0.2.7\",\n"
	    "\t\"headers\": [\n"
	    "\t  \"accept:\",\n"
	    "\t  \"zel-version: 3.0\" \n"
	    "\t]\n"
	    "}\n");
	free(d);
	curl_slist_free_all(h);
}

TEST_F(Htc, DumpTokenAnywhere)
{
	// Wherever the token stands, the last printed entry gets the blank.
	struct {
		std::vector<const char *> in;
		const char *out;
	} cases[] = {
		{{"zel-token: t", "a:", "b:"}, "\t  \"a:\",\n\t  \"b:\" \n"},
		{{"a:", "zel-token: t", "b:"}, "\t  \"a:\",\n\t  \"b:\" \n"},
		{{"a:", "b:", "zel-token: t"}, "\t  \"a:\",\n\t  \"b:\" \n"},
		{{"a:", "zel-token: t", "zel-token: u"}, "\t  \"a:\" \n"},
		{{"zel-token: t"}, ""},
		{{"a:"}, "\t  \"a:\" \n"},
		{{"zel-tokens: x", "zel-token:"}, "\t  \"zel-tokens: x\" \n"},
	};
	Req rq("/", "GET", nullptr, {});
	for (const auto &t : cases) {
		curl_slist *h = hdr_list(t.in);
		char *d = zel_req_tostring(&rq.r, h);
		std::string want = std::string("{\n"
		    "\t\"url\": \"/\",\n"
		    "\t\"method\": \"GET\",\n"
		    "\t\"client_ip\": \"192.0.2.7\",\n"
		    "\t\"headers\": [\n") + t.out + "\t]\n}\n";
		EXPECT_EQ(d, want);
		free(d);
		curl_slist_free_all(h);
	}
}

TEST_F(Htc, DumpWithoutClientIp)
{
	// A transaction without a start record has no client address: the
	// dump shows it empty.
	Req rq("/n", "GET", nullptr, {});
	free(rq.r.client_ip);
	rq.r.client_ip = nullptr;
	curl_slist *h = hdr_list({"a:"});
	char *d = zel_req_tostring(&rq.r, h);
	EXPECT_STREQ(d, "{\n"
	    "\t\"url\": \"/n\",\n"
	    "\t\"method\": \"GET\",\n"
	    "\t\"client_ip\": \"\",\n"
	    "\t\"headers\": [\n"
	    "\t  \"a:\" \n"
	    "\t]\n"
	    "}\n");
	free(d);
	curl_slist_free_all(h);
}

TEST_F(Htc, DumpEmptyList)
{
	Req rq("/", "GET", nullptr, {});
	char *d = zel_req_tostring(&rq.r, nullptr);
	EXPECT_NE(strstr(d, "\t\"headers\": [\n\t]\n}\n"), nullptr) << d;
	free(d);
}

// A loopback HTTP server that records each request as it arrived and
// answers with a chosen status; `mute` accepts and never answers.
class Server {
public:
	explicit Server(int status, bool mute = false) : status_(status), mute_(mute)
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
		EXPECT_EQ(listen(fd_, 16), 0);
		socklen_t len = sizeof sa;
		getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
		port_ = std::to_string(ntohs(sa.sin_port));
		th_ = std::thread([this] { serve(); });
	}
	~Server()
	{
		stop_ = true;
		shutdown(fd_, SHUT_RDWR);
		close(fd_);
		th_.join();
	}
	const std::string &port() const { return port_; }
	std::vector<std::string> requests()
	{
		std::lock_guard<std::mutex> g(mtx_);
		return reqs_;
	}

private:
	void serve()
	{
		while (!stop_) {
			int c = accept(fd_, nullptr, nullptr);
			if (c < 0)
				return;
			one(c);
			close(c);
		}
	}
	// One request per connection, answered with "connection: close".
	void one(int c)
	{
		std::string in;
		char buf[4096];
		size_t hend, need = std::string::npos;

		for (;;) {
			hend = in.find("\r\n\r\n");
			if (hend != std::string::npos && need == std::string::npos) {
				need = hend + 4;
				std::string lc = in.substr(0, hend);
				for (char &ch : lc)
					ch = static_cast<char>(tolower(ch));
				size_t p = lc.find("\r\ncontent-length:");
				if (p != std::string::npos)
					need += std::stoul(lc.substr(p + 17));
			}
			if (need != std::string::npos && in.size() >= need)
				break;
			ssize_t n = read(c, buf, sizeof buf);
			if (n <= 0)
				return;
			in.append(buf, static_cast<size_t>(n));
		}
		{
			std::lock_guard<std::mutex> g(mtx_);
			reqs_.push_back(in);
		}
		if (mute_) {
			// Hold the connection until the client gives up.
			while (read(c, buf, sizeof buf) > 0)
				;
			return;
		}
		// An answer to HEAD carries the length but no body.
		std::string out = "HTTP/1.1 " + std::to_string(status_) +
		    " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
		if (in.rfind("HEAD ", 0) != 0)
			out += "ok";
		(void)!write(c, out.data(), out.size());
	}

	int fd_;
	int status_;
	bool mute_;
	std::string port_;
	std::atomic<bool> stop_{false};
	std::thread th_;
	std::mutex mtx_;
	std::vector<std::string> reqs_;
};

// An easy handle and the header list it sends, freed together.
struct Easy {
	CURL *c;
	curl_slist *h;

	explicit Easy(std::vector<const char *> hdrs)
	    : c(curl_easy_init()), h(hdr_list(std::move(hdrs))) {}
	~Easy()
	{
		curl_easy_cleanup(c);
		curl_slist_free_all(h);
	}
	Easy(const Easy &) = delete;
	Easy &operator=(const Easy &) = delete;
};

// One exchange through the engine's own steps, on a multi handle of its own.
void
perform(struct zel *z, Easy &ex, zel_req *req, zel_node *to)
{
	CURL *c = ex.c;
	htc_xfer x{};

	x.c = c;
	x.req = req;
	x.to = to;
	x.hdrs = ex.h;
	if (htc_xfer_setup(z, &x)) {
		CURLM *m = curl_multi_init();
		CURLcode res = CURLE_OK;
		bool done = false;

		ASSERT_NE(m, nullptr);
		ASSERT_EQ(curl_multi_add_handle(m, c), CURLM_OK);
		// Ends with the transfer, at the latest at its time-out.
		while (!done) {
			CURLMsg *msg;
			int running, left;

			ASSERT_EQ(curl_multi_perform(m, &running), CURLM_OK);
			while ((msg = curl_multi_info_read(m, &left)) != nullptr)
				if (msg->msg == CURLMSG_DONE) {
					res = msg->data.result;
					done = true;
				}
			if (!done) {
				ASSERT_EQ(curl_multi_poll(m, nullptr, 0, 1000,
				    nullptr), CURLM_OK);
			}
		}
		ASSERT_EQ(curl_multi_remove_handle(m, c), CURLM_OK);
		htc_xfer_judge(z, &x, res);
		curl_multi_cleanup(m);
	}
	htc_xfer_clear(&x);
}

TEST_F(Htc, PerformHeadAndHeaders)
{
	Server srv(200);
	Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Req rq("/a?b", "GET", "example.com", {});
	rq.r.resp_status = 200;
	Easy ex({"accept:", "Host: example.com", "X-E;", "connection:",
	    "connection: keep-alive"});

	perform(&z, ex, &rq.r, &to.nd);
	auto got = srv.requests();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], "HEAD /a?b HTTP/1.1\r\n"
	    "Host: example.com\r\n"
	    "X-E:\r\n"
	    "connection: keep-alive\r\n\r\n");
	EXPECT_EQ(z.n_req_failed, 0u);
	ASSERT_EQ(g_info.size(), 1u);
	EXPECT_EQ(g_info[0], "zel_htc: P1 /a?b: 200\n");
	EXPECT_TRUE(g_err.empty());
}

TEST_F(Htc, PerformMethodAndBody)
{
	Server srv(201);
	Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Req rq("/up", "POST", "example.com", {});
	rq.body(std::string("a\0b=c", 5));
	rq.r.resp_status = 201;
	Easy ex({"accept:", "Content-Type: text/plain"});

	perform(&z, ex, &rq.r, &to.nd);
	auto got = srv.requests();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("POST /up HTTP/1.1\r\n", 0), 0u) << got[0];
	EXPECT_NE(got[0].find("\r\nContent-Length: 5\r\n"), std::string::npos);
	EXPECT_EQ(got[0].substr(got[0].size() - 5), std::string("a\0b=c", 5));
	EXPECT_EQ(z.n_req_failed, 0u);
}

TEST_F(Htc, PerformStatusJudgement)
{
	struct {
		int answer;
		int64_t expected;
		bool fails;
		const char *msg;
	} cases[] = {
		{404, 200, true, "zel_htc: P1 /s: Got response 404, expected 200\n"},
		{404, 0, false, "zel_htc: P1 /s: 404\n"},
		{503, 503, false, "zel_htc: P1 /s: 503\n"},
	};
	for (const auto &t : cases) {
		Server srv(t.answer);
		Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
		Req rq("/s", "GET", nullptr, {});
		rq.r.resp_status = t.expected;
		Easy ex({"accept:"});

		z.n_req_failed = 0;
		g_info.clear();
		g_err.clear();
		perform(&z, ex, &rq.r, &to.nd);
		EXPECT_EQ(srv.requests().size(), 1u);
		EXPECT_EQ(z.n_req_failed, t.fails ? 1u : 0u) << t.answer;
		// A peer's first failure is said at the error level.
		const auto &said = t.fails ? g_err : g_info;
		ASSERT_EQ(said.size(), 1u);
		EXPECT_EQ(said[0], t.msg);
		EXPECT_EQ((t.fails ? g_info : g_err).size(), 0u);
	}
}

TEST_F(Htc, PerformClientHeadWithoutHeadMethod)
{
	// A client HEAD sent with its own method: the answer has no body to
	// wait for.
	Server srv(200);
	Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Req rq("/h", "HEAD", nullptr, {});
	rq.r.head_method = 0;
	rq.r.resp_status = 200;
	opts.req_timeout = 5000;
	Easy ex({"accept:", "zel-method: HEAD"});

	perform(&z, ex, &rq.r, &to.nd);
	auto got = srv.requests();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("HEAD /h HTTP/1.1\r\n", 0), 0u) << got[0];
	EXPECT_NE(got[0].find("\r\nzel-method: HEAD\r\n"), std::string::npos);
	EXPECT_EQ(z.n_req_failed, 0u);
	EXPECT_TRUE(g_err.empty()) << g_err[0];
	ASSERT_EQ(g_info.size(), 1u);
	EXPECT_EQ(g_info[0], "zel_htc: P1 /h: 200\n");
}

TEST_F(Htc, PerformUrlTooLongIsNotSent)
{
	// A cut URL is another object (cut in the path) or another address
	// (cut in the port): neither is sent.
	Server srv(200);
	Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Req rq("/abcdefghij", "GET", nullptr, {});
	std::string url = "http://127.0.0.1:" + srv.port() + "/abcdefghij";
	Easy ex({"accept:"});

	for (size_t maxlen : {url.size(), url.size() - 8, size_t{3}}) {
		opts.url_maxlen = static_cast<uint32_t>(maxlen);
		z.n_req_failed = 0;
		g_err.clear();
		to.p.health = {};	// each its first failure, said as an error
		perform(&z, ex, &rq.r, &to.nd);
		EXPECT_EQ(z.n_req_failed, 1u);
		ASSERT_EQ(g_err.size(), 1u);
		EXPECT_EQ(g_err[0], "zel_htc: Error (P1): " + url +
		    ": URL longer than url_maxlen\n");
	}
	opts.url_maxlen = static_cast<uint32_t>(url.size() + 1);
	perform(&z, ex, &rq.r, &to.nd);
	auto got = srv.requests();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].rfind("HEAD /abcdefghij HTTP/1.1\r\n", 0), 0u) << got[0];
}

TEST_F(Htc, PerformHttpsNodeWithoutHostStaysTls)
{
	// No host: TLS to the node's address all the same, never the token in
	// clear. A plain server sees a handshake, not a request.
	Server srv(200);
	Node to("S1", "X", "127.0.0.1", srv.port().c_str(), true);
	Req rq("/t", "GET", nullptr, {});
	Easy ex({"accept:", "zel-token: s3cret"});

	opts.connect_timeout = 2000;
	opts.req_timeout = 2000;
	perform(&z, ex, &rq.r, &to.nd);
	for (const std::string &r : srv.requests())
		EXPECT_EQ(r.find("s3cret"), std::string::npos);
	EXPECT_EQ(z.n_req_failed, 1u);
	ASSERT_EQ(g_err.size(), 1u);
	EXPECT_EQ(g_err[0].rfind("zel_htc: Error (S1): https://127.0.0.1:" +
	    srv.port() + "/t: ", 0), 0u) << g_err[0];
}

TEST_F(Htc, PerformOneHandleInARow)
{
	// The engine keeps its handles from one exchange to the next: each one
	// goes out as if on a new handle, nothing of the one before with it.
	Server srv(200);
	Node plain("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Node tls("S1", "X", "127.0.0.1", srv.port().c_str(), true);
	struct {
		const char *method;
		const char *body;	// null: none
		int32_t head;
		bool https;
		const char *line;	// the request line; null: not received
	} cases[] = {
		// First: a handle that ran unshared loses its own TLS session
		// cache when a share comes (libcurl 7.88), which the engine
		// avoids with a handle of its own for TLS.
		{"GET", nullptr, 0, true, nullptr},
		{"POST", "a=1", 1, false, "POST /r HTTP/1.1"},
		{"GET", nullptr, 1, false, "HEAD /r HTTP/1.1"},
		{"PUT", "xyz", 1, false, "PUT /r HTTP/1.1"},
		{"GET", nullptr, 0, false, "GET /r HTTP/1.1"},
		{"HEAD", nullptr, 0, false, "HEAD /r HTTP/1.1"},
		{"GET", nullptr, 0, false, "GET /r HTTP/1.1"},
		{"POST", "", 0, false, "POST /r HTTP/1.1"},
		{"GET", nullptr, 0, false, "GET /r HTTP/1.1"},
	};
	Easy ex({"accept:"});
	size_t n_got = 0;

	opts.connect_timeout = 2000;
	opts.req_timeout = 2000;
	for (const auto &t : cases) {
		Req rq("/r", t.method, nullptr, {});
		if (t.body != nullptr)
			rq.body(t.body);
		rq.r.head_method = t.body == nullptr ? t.head : 0;
		rq.r.resp_status = 200;
		z.n_req_failed = 0;
		perform(&z, ex, &rq.r, t.https ? &tls.nd : &plain.nd);
		auto got = srv.requests();
		if (t.line == nullptr) {
			// A plain server sees a handshake, not a request.
			EXPECT_EQ(z.n_req_failed, 1u);
			n_got = got.size();
			continue;
		}
		ASSERT_EQ(got.size(), n_got + 1) << t.method;
		const std::string &r = got.back();
		n_got = got.size();
		EXPECT_EQ(z.n_req_failed, 0u) << t.line;
		EXPECT_EQ(r.rfind(std::string(t.line) + "\r\n", 0), 0u) << r;
		std::string len = t.body != nullptr ? "\r\nContent-Length: " +
		    std::to_string(strlen(t.body)) + "\r\n" : "\r\nContent-Length:";
		EXPECT_EQ(r.find(len) != std::string::npos, t.body != nullptr) << r;
		std::string tail = std::string("\r\n\r\n") +
		    (t.body != nullptr ? t.body : "");
		EXPECT_EQ(r.substr(r.size() - tail.size()), tail) << r;
	}
}

// 300 characters of valid labels.
#define LABEL60 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa."
#define LONG_HOST LABEL60 LABEL60 LABEL60 LABEL60 LABEL60 "example"

TEST_F(Htc, PerformRefusedInput)
{
	// None of these reaches the peer; each counts one failure with the
	// error message naming the node and the composed URL (shown).
	static const char not_path[] = "URL is not a path",
	    not_host[] = "Host is not a host name",
	    odd_byte[] = "URL holds a '#', a blank, a control or a non-ASCII byte",
	    not_token[] = "Method is not a token";
	struct {
		const char *url, *method, *host;
		bool https;
		int32_t head;
		const char *shown, *cause;
	} cases[] = {
		{"http://evil/x", "GET", nullptr, false, 1,
		    "http://127.0.0.1:PORThttp://evil/x", not_path},
		{"@evil/x", "GET", nullptr, false, 1, "http://127.0.0.1:PORT@evil/x", not_path},
		{nullptr, "GET", nullptr, false, 1, "http://127.0.0.1:PORT", not_path},
		{"/x", "GET", "evil@h", true, 1, "https://evil@h:PORT/x", not_host},
		{"/x", "GET", "h:1", true, 1, "https://h:1:PORT/x", not_host},
		{"/x", "GET", "h/y", true, 1, "https://h/y:PORT/x", not_host},
		{"/x", "GET", "", true, 1, "https://:PORT/x", not_host},
		{"/x", "GET", "[::1", true, 1, "https://[::1:PORT/x", not_host},
		// libcurl would drop a fragment, encode other bytes or refuse
		// them: never the path the client asked for. Shown escaped.
		{"/a#f", "GET", nullptr, false, 1, "http://127.0.0.1:PORT/a#f", odd_byte},
		{"/a b", "GET", nullptr, false, 1, "http://127.0.0.1:PORT/a b", odd_byte},
		{"/x\nExiting.\x1b[2J\x7f\\", "GET", nullptr, false, 1,
		    "http://127.0.0.1:PORT/x\\nExiting.\\x1b[2J\\x7f\\\\", odd_byte},
		{"/caf\xc3\xa9", "GET", nullptr, false, 1,
		    "http://127.0.0.1:PORT/caf\\xc3\\xa9", odd_byte},
		{"/x", "GET / HTTP/1.1\r\nX:", nullptr, false, 0, "http://127.0.0.1:PORT/x", not_token},
		{"/x", "GET(", nullptr, false, 0, "http://127.0.0.1:PORT/x", not_token},
		{"/x", "", nullptr, false, 0, "http://127.0.0.1:PORT/x", not_token},
		{"/x", nullptr, nullptr, false, 0, "http://127.0.0.1:PORT/x", not_token},
		// Longer than any name a resolver takes.
		{"/x", "GET", LONG_HOST, true, 1, "https://" LONG_HOST ":PORT/x",
		    "Host name too long"},
	};
	Server srv(200);
	for (const auto &t : cases) {
		Node to("P1", "X", "127.0.0.1", srv.port().c_str(), t.https);
		Req rq(t.url, t.method, t.host, {});
		rq.r.head_method = t.head;
		Easy ex({"accept:"});

		z.n_req_failed = 0;
		g_err.clear();
		perform(&z, ex, &rq.r, &to.nd);
		EXPECT_EQ(z.n_req_failed, 1u);
		std::string want = std::string("zel_htc: Error (P1): ") + t.shown +
		    ": " + t.cause + "\n";
		want.replace(want.find("PORT"), 4, srv.port());
		ASSERT_EQ(g_err.size(), 1u);
		EXPECT_EQ(g_err[0], want);
	}
	EXPECT_TRUE(srv.requests().empty());
}

TEST_F(Htc, PerformAcceptedInput)
{
	// Every tchar in a method; a bad method that is never sent (HEAD).
	struct {
		const char *method, *host;
		int32_t head;
	} cases[] = {
		{"X-!#$%&'*+.^_`|~9", nullptr, 0},
		{"GET / HTTP/1.1\r\nX:", nullptr, 1},
	};
	Server srv(200);
	for (const auto &t : cases) {
		Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
		Req rq("/x", t.method, t.host, {});
		rq.r.head_method = t.head;
		Easy ex({"accept:"});

		z.n_req_failed = 0;
		perform(&z, ex, &rq.r, &to.nd);
		EXPECT_EQ(z.n_req_failed, 0u) << t.method;
	}
	auto got = srv.requests();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].rfind("X-!#$%&'*+.^_`|~9 /x HTTP/1.1\r\n", 0), 0u);
	EXPECT_EQ(got[1].rfind("HEAD /x HTTP/1.1\r\n", 0), 0u);
}

// A port on loopback with nothing listening.
std::string
closed_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
	socklen_t len = sizeof sa;
	getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
	close(fd);
	return std::to_string(ntohs(sa.sin_port));
}

TEST_F(Htc, PerformConnectionRefused)
{
	std::string port = closed_port();
	Node to("P1", "X", "127.0.0.1", port.c_str(), false);
	Req rq("/r", "GET", nullptr, {});
	rq.r.resp_status = 200;
	Easy ex({"accept:"});

	perform(&z, ex, &rq.r, &to.nd);
	EXPECT_EQ(z.n_req_failed, 1u);
	ASSERT_EQ(g_err.size(), 1u);
	EXPECT_EQ(g_err[0], "zel_htc: Error (P1): http://127.0.0.1:" + port +
	    "/r: " + curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n");
	EXPECT_TRUE(g_info.empty());
}

TEST_F(Htc, PerformTimeout)
{
	Server srv(200, true);
	Node to("P1", "X", "127.0.0.1", srv.port().c_str(), false);
	Req rq("/slow", "GET", nullptr, {});
	opts.req_timeout = 300;
	Easy ex({"accept:"});

	perform(&z, ex, &rq.r, &to.nd);
	EXPECT_EQ(srv.requests().size(), 1u);
	EXPECT_EQ(z.n_req_failed, 1u);
	ASSERT_EQ(g_err.size(), 1u);
	EXPECT_NE(g_err[0].find(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
	    std::string::npos) << g_err[0];
}

TEST_F(Htc, PerformHttpsDetachesShare)
{
	// A failed https exchange by host name still leaves the node's share
	// free: a share still attached to a handle cannot be cleaned up.
	std::string port = closed_port();
	Node to("S1", "Y", "127.0.0.1", port.c_str(), true);
	Req rq("/t", "GET", "peer.test", {});
	Easy ex({"accept:"});

	perform(&z, ex, &rq.r, &to.nd);
	EXPECT_EQ(z.n_req_failed, 1u);
	ASSERT_EQ(g_err.size(), 1u);
	EXPECT_EQ(g_err[0].rfind("zel_htc: Error (S1): https://peer.test:" + port +
	    "/t: ", 0), 0u) << g_err[0];
	EXPECT_EQ(curl_share_cleanup(to.p.csh), CURLSHE_OK);
	to.p.csh = nullptr;
}

} // namespace
