// The request builder: client transactions against the request they give
// or the cause of their refusal.
#include "support_zel.h"

#include <optional>
#include <random>

#include "quarryapi/qsb.h"

namespace {

using strings = std::vector<std::string>;

// Gives a transaction with id 10 an address, a method and a URL, but no end record, so HEAD alone
// is refused as incomplete. It is a plain pointer, so what is joined to it must be a std::string,
// hence the s suffix on the literals below.
const char *const HEAD =
    "10 ReqStart 192.0.2.1 4711\n"
    "10 ReqMethod GET\n"
    "10 ReqURL /x\n";
// The return that ends the walk. Cases that test another end or another start write their records
// out instead of using around().
const char *const TAIL = "10 QCL_return deliver\n";

// A client transaction with the usual start and end around some records.
std::string
around(const std::string &mid)
{
	// The records in mid are read while headers are being collected, until one of them is a
	// QCL_call.
	return HEAD + mid + TAIL;
}

// One row of the table. The fields are set by designated initializers, so their order here is the
// order the rows must use. When cause is set, only log and head_method still matter; the defaults
// below match what HEAD yields.
struct BuildCase {
	const char *name;
	std::string log;
	// With 1, a zel-method header appears only when there is a body; with 0 it is added without
	// one too.
	unsigned head_method = 1;
	// Refused with this cause, or built with the fields below.
	const char *cause = nullptr;
	// The complete header list in order, not a subset: a built request starts with "accept:" and
	// ends with its zel-xid line, so a row that builds cannot leave this at its default.
	strings hdrs = {};
	// Unset means the request's host pointer must be null. An empty string is a different result:
	// a Host header was there but had no value.
	std::optional<std::string> host = std::nullopt;
	// Unset means no body at all, while an empty string stands for a body of length 0, as a bare
	// "zel-body:" record gives.
	std::optional<std::string> body = std::nullopt;
	int64_t resp_status = 0;
	const char *method = "GET";
	const char *url = "/x";
	const char *client_ip = "192.0.2.1";
};

// Returns the rows by value. The rows that differ only in their RespStatus records are kept in a
// small table of their own and turned into full rows at the end.
std::vector<BuildCase>
build_cases()
{
	using namespace std::string_literals;
	// RespStatus: the leading number of the last record, kept to
	// 100..599, else 0.
	static const struct {
		const char *name, *records;
		// 0 stands for no usable status. A bad last record also clears an earlier good one: 200
		// followed by "abc" gives 0, not 200.
		int64_t want;
	} statuses[] = {
	    {"status range and the last record wins",
		"10 RespStatus 503\n10 RespStatus 200 OK\n", 200},
	    {"status 99", "10 RespStatus 99\n", 0},
	    {"status 100", "10 RespStatus 100\n", 100},
	    {"status 599", "10 RespStatus  599\n", 599},
	    {"status 600", "10 RespStatus 600\n", 0},
	    {"status huge", "10 RespStatus 200000000000000000000000\n", 0},
	    {"status not a number", "10 RespStatus 200\n10 RespStatus abc\n", 0},
	    {"status with a sign", "10 RespStatus +304\n", 304},
	    {"status negative", "10 RespStatus -200\n", 0},
	};
	// The rows follow one walk over the records: ReqStart turns header collection on, QCL_call and
	// ReqUnset turn it off, and a return of deliver, synth or restart ends it. Debug records count
	// whether collection is on or not. A doubled backslash puts an escape into the log text, which
	// is decoded before the builder sees it: the chunks "ab\\0c" and "\\0\\xff\\r\\n" make a body
	// of 4 + 4 = 8 bytes. The expected body needs the s suffix, or it would end at its first NUL
	// with 2 bytes.
	std::vector<BuildCase> cases = {
	    {.name = "client headers until the first configuration call",
	     .log = "10 ReqStart 192.0.2.1 4711\n"
		    "10 ReqMethod GET\n"
		    "10 ReqMethod POST\n"
		    "10 ReqURL /first?q=1\n"
		    "10 ReqURL /second\n"
		    "10 ReqHeader Host:  example.com \t\n"
		    "10 ReqHeader Accept: text/html\n"
		    "10 QCL_call RECV\n"
		    "10 ReqHeader X-Late: 1\n"
		    "10 QCL_return deliver\n",
	     .hdrs = {"accept:", "Host:  example.com \t", "Accept: text/html",
		 "zel-xid: 10"},
	     .host = "example.com", .url = "/first?q=1"},
	    {.name = "pass is not an end", .log = HEAD + "10 QCL_return pass\n"s,
	     .cause = "incomplete request"},
	    {.name = "synth ends", .log = HEAD + "10 QCL_return synth\n"s,
	     .hdrs = {"accept:", "zel-xid: 10"}},
	    {.name = "restart ends", .log = HEAD + "10 QCL_return restart\n"s,
	     .hdrs = {"accept:", "zel-xid: 10"}},
	    {.name = "no records after the end are needed",
	     .log = HEAD + "10 QCL_return deliver\n10 QCL_return pass\n"s,
	     .hdrs = {"accept:", "zel-xid: 10"}},
	    {.name = "headers before the start and after an unset are not taken",
	     .log = "10 ReqHeader X-Early: 1\n" + around(
		    "10 ReqHeader X-A: 1\n"
		    "10 ReqUnset X-A: 1\n"
		    "10 ReqHeader X-B: 2\n"),
	     .hdrs = {"accept:", "X-A: 1", "zel-xid: 10"}},
	    {.name = "a second start collects again, first address kept",
	     .log = around("10 QCL_call RECV\n"
		    "10 ReqHeader X-No: 1\n"
		    "10 ReqStart 198.51.100.7 80\n"
		    "10 ReqHeader X-Yes: 1\n"),
	     .hdrs = {"accept:", "X-Yes: 1", "zel-xid: 10"}},
	    {.name = "Host names: only host: itself",
	     .log = around("10 ReqHeader Hostname: a\n"
		    "10 ReqHeader Host-Extra: b\n"
		    "10 ReqHeader host:two  \n"),
	     .hdrs = {"accept:", "Hostname: a", "Host-Extra: b", "host:two  ",
		 "zel-xid: 10"},
	     .host = "two"},
	    // Mend: peers disagree on which of two Host headers counts.
	    {.name = "a second Host header refuses the request",
	     .log = around("10 ReqHeader HOST: one\n"
		    "10 ReqHeader host:two\n"),
	     .cause = "more than one Host header"},
	    {.name = "so does a Host header added by the configuration",
	     .log = around("10 ReqHeader Host: one\n"
		    "10 QCL_call RECV\n"
		    "10 Debug zel-header:Host: two\n"),
	     .cause = "more than one Host header"},
	    // Mend: libcurl frames the request; a client's framing or
	    // connection header would make the peer read another body or
	    // another request.
	    {.name = "framing and hop-by-hop headers are not copied",
	     .log = around("10 ReqHeader Content-Length: 40\n"
		    "10 ReqHeader transfer-encoding: chunked\n"
		    "10 ReqHeader Connection: close\n"
		    "10 ReqHeader Keep-Alive: timeout=5\n"
		    "10 ReqHeader TE: trailers\n"
		    "10 ReqHeader Trailer: X-T\n"
		    "10 ReqHeader Upgrade: h2c\n"
		    "10 ReqHeader EXPECT: 100-continue\n"
		    "10 ReqHeader Proxy-Authorization: Basic eA==\n"
		    "10 ReqHeader proxy-connection: keep-alive\n"
		    "10 ReqHeader Content-Type: text/plain\n"
		    "10 ReqHeader TEX: kept\n"
		    "10 ReqHeader Connectionx: kept\n"
		    "10 QCL_call RECV\n"
		    "10 Debug zel-header:Content-Length: 99\n"
		    "10 Debug zel-header:X-Cfg: 1\n"),
	     .hdrs = {"accept:", "Content-Type: text/plain", "TEX: kept",
		 "Connectionx: kept", "X-Cfg: 1", "zel-xid: 10"}},
	    {.name = "lines that are no name: value header are not copied",
	     .log = around("10 ReqHeader zel-token : forged\n"
		    "10 ReqHeader X Y: z\n"
		    "10 ReqHeader : novalue\n"
		    "10 ReqHeader GET /x HTTP/1.1\n"
		    "10 ReqHeader X(bad): v\n"
		    "10 ReqHeader  X-Fold: v\n"
		    "10 ReqHeader X-Esc: a\x1b[2Jb\n"
		    "10 ReqHeader X-Del: a\x7f\n"
		    "10 ReqHeader X-Tab: a\tb\n"
		    "10 ReqHeader X-Ok!#$%&'*+.^_`|~: \xff\n"),
	     .hdrs = {"accept:", "X-Tab: a\tb", "X-Ok!#$%&'*+.^_`|~: \xff",
		 "zel-xid: 10"}},
	    {.name = "a longer name after the Host header leaves it",
	     .log = around("10 ReqHeader Host: one\n"
		    "10 ReqHeader Hostname: a\n"
		    "10 ReqHeader Host-Extra: b\n"),
	     .hdrs = {"accept:", "Host: one", "Hostname: a", "Host-Extra: b",
		 "zel-xid: 10"},
	     .host = "one"},
	    {.name = "an empty value is sent in the ';' form",
	     .log = around("10 ReqHeader X-Empty:\n"
		    "10 ReqHeader X-Blank: \n"
		    "10 ReqHeader Host:\n"
		    "10 ReqHeader NoColon\n"
		    "10 ReqHeader X-Two:a:\n"),
	     .hdrs = {"accept:", "X-Empty;", "X-Blank: ", "Host;", "X-Two:a:",
		 "zel-xid: 10"},
	     .host = ""},
	    {.name = "names are compared whole, in any case",
	     .log = around("10 ReqHeader Proxy: kept\n"
		    "10 ReqHeader PROXY-: gone\n"
		    "10 ReqHeader Host-: kept\n"
		    "10 ReqHeader tE: gone\n"
		    "10 ReqHeader ZEL-Done:\n"
		    "10 ReqHeader zel: kept\n"
		    "10 ReqHeader x-zel-a: kept\n"
		    "10 ReqHeader hOST: h\n"),
	     .hdrs = {"accept:", "Proxy: kept", "Host-: kept", "zel: kept",
		 "x-zel-a: kept", "hOST: h", "zel-xid: 10"},
	     .host = "h"},
	    // Mend: the workers add their own zel-version (a copy gave the
	    // peer two), and a zel name a peer's configuration may act on
	    // is the client's to choose no more than the listed ones.
	    {.name = "every incoming zel- header dropped whatever its case",
	     .log = around("10 ReqHeader ZEL-Token: secret\n"
		    "10 ReqHeader zel-origin: http://10.0.0.1:80 n c\n"
		    "10 ReqHeader Zel-Xid: 99\n"
		    "10 ReqHeader zel-METHOD: PUT\n"
		    "10 ReqHeader zel-version: 3.0\n"
		    "10 ReqHeader zel-tokens: x\n"
		    "10 ReqHeader zel-xidx: 1\n"
		    "10 ReqHeader zel-foo: 1\n"
		    "10 ReqHeader ZEL-FOO: 2\n"
		    "10 ReqHeader zel-done-x: 3\n"
		    "10 ReqHeader Zel-Xid-: 4\n"
		    "10 ReqHeader zel-:\n"
		    "10 ReqHeader zel-bar : 5\n"
		    "10 ReqHeader X-After: 6\n"),
	     .hdrs = {"accept:", "X-After: 6", "zel-xid: 10"}},
	    // Mend: a header that a Connection header names was for the hop
	    // to the cache (RFC 9110 7.6.1).
	    {.name = "headers named by Connection are not copied",
	     .log = around("10 ReqHeader X-Hop: 1\n"
		    "10 ReqHeader Connection: close, X-HOP,\t x-two ,,\n"
		    "10 ReqHeader x-two: 2\n"
		    "10 ReqHeader X-Hop: again\n"
		    "10 ReqHeader X-Kept: 3\n"
		    "10 ReqHeader X-Hop-Not: 4\n"
		    "10 ReqHeader connection: X-Third\n"
		    "10 ReqHeader X-Third:\n"
		    "10 ReqHeader Connection:\n"
		    "10 QCL_call RECV\n"
		    "10 ReqHeader Connection: X-Kept\n"
		    "10 Debug zel-header:X-Two: cfg\n"),
	     .hdrs = {"accept:", "X-Kept: 3", "X-Hop-Not: 4", "X-Two: cfg",
		 "zel-xid: 10"}},
	    // Host keys the object; a zel- name is dropped and a zel-done
	    // list read whatever Connection says.
	    {.name = "Connection naming Host or a zel header",
	     .log = around("10 ReqHeader Host: h\n"
		    "10 ReqHeader Connection: host, zel-version, Accept\n"
		    "10 ReqHeader Accept: */*\n"
		    "10 ReqHeader zel-version: 3.0\n"),
	     .hdrs = {"accept:", "Host: h", "zel-xid: 10"}, .host = "h"},
	    {.name = "Connection naming zel-done",
	     .log = around("10 ReqHeader Connection: zel-done\n"
		    "10 ReqHeader zel-done: east\n"),
	     .cause = "Cluster already in zel-done"},
	    // Mend: an empty first zel-done line hid the names of the second
	    // (the rest of the forms: ZelDoneTable).
	    {.name = "a second zel-done line in any case refuses",
	     .log = around("10 ReqHeader zel-done:\n"
		    "10 ReqHeader X-Between: 1\n"
		    "10 ReqHeader ZEL-DONE: west\n"),
	     .cause = "zel-done headers, aborting"},
	    {.name = "so does a second named one",
	     .log = around("10 ReqHeader Zel-Done: west\n"
		    "10 ReqHeader zel-DONE: north, east*\n"),
	     .cause = "zel-done headers, aborting"},
	    // Mend: libcurl would send application/x-www-form-urlencoded.
	    {.name = "a body without Content-Type goes without one",
	     .log = around("10 Debug zel-body:a=1\n"),
	     .hdrs = {"accept:", "Content-Type:", "zel-method: GET",
		 "zel-xid: 10"},
	     .body = "a=1"},
	    {.name = "a body keeps the client's Content-Type, empty too",
	     .log = around("10 ReqHeader content-TYPE:\n"
		    "10 Debug zel-body:a=1\n"),
	     .hdrs = {"accept:", "content-TYPE;", "zel-method: GET",
		 "zel-xid: 10"},
	     .body = "a=1"},
	    {.name = "or the configuration's",
	     .log = around("10 QCL_call RECV\n"
		    "10 Debug zel-header:Content-Type: text/plain\n"
		    "10 Debug zel-body:a=1\n"),
	     .hdrs = {"accept:", "Content-Type: text/plain",
		 "zel-method: GET", "zel-xid: 10"},
	     .body = "a=1"},
	    {.name = "a Content-Type that Connection names is none",
	     .log = around("10 ReqHeader Content-Type: text/plain\n"
		    "10 ReqHeader Connection: content-type\n"
		    "10 Debug zel-body:a=1\n"),
	     .hdrs = {"accept:", "Content-Type:", "zel-method: GET",
		 "zel-xid: 10"},
	     .body = "a=1"},
	    {.name = "body chunks joined with their NUL bytes",
	     .log = around("10 Debug zel-body:ab\\0c\n"
		    "10 Debug ZEL-BODY:\\0\\xff\\r\\n\n"
		    "10 ReqMethod PUT\n"),
	     .hdrs = {"accept:", "Content-Type:", "zel-method: GET",
		 "zel-xid: 10"},
	     .body = "ab\0c\0\xff\r\n"s},
	    {.name = "a bare body prefix still makes a body",
	     .log = around("10 Debug zel-body:\n"),
	     .hdrs = {"accept:", "Content-Type:", "zel-method: GET",
		 "zel-xid: 10"},
	     .body = ""},
	    {.name = "method header without head_method even without body",
	     .log = around(""), .head_method = 0,
	     .hdrs = {"accept:", "zel-method: GET", "zel-xid: 10"}},
	    {.name = "zel-header lines in record order, outside collection too",
	     .log = "10 Debug zel-header:X-Before: 0\n" + around(
		    "10 ReqHeader X-A: 1\n"
		    "10 Debug Zel-Header:zel-token: kept\n"
		    "10 ReqHeader X-B: 2\n"
		    "10 QCL_call RECV\n"
		    "10 Debug zel-header: X-After: 3\n"
		    "10 Debug zel-headerX: no\n"),
	     // A line that starts with a blank would continue the line before.
	     .hdrs = {"accept:", "X-Before: 0", "X-A: 1", "zel-token: kept",
		 "X-B: 2", "zel-xid: 10"}},
	    {.name = "forbidden by a debug record",
	     .log = around("10 Debug zel-forbid: *\n"),
	     .cause = "Replication forbidden"},
	    {.name = "forbidden by the configuration's log",
	     .log = around("10 QCL_Log zel-instruction: forbid\n"),
	     .cause = "Replication forbidden"},
	    {.name = "near forbid texts do nothing",
	     .log = around("10 Debug zel-forbid: * \n"
		    "10 Debug zel-forbid:*\n"
		    "10 QCL_Log zel-instruction: forbid!\n"
		    "10 QCL_Log zel-forbid: *\n"
		    "10 Debug zel-instruction: forbid\n"),
	     .hdrs = {"accept:", "zel-xid: 10"}},
	    {.name = "forbid text read up to its NUL",
	     .log = around("10 Debug zel-forbid: *\\0junk\n"),
	     .cause = "Replication forbidden"},
	    {.name = "a refusal stops the walk",
	     .log = HEAD + "10 Debug zel-forbid: *\n10 ReqHeader zel-done: *\n"s +
		    TAIL,
	     .cause = "Replication forbidden"},
	    {.name = "address cut at a tab",
	     .log = "10 ReqStart 192.0.2.1\\t4711\n10 ReqMethod GET\n"
		    "10 ReqURL /x\n" + std::string(TAIL),
	     .hdrs = {"accept:", "zel-xid: 10"}},
	    {.name = "payload text ends at its first NUL",
	     .log = around("10 ReqHeader X-A: 1\\0X-B: 2\n"),
	     .hdrs = {"accept:", "X-A: 1", "zel-xid: 10"}},
	    {.name = "method and URL of the first records only",
	     .log = "10 ReqStart 192.0.2.1 1\n10 ReqMethod \n10 ReqMethod GET\n"
		    "10 ReqURL /x\n" + std::string(TAIL),
	     .hdrs = {"accept:", "zel-xid: 10"}, .method = ""},

	    // Mends: causes of their own.
	    {.name = "no method", .log = "10 ReqStart 192.0.2.1 1\n"
		    "10 ReqURL /x\n" + std::string(TAIL),
	     .cause = "missing method or URL"},
	    {.name = "no URL", .log = "10 ReqStart 192.0.2.1 1\n"
		    "10 ReqMethod GET\n" + std::string(TAIL),
	     .cause = "missing method or URL"},
	    {.name = "nothing but the end", .log = TAIL,
	     .cause = "missing method or URL"},
	    {.name = "a header line with CR or LF is left out, the rest kept",
	     .log = around("10 ReqHeader X-A: 1\\r\\nX-Evil: 2\n"
		    "10 ReqHeader X-B: 2\\n\n"
		    "10 ReqHeader X-C: 3\\r\n"
		    "10 ReqHeader Host: evil\\r\\nX: y\n"
		    "10 Debug zel-header:X-D: 4\\r\\nX-Evil: 5\n"
		    "10 ReqHeader X-E: 5\n"),
	     .hdrs = {"accept:", "X-E: 5", "zel-xid: 10"}},
	    {.name = "a zel-done line with CR or LF refuses the request",
	     .log = around("10 ReqHeader zel-done: west\\r\\nX-Evil: 1\n"),
	     .cause = "Malformed zel-done (CR or LF)"},
	    {.name = "a method with a line break",
	     .log = "10 ReqStart 192.0.2.1 1\n10 ReqMethod GET /evil\\r\\nX: y\n"
		    "10 ReqURL /x\n" + std::string(TAIL),
	     .cause = "method holds a CR or LF"},
	    {.name = "transaction id 0",
	     .log = "0 ReqStart 192.0.2.1 1\n0 ReqMethod GET\n0 ReqURL /x\n"
		    "0 QCL_return deliver\n",
	     .cause = "transaction id 0"},
	};
	// The status records go between the usual start and end, so apart from resp_status the result
	// must be that of a bare request with no extra headers.
	for (const auto &st : statuses)
		cases.push_back({.name = st.name, .log = around(st.records),
		    .hdrs = {"accept:", "zel-xid: 10"}, .resp_status = st.want});
	return cases;
}

// Gives each test a fresh agent and one way to build. Tests may change the agent's options, since
// the next test gets another agent.
class Build : public ::testing::Test {
protected:
	// "east" is the own cluster, which decides how names in zel-done are judged. "north", used in
	// several cases, is not in this map, yet the builder accepts it as a cluster already seen.
	zt::Agent a{"east: self P1; west: W1"};

	// Builds from the group's first transaction only. The cause is cleared first, so a text found
	// there afterwards was set by this build. The caller owns the request returned and must give
	// it to zel_req_free(); on a refusal there is nothing to free.
	zel_req *
	build(zt::Group &g, const char **err)
	{
		*err = nullptr;
		return zel_req_build(&a.opts, g.pt()[0], err);
	}
};

// Runs the rows against one agent. A failed EXPECT lets the remaining rows run, while a failed
// ASSERT ends the whole table.
TEST_F(Build, Table)
{
	for (const BuildCase &c : build_cases()) {
		// Puts the row's name into failure messages, which would otherwise show only the same few
		// lines for each row.
		SCOPED_TRACE(c.name);
		zt::Group g(c.log);
		const char *err;
		zel_req *req;

		// Set anew for each row because the agent is shared: the row that asks for 0 would
		// otherwise change the rows after it.
		a.opts.head_method = c.head_method;
		req = build(g, &err);
		// A refusal must give both a null request and the exact cause, and leaves no fields to
		// compare.
		if (c.cause != nullptr) {
			EXPECT_EQ(req, nullptr);
			EXPECT_STREQ(err, c.cause);
			continue;
		}
		// Must be an ASSERT, as the checks below read through the pointer.
		ASSERT_NE(req, nullptr) << err;
		// Success also sets the text, so callers must tell the outcomes apart by the request
		// pointer and not by a null err.
		EXPECT_STREQ(err, "no error");
		// The caller holds the one reference, so the single free at the end of the loop releases
		// the request.
		EXPECT_EQ(req->refcnt, 1);
		EXPECT_STREQ(req->method, c.method);
		EXPECT_STREQ(req->url, c.url);
		EXPECT_STREQ(req->client_ip, c.client_ip);
		// Compares whole lists, which also catches a header that should have been dropped and one
		// that moved.
		EXPECT_EQ(zt::slist(req->hdrs), c.hdrs);
		if (c.host) {
			EXPECT_STREQ(req->host, c.host->c_str());
		} else {
			// Compared as a pointer, since an empty host would be a different result from none.
			EXPECT_EQ(req->host, nullptr);
		}
		EXPECT_EQ(req->resp_status, c.resp_status);
		if (c.body) {
			ASSERT_NE(req->body, nullptr);
			// Built from data and length because a body may hold NUL bytes; a C string compare
			// would look at 2 of the 8 bytes in the row with NULs.
			EXPECT_EQ(std::string(QSB_data(req->body),
			    (size_t)QSB_len(req->body)), *c.body);
			// A body turns head_method off even where the options ask for it; the zel-method
			// header then carries the client's method.
			EXPECT_EQ(req->head_method, 0);
		} else {
			EXPECT_EQ(req->body, nullptr);
			EXPECT_EQ(req->head_method, (int32_t)c.head_method);
		}
		// No row that builds names a cluster in zel-done, so nothing has been seen. The clusters
		// to do stay empty too, as building does not choose them; they are there after
		// zel_req_insert().
		EXPECT_TRUE(req->seen_clusters.empty());
		EXPECT_TRUE(req->todo_clusters.empty());
		zel_req_free(req);
	}
}

// An overlong address is cut, not refused: of 2000 bytes the first 1023 stay, which with the
// closing NUL makes 1024.
TEST_F(Build, AddressKeepsAtMost1023Bytes)
{
	zt::Group g("10 ReqStart " + std::string(2000, 'a') + " 1\n" +
	    "10 ReqMethod GET\n10 ReqURL /x\n" + TAIL);
	const char *err;
	zel_req *req = build(g, &err);

	ASSERT_NE(req, nullptr);
	// Comparing std::string values checks the length as well, so a longer or shorter cut fails.
	EXPECT_EQ(std::string(req->client_ip), std::string(1023, 'a'));
	zel_req_free(req);
}

// The header text "zel-method: " takes 12 bytes. A method of 1011 gives 1023 and, with the NUL,
// 1024, which fits; 1012 is one too many. The method is refused then, not cut, since a shortened
// method would be a different one.
TEST_F(Build, MethodHeaderFitsTheWorkingBuffer)
{
	for (size_t n : {1011, 1012, 5000}) {
		SCOPED_TRACE(n);
		zt::Group g;
		const char *err;
		zel_req *req;

		// The zel-body record is what makes the zel-method header necessary, whatever head_method
		// says.
		g.add(10, SLT_ReqStart, "192.0.2.1 1")
		    .add(10, SLT_ReqMethod, std::string(n, 'M'))
		    .add(10, SLT_ReqURL, "/x")
		    .add(10, SLT_Debug, "zel-body:x")
		    .add(10, SLT_QCL_return, "deliver");
		req = build(g, &err);
		if (n == 1011) {
			ASSERT_NE(req, nullptr) << err;
			// Index 2, because "accept:" comes first and a body without a Content-Type adds the
			// line "Content-Type:" before the method.
			EXPECT_EQ(zt::slist(req->hdrs).at(2),
			    "zel-method: " + std::string(n, 'M'));
			zel_req_free(req);
		} else {
			EXPECT_EQ(req, nullptr);
			EXPECT_STREQ(err, "method too long");
		}
	}
}

// Building moves the transaction's cursor and does not rewind it. A second build starts behind the
// records already read, finds no end and is refused, so one transaction can give one request only.
TEST_F(Build, SecondBuildOfOneTransactionIsIncomplete)
{
	zt::Group g(around(""));
	QSL_transaction *tx = g.pt()[0];
	const char *err;
	zel_req *req = zel_req_build(&a.opts, tx, &err);

	ASSERT_NE(req, nullptr);
	zel_req_free(req);
	EXPECT_EQ(zel_req_build(&a.opts, tx, &err), nullptr);
	EXPECT_STREQ(err, "incomplete request");
}

// The id comes from every record read, whatever its tag, up to the last.
TEST_F(Build, TransactionIdOfTheLastRecordRead)
{
	struct {
		// A plain number, as the last record uses a tag that has no name.
		unsigned tag;
		// The ids rise so that the result shows which record supplied it: 10 would point to the
		// start or to qxid, 12 to the end record, and 14 to the last one read.
		uint32_t id;
		const char *payload;
	} recs[] = {
	    {SLT_ReqStart, 10, "192.0.2.1 1"},
	    {SLT_ReqMethod, 10, "GET"},
	    {SLT_ReqURL, 11, "/x"},
	    {SLT_QCL_return, 12, "deliver"},
	    {SLT_Timestamp, 13, "Resp: 1.0 0.1 0.1"},
	    {200, 14, "unnamed tag"},
	};
	std::vector<uint32_t> w;
	QSL_cursor cur{};
	QSL_transaction tx{};
	const char *err;
	zel_req *req;

	for (const auto &r : recs)
		ASSERT_TRUE(QSL_Encode(w, r.tag, r.id, r.payload));
	// The cursor points into the vector's storage, so nothing may be added to it from here on, and
	// it must outlive the build.
	QSL_CursorInit(&cur, w.data(), w.data() + w.size());
	tx.level = 1;
	// Differs from the last record's id on purpose: the header must not come from here.
	tx.qxid = 10;
	tx.type = QSL_t_req;
	tx.c = &cur;
	req = zel_req_build(&a.opts, &tx, &err);
	ASSERT_NE(req, nullptr) << err;
	// 14 shows that the walk reads on behind the deliver record at id 12, though the request is
	// complete by then.
	EXPECT_EQ(zt::slist(req->hdrs), (strings{"accept:", "zel-xid: 14"}));
	zel_req_free(req);
}

// Fills several kinds of record up to the same payload length and checks that only the address is
// shortened.
TEST_F(Build, LongestPayloads)
{
	// The prefixes below replace as many bytes as they add (1 for the slash, 7 for "X-Big: ", 9
	// for "zel-body:"), so those payloads keep exactly this length.
	const std::string big(QSL_LENMAX - 1, 'u');
	zt::Group g;
	const char *err;
	zel_req *req;

	// There is no blank in this payload, so all of it counts as the address and is cut to 1023
	// bytes.
	g.add(10, SLT_ReqStart, big)
	    .add(10, SLT_ReqMethod, "POST")
	    .add(10, SLT_ReqURL, "/" + big.substr(1))
	    .add(10, SLT_ReqHeader, "X-Big: " + big.substr(7))
	    .add(10, SLT_Debug, "zel-body:" + big.substr(9))
	    .add(10, SLT_RespStatus, big)
	    .add(10, SLT_QCL_return, "deliver");
	req = build(g, &err);
	ASSERT_NE(req, nullptr) << err;
	EXPECT_EQ(strlen(req->url), big.size());
	EXPECT_EQ(strlen(req->client_ip), 1023u);
	// The 9 bytes of the "zel-body:" prefix are not part of the body.
	EXPECT_EQ(QSB_len(req->body), (ssize_t)(big.size() - 9));
	EXPECT_EQ(zt::slist(req->hdrs).at(1).size(), big.size());
	zel_req_free(req);
}

// Every byte in a header's name and in its value: a name of token bytes
// only, a value of anything but controls (the tab is one) and DEL.
TEST_F(Build, HeaderBytesTable)
{
	// Starts at 1 because a NUL would end the payload text before the byte could be judged.
	for (int c = 1; c < 256; c++) {
		if (c == ':')
			continue;	// would end the name early
		SCOPED_TRACE(c);
		const std::string b(1, (char)c);
		const std::string name = "X-N" + b + "ame: v";
		// The byte lands at offset 22 of the line with more text behind it, so a check that looks
		// only at the start or the end of a value would miss it.
		const std::string value = "X-Value: a value with " + b +
		    " past its first eight bytes";
		// c is never 0 here, which matters because strchr() would find the closing NUL and call it
		// a token byte.
		bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
		    (c >= 'A' && c <= 'Z') || strchr("!#$%&'*+-.^_`|~", c);
		// c is an int, so bytes from 0x80 up compare as large values and count as text. For
		// example 0xff is fine in a value but not in a name, a tab likewise, while a line feed
		// drops both headers.
		bool text = c == '\t' || (c >= 0x20 && c != 0x7f);
		// Filled in record order, name line before value line, as the builder keeps that order.
		strings want = {"accept:"};
		zt::Group g;
		const char *err;
		zel_req *req;

		if (tchar)
			want.push_back(name);
		if (text)
			want.push_back(value);
		want.push_back("zel-xid: 10");
		g.add(10, SLT_ReqStart, "192.0.2.1 1")
		    .add(10, SLT_ReqMethod, "GET")
		    .add(10, SLT_ReqURL, "/x")
		    .add(10, SLT_ReqHeader, name)
		    .add(10, SLT_ReqHeader, value)
		    .add(10, SLT_QCL_return, "deliver");
		req = build(g, &err);
		ASSERT_NE(req, nullptr) << err;
		EXPECT_EQ(zt::slist(req->hdrs), want);
		zel_req_free(req);
	}
}

// A request's texts are its own: later builds, which reuse the builder's
// buffers, leave them as they were.
TEST_F(Build, RequestsKeepTheirTextsAcrossBuilds)
{
	zt::Group g1(around("10 ReqHeader Host: one\n10 ReqHeader X-A: 1\n"));
	zt::Group g2(around("10 ReqHeader X-Big: " + std::string(5000, 'b') +
	    "\n"));
	zt::Group g3(around("10 Debug zel-forbid: *\n"));
	const char *err;
	// Stays alive over two more builds, one with a much longer header and one that is refused,
	// before its texts are compared.
	zel_req *r1 = build(g1, &err), *r2, *r3;

	ASSERT_NE(r1, nullptr) << err;
	r2 = build(g2, &err);
	ASSERT_NE(r2, nullptr) << err;
	r3 = build(g3, &err);
	EXPECT_EQ(r3, nullptr);
	EXPECT_STREQ(r1->url, "/x");
	EXPECT_STREQ(r1->method, "GET");
	EXPECT_STREQ(r1->client_ip, "192.0.2.1");
	EXPECT_STREQ(r1->host, "one");
	EXPECT_EQ(zt::slist(r1->hdrs),
	    (strings{"accept:", "Host: one", "X-A: 1", "zel-xid: 10"}));
	// 7 bytes of "X-Big: " and 5000 of value.
	EXPECT_EQ(zt::slist(r2->hdrs).at(1).size(), 5007u);
	zel_req_free(r1);
	zel_req_free(r2);
}

// The clusters still to serve belong to the request: a reload frees the
// old map while the request may still be queued or sent.
TEST_F(Build, TodoClustersOutliveTheMap)
{
	zel_req *req = a.request("/r");

	PTOK(pthread_mutex_lock(&a.z.mtx));
	// The count goes from 1 to 2 here and is back at 1 after the insert. Without this extra
	// reference the request could be gone before the checks below read it.
	req->refcnt++;	// as a worker sending it would
	PTOK(pthread_mutex_unlock(&a.z.mtx));
	// Called with the mutex released; it is taken again before the map and the request are
	// touched.
	zel_req_insert(&a.z, req);
	PTOK(pthread_mutex_lock(&a.z.mtx));
	zel_free_cluster_list(&a.opts.clusters);
	// Cleared together with the list, so that the options keep no pointers to clusters or nodes
	// that were freed.
	a.opts.rr_cluster = nullptr;
	a.opts.rr_node = nullptr;
	EXPECT_EQ(req->refcnt, 1);
	// Read after the map is gone, so names still held by the map would be a use of freed memory.
	// The order is the reverse of the map's, and the own cluster is included.
	EXPECT_EQ(zt::names(req->todo_clusters), (strings{"west", "east"}));
	zel_req_free(req);
	PTOK(pthread_mutex_unlock(&a.z.mtx));
}

// The own cluster is "east".
struct DoneCase {
	std::vector<std::string> lines;	// values of zel-done headers
	const char *cause;
	// The last name read comes first: "west north" gives north, west. A starred own cluster is
	// left out.
	strings seen;			// list order
};

// Covers how a zel-done value is split and judged. Two header lines are refused whatever they
// hold, even when both are empty, so no name can be overlooked.
TEST_F(Build, ZelDoneTable)
{
	// Blanks and commas separate names, a tab does not. Names are compared whole and by case, so
	// "eas", "easts" and "EAST" are not the own cluster. A star is accepted only right behind the
	// own name, and it ends that name by itself: "east*west" leaves west. Repeated names are kept
	// twice.
	const DoneCase cases[] = {
	    {{"west north"}, nullptr, {"north", "west"}},
	    {{"west,north"}, nullptr, {"north", "west"}},
	    {{" ,, west ,north,,"}, nullptr, {"north", "west"}},
	    {{"east*, west"}, nullptr, {"west"}},
	    {{"west, east*"}, nullptr, {"west"}},
	    {{"east*west"}, nullptr, {"west"}},
	    {{"east"}, "Cluster already in zel-done", {}},
	    {{"west, east"}, "Cluster already in zel-done", {}},
	    {{"west*"}, "Malformed zel-done (starred cluster isn't ours)", {}},
	    {{"*"}, "Malformed zel-done (unexpected *)", {}},
	    {{"west *north"}, "Malformed zel-done (unexpected *)", {}},
	    {{"east**"}, "Malformed zel-done (unexpected *)", {}},
	    {{""}, nullptr, {}},
	    {{"eas"}, nullptr, {"eas"}},
	    {{"eas*"}, "Malformed zel-done (starred cluster isn't ours)", {}},
	    {{"easts"}, nullptr, {"easts"}},
	    {{"EAST"}, nullptr, {"EAST"}},
	    {{"west\tx"}, nullptr, {"west\tx"}},
	    {{"west west"}, nullptr, {"west", "west"}},
	    {{"west", "north"}, "zel-done headers, aborting", {}},
	    // Mend: an empty first line hid the names of the second.
	    {{"east*", "west"}, "zel-done headers, aborting", {}},
	    {{"", "west"}, "zel-done headers, aborting", {}},
	    {{"", ""}, "zel-done headers, aborting", {}},
	};
	for (const DoneCase &c : cases) {
		std::string log = HEAD;
		const char *err;
		zel_req *req;

		// One header per entry, so two entries give the two-line refusal. Escaping lets the tab in
		// "west\tx" pass through the log's text form.
		for (const std::string &l : c.lines)
			log += "10 ReqHeader zel-done: " + QSL_Escape(l) + "\n";
		SCOPED_TRACE(log);
		log += TAIL;
		zt::Group g(log);
		req = build(g, &err);
		if (c.cause != nullptr) {
			EXPECT_EQ(req, nullptr);
			EXPECT_STREQ(err, c.cause);
			continue;
		}
		ASSERT_NE(req, nullptr) << err;
		EXPECT_EQ(zt::names(req->seen_clusters), c.seen);
		// The entries are bare clusters made for the request: even "west", which has a node in the
		// agent's map, carries none here.
		for (zel_cluster *cl : req->seen_clusters) {
			EXPECT_EQ(cl->magic, ZEL_CLUSTER_MAGIC);
			EXPECT_TRUE(cl->nodes.empty());
		}
		// The list is never copied into the headers.
		EXPECT_EQ(zt::slist(req->hdrs),
		    (strings{"accept:", "zel-xid: 10"}));
		zel_req_free(req);
	}
}

// Any sequence of records ends in a request or a refusal with a cause;
// each transaction sits in a block of its own, so ASan sees any read past
// the last record.
TEST_F(Build, ArbitraryRecordsEndInARequestOrACause)
{
	static const unsigned tags[] = {
		SLT_ReqStart, SLT_ReqMethod, SLT_ReqURL, SLT_ReqHeader,
		SLT_ReqUnset, SLT_QCL_call, SLT_QCL_return, SLT_RespStatus,
		SLT_Debug, SLT_QCL_Log, SLT_Storage, SLT_TTL, SLT_Link, 200,
	};
	// Includes prefixes without their colon, such as "zel-body" and "zel-done", and very short
	// texts, where a prefix compare could run past the end.
	static const char *const texts[] = {
		"", "deliver", "restart", "synth", "zel-body:", "zel-body:x",
		"zel-header:", "zel-header:X: y", "zel-forbid: *", "host:",
		"Host: a", "zel-done:", "zel-done: west", "zel-done: east*",
		"zel-done: *", "zel-done: east", "zel-instruction: forbid",
		"zel-", "z", "200", "X:", "GET", "/", "zel-body", "zel-done",
	};
	// A fixed seed makes the same sequence on each run, so a failing round can be repeated.
	std::mt19937 rng(4242);
	unsigned built = 0, refused = 0;

	for (int round = 0; round < 3000; round++) {
		zt::Group g;
		unsigned n = rng() % 12;

		for (unsigned i = 0; i < n; i++) {
			unsigned tag = tags[rng() % std::size(tags)];
			std::string p = texts[rng() % std::size(texts)];

			// One text in three gets up to 39 random bytes appended, NUL, CR and LF among them. Of
			// the others, one in four is cut to a random prefix; the + 1 allows the full length
			// and avoids a modulo by 0 for the empty text.
			if (rng() % 3 == 0) {
				size_t len = rng() % 40;
				for (size_t k = 0; k < len; k++)
					p += (char)(rng() % 256);
			} else if (rng() % 4 == 0) {
				p = p.substr(0, rng() % (p.size() + 1));
			}
			// Ids 0 to 2 mix records of several transactions in one group and include the id 0
			// that the builder refuses.
			g.add(rng() % 3, tag, p);
		}
		// n may be 0; one record then still gives the loop below something to build from, and it
		// must end in a refusal.
		if (g.size() == 0)
			g.add(1, SLT_End, "");
		for (QSL_transaction *const *pt = g.pt(); *pt != nullptr;
		    pt++) {
			const char *err = nullptr;
			zel_req *req = zel_req_build(&a.opts, *pt, &err);

			if (req != nullptr) {
				EXPECT_STREQ(err, "no error");
				EXPECT_NE(req->method, nullptr);
				EXPECT_NE(req->url, nullptr);
				// Whatever bytes went in, no header that comes out may hold a line break, as that
				// would start another header line.
				for (const std::string &h : zt::slist(req->hdrs)) {
					EXPECT_EQ(h.find_first_of("\r\n"),
					    std::string::npos);
				}
				zel_req_free(req);
				built++;
			} else {
				// Checked by itself, because a null pointer would count as different from "no
				// error" in the compare below.
				ASSERT_NE(err, nullptr);
				EXPECT_STRNE(err, "no error");
				refused++;
			}
		}
	}
	// Both outcomes must have occurred, or one branch above would have passed without being run.
	EXPECT_GT(built, 0u);
	EXPECT_GT(refused, 0u);
}

TEST_F(Build, ReferencesAndRelease)
{
	zel_req *req = a.request("/r", "west");

	ASSERT_NE(req, nullptr);
	req->refcnt++;
	// With two references held this only lowers the count, so the request may still be read in the
	// next lines.
	zel_req_free(req);
	EXPECT_EQ(req->magic, ZEL_REQ_MAGIC);
	EXPECT_EQ(req->refcnt, 1);
	zel_req_free(req);	// the last one frees; ASan checks the rest
}

// Each half breaks one condition and keeps the other valid, so the text matched shows which check
// stopped the process. The death test runs the call in a child process, which leaves this object
// usable for the second half.
TEST(BuildDeath, ReleaseOfAFreedRequestAborts)
{
	zel_req req{};

	req.magic = ZEL_REQ_MAGIC;
	req.refcnt = 0;
	EXPECT_DEATH(zel_req_free(&req), "refcnt");
	req.magic = 0;
	req.refcnt = 1;
	EXPECT_DEATH(zel_req_free(&req), "magic");
}

}  // namespace
