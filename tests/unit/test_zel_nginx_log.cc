// zel-nginx-log's modules: the access log line, nginx's cache files, the
// records, and the live log's replacement as the library's follower sees it.
#include <gtest/gtest.h>

#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"
#include "quarryapi/qtim.h"
#include "znl.h"
#include "znl_io.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line of the shipped format; fields replaced or removed by name.
std::string
make_line(const std::map<std::string, std::string> &change = {},
    const std::vector<std::string> &drop = {})
{
	std::map<std::string, std::string> f = {
		{"zel", "2"}, {"time", "1718000000.250"}, {"request_time", "0.004"},
		{"request_id", "0123456789abcdef0123456789abcdef"}, {"addr", "192.0.2.7"},
		{"port", "51234"}, {"method", "GET"}, {"request_uri", "/a/b?x=1"},
		{"uri", "/a/b"}, {"is_args", "?"}, {"args", "x=1"}, {"protocol", "HTTP/1.1"},
		{"request_length", "83"}, {"status", "200"}, {"cache", "MISS"},
		{"upstream_status", "200"}, {"key", "httpwww.example.com/a/b?x=1"},
		{"cache_control", "max-age=120"}, {"expires", ""}, {"x_accel_expires", ""},
		{"set_cookie", ""}, {"vary", ""},
		{"headers", "Host: www.example.com\\nAccept: */*\\nX-Empty:"}, {"body", ""},
		{"host", "www.example.com"}, {"from_node", "0"},
	};
	std::string out = "{";

	for (auto &[k, v] : change)
		f[k] = v;
	for (auto &k : drop)
		f.erase(k);
	// The order of the shipped format.
	for (int i = 0; i < F__MAX; i++) {
		auto it = f.find(znl_field_name[i]);
		if (it == f.end())
			continue;
		if (out.size() > 1)
			out += ",";
		out += "\"" + it->first + "\":\"" + it->second + "\"";
		f.erase(it);
	}
	for (auto &[k, v] : f)
		out += ",\"" + k + "\":\"" + v + "\"";
	return out + "}";
}

TEST(NginxLine, ParsesTheShippedFormat)
{
	znl_line ln;
	std::string err;

	ASSERT_TRUE(znl_parse_line(make_line(), &ln, &err)) << err;
	EXPECT_EQ(ln.val[F_REQUEST_URI], "/a/b?x=1");
	EXPECT_EQ(ln.val[F_HEADERS], "Host: www.example.com\nAccept: */*\nX-Empty:");
	// Blanks between the tokens, fields in another order, unknown fields.
	std::string l = make_line({{"zz_extra", "whatever"}});
	l.insert(1, " \t");
	ASSERT_TRUE(znl_parse_line(l, &ln, &err)) << err;
}

TEST(NginxLine, DecodesEscapesAndKeepsBytes)
{
	struct {
		const char *json;	// the value as written in the line
		std::string want;
	} cases[] = {
		{"a\\\"b\\\\c\\/d", "a\"b\\c/d"},
		{"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
		{"\\u0001\\u001F", "\x01\x1f"},
		{"\\u00e9\\u20ac", "\xc3\xa9\xe2\x82\xac"},
		{"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
		// nginx passes bytes that are not UTF-8 as they are.
		{"a\xff\xfe" "b", "a\xff\xfe" "b"},
		{"\xef\xbf\xbd", "\xef\xbf\xbd"},
		{"\xc3\xa9\xff", "\xc3\xa9\xff"},
		{"\\u0000\xff", std::string("\0\xff", 2)},
		// Beside the bytes that stand in for them while parsing.
		{"!\xff", "!\xff"},
		{"\\u0021\xff", "!\xff"},
		{"\\u0021#\\u0024\xff%", "!#$\xff%"},
	};
	znl_line ln;
	std::string err;

	for (auto &c : cases) {
		ASSERT_TRUE(znl_parse_line(make_line({{"args", c.json}}), &ln, &err))
		    << c.json << ": " << err;
		EXPECT_EQ(ln.val[F_ARGS], c.want) << c.json;
	}
}

TEST(NginxLine, BytesNotUtf8KeepTheirPlace)
{
	// In several fields, in a name of another field, and escaped.
	std::string l = make_line({{"uri", "/\xfa\\\"\xfb"}, {"args", "\xfc"},
	    {"zz\xfd", "\xfe\\u00e9"}, {"zz_after", "\xf0\x9f\x98\x80\xff"}});
	znl_line ln;
	std::string err;

	ASSERT_TRUE(znl_parse_line(l, &ln, &err)) << err;
	EXPECT_EQ(ln.val[F_URI], "/\xfa\"\xfb");
	EXPECT_EQ(ln.val[F_ARGS], "\xfc");
	EXPECT_EQ(ln.val[F_HEADERS], "Host: www.example.com\nAccept: */*\nX-Empty:");
	// The next line has its own values.
	ASSERT_TRUE(znl_parse_line(make_line(), &ln, &err)) << err;
	EXPECT_EQ(ln.val[F_URI], "/a/b");
}

std::string
replace(std::string s, const std::string &from, const std::string &to)
{
	size_t at = s.find(from);

	EXPECT_NE(at, std::string::npos) << from;
	return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

// The parser's message for a brace, comma, colon or name out of place.
#define STRUCTURE	"not one JSON object"
// The bytes that stand in for those not UTF-8 while a line is parsed.
#define STAND_INS	"!#$%&'()*;<=>?@^_`|~"

TEST(NginxLine, RefusesWhatIsNotTheFormat)
{
	std::string good = make_line();
	struct {
		std::string line;
		const char *err;	// a part of the message
	} cases[] = {
		{"", "not a JSON object: expected '{' at column 1"},
		{"  \t", "not a JSON object: expected '{' at column 4"},
		{"192.0.2.7 - - [18/Dec/2026] \"GET / HTTP/1.1\" 200", "not a JSON object"},
		{"[" + good + "]", "not a JSON object"},
		{good.substr(0, good.size() - 1), STRUCTURE},
		{good.substr(0, 40), "unterminated string"},
		{good + "x", STRUCTURE},
		{good + good, STRUCTURE},
		{"{\"zel\" \"1\"}", STRUCTURE},
		{"{\"zel\":}", STRUCTURE},
		{"{\"zel\":\"1\",}", STRUCTURE},
		{"{zel:\"1\"}", STRUCTURE},
		{"{\"zel\":{\"a\":\"1\"}}", "nested value in field \"zel\""},
		{"{\"zel\":[\"1\"]}", "nested value"},
		{"{\"zz\":[\"1\"]}", "nested value"},
		{"{\"zel\":nope}", "expected a value"},
		{"{\"zel\":tru}", "expected a value"},
		{"{\"zel\":\"a\x01" "b\"}", "control byte in a string at column 10"},
		{"{\"zel\":\"a\nb\"}", "control byte in a string at column 10"},
		{"{\"z\\\"\":\"a\\\"\tb\"}", "control byte in a string at column 12"},
		{"{\"zel\":\"\\x41\"}", "bad escape"},
		{"{\"zel\":\"\\u12\"}", "bad escape"},
		{"{\"zel\":\"\\u12", "unterminated string"},
		{"{\"zel\":\"\\ud800\"}", "lone surrogate"},
		{"{\"zel\":\"\\ud800\\u0041\"}", "lone surrogate"},
		{"{\"zel\":\"\\udc00\"}", "lone surrogate"},
		{"{\"zel\":\"1\",\"zel\":\"1\"}", "field \"zel\" given twice"},
		{"{}", "missing field \"zel\""},
		{make_line({}, {"key"}), "missing field \"key\""},
		{make_line({}, {"body"}), "missing field \"body\""},
		{make_line({}, {"host"}), "missing field \"host\""},
		{make_line({}, {"from_node"}), "missing field \"from_node\""},
		// Every field of ours is a string; nginx writes nothing else.
		{replace(good, "\"status\":\"200\"", "\"status\":200"), "field \"status\": not a string"},
		{replace(good, "\"body\":\"\"", "\"body\":null"), "field \"body\": not a string"},
		// Numbers in other fields are JSON's.
		{"{\"zz\":01}", "expected a value"},
		{"{\"zz\":0x12}", "expected a value"},
		// Bytes that are not UTF-8 outside a string, whatever stands in
		// for them.
		{"{\"zz\":\xff}", STRUCTURE},
		{good + "\xff", STRUCTURE},
		{"{\"zz\":\"\xff\"}\xff", STRUCTURE},
		// A line that holds every stand-in.
		{replace(good, "\"vary\":\"\"", std::string("\"vary\":\"\xff") + STAND_INS + "\""),
		    "not UTF-8 and no stand-in"},
	};
	znl_line ln;
	std::string err;

	for (auto &c : cases) {
		err.clear();
		EXPECT_FALSE(znl_parse_line(c.line, &ln, &err)) << c.line;
		EXPECT_NE(err.find(c.err), std::string::npos) << c.line << ": " << err;
	}
}

TEST(NginxLine, HugeLinesParseInLinearTime)
{
	// A value of 4 MB, and 100 000 unknown fields: no quadratic work, no
	// limit here (the follower skips lines above ZNL_LINE_MAX).
	std::string big(4u << 20, 'x');
	std::string many = "{";
	znl_line ln;
	std::string err;

	ASSERT_TRUE(znl_parse_line(make_line({{"args", big}}), &ln, &err)) << err;
	EXPECT_EQ(ln.val[F_ARGS].size(), big.size());
	for (int i = 0; i < 100000; i++)
		many += "\"f" + std::to_string(i) + "\":\"v\",";
	many += make_line().substr(1);
	ASSERT_TRUE(znl_parse_line(many, &ln, &err)) << err;
}

bool
request(const std::string &line, znl_line *ln, znl_req *r, std::string *err)
{
	return znl_parse_line(line, ln, err) && znl_request(*ln, r, err);
}

TEST(NginxRequest, ReadsTheRequest)
{
	znl_line ln;
	znl_req r;
	std::string err;

	ASSERT_TRUE(request(make_line(), &ln, &r, &err)) << err;
	EXPECT_FALSE(r.sub);
	EXPECT_EQ(r.method, "GET");
	EXPECT_EQ(r.url, "/a/b?x=1");
	EXPECT_DOUBLE_EQ(r.time, 1718000000.25);
	EXPECT_NEAR(r.start, 1718000000.246, 1e-6);
	EXPECT_EQ(r.status, 200);
	EXPECT_TRUE(r.fetch);
	EXPECT_EQ(r.be_status, 200);
	EXPECT_EQ(r.headers, (std::vector<std::string_view>{"Host: www.example.com",
	    "Accept: */*", "X-Empty:"}));
	EXPECT_FALSE(r.has_body);
	EXPECT_EQ(r.host, "www.example.com");
	EXPECT_FALSE(r.from_node);
	// Only "1" is a peer's agent; an IPv6 literal is a host.
	for (const char *f : {"0", "", "true", "01", "1 "}) {
		ASSERT_TRUE(request(make_line({{"from_node", f}}), &ln, &r, &err)) << err;
		EXPECT_FALSE(r.from_node) << f;
	}
	ASSERT_TRUE(request(make_line({{"from_node", "1"}, {"host", "[::1]"}}), &ln, &r, &err));
	EXPECT_TRUE(r.from_node);
	EXPECT_EQ(r.host, "[::1]");
}

TEST(NginxRequest, AnIncludeIsAGetOfItsOwnTarget)
{
	znl_line ln;
	znl_req r;
	std::string err;

	// The method, request_uri and body of a subrequest are the page's.
	ASSERT_TRUE(request(make_line({{"request_length", "0"}, {"method", "POST"},
	    {"uri", "/frag/nav.html"}, {"is_args", "?"}, {"args", "v=2"},
	    {"body", "eD0x"}}), &ln, &r, &err)) << err;
	EXPECT_TRUE(r.sub);
	EXPECT_EQ(r.method, "GET");
	EXPECT_EQ(r.url, "/frag/nav.html?v=2");
	EXPECT_FALSE(r.has_body);
	EXPECT_FALSE(r.body_lost);
}

TEST(NginxRequest, FetchAndBody)
{
	struct {
		const char *cache, *upstream;
		bool fetch;
		int be_status;
	} fetches[] = {
		{"MISS", "200", true, 200},
		{"EXPIRED", "304", true, 304},
		{"BYPASS", "200", true, 200},
		{"REVALIDATED", "304", true, 304},
		{"", "200", true, 200},		// no proxy_cache there
		{"MISS", "502, 200", true, 200},
		{"MISS", "504 : 404", true, 404},
		{"HIT", "", false, 0},
		{"STALE", "502", false, 502},
		{"UPDATING", "", false, 0},
		{"MISS", "", false, 0},
		{"MISS", "-", false, 0},
		{"", "", false, 0},
	};
	znl_line ln;
	znl_req r;
	std::string err;

	for (auto &c : fetches) {
		ASSERT_TRUE(request(make_line({{"cache", c.cache}, {"upstream_status", c.upstream}}),
		    &ln, &r, &err)) << err;
		EXPECT_EQ(r.fetch, c.fetch) << c.cache << " " << c.upstream;
		if (c.fetch) {
			EXPECT_EQ(r.be_status, c.be_status) << c.upstream;
		}
	}

	ASSERT_TRUE(request(make_line({{"method", "POST"}, {"body", "YQD/eg=="}}), &ln, &r, &err));
	EXPECT_TRUE(r.has_body);
	EXPECT_EQ(r.body, std::string("a\0\xffz", 4));
	ASSERT_TRUE(request(make_line({{"method", "POST"}, {"body", "-"}}), &ln, &r, &err));
	EXPECT_FALSE(r.has_body);
	EXPECT_TRUE(r.body_lost);
}

TEST(NginxRequest, RefusesFieldsItCannotSend)
{
	struct {
		std::map<std::string, std::string> change;
		const char *err;
	} cases[] = {
		{{{"zel", "1"}}, "field \"zel\": log format version \"2\" expected"},
		{{{"zel", ""}}, "field \"zel\": log format version \"2\" expected"},
		{{{"time", "yesterday"}}, "field \"time\""},
		{{{"time", "1e999"}}, "field \"time\""},
		{{{"time", "-5"}}, "field \"time\""},
		// Past any year nginx's clock could give: no microseconds to write.
		{{{"time", "17180000006600000000"}}, "field \"time\""},
		{{{"time", "0x10"}}, "field \"time\""},
		{{{"request_time", "1e13"}}, "field \"request_time\""},
		{{{"request_time", ""}}, "field \"request_time\""},
		{{{"request_length", "-1"}}, "field \"request_length\""},
		{{{"status", "2000"}}, "field \"status\""},
		{{{"status", "ok"}}, "field \"status\""},
		{{{"method", "GE T"}}, "field \"method\": not a method"},
		{{{"method", std::string(65, 'G')}}, "field \"method\""},
		{{{"request_uri", "/a b"}}, "field \"request_uri\""},
		{{{"request_uri", "/a\\u007f"}}, "field \"request_uri\""},
		{{{"request_uri", "/a\\u0000b"}}, "field \"request_uri\""},
		{{{"request_uri", "/" + std::string(70000, 'a')}}, "field \"request_uri\""},
		{{{"request_length", "0"}, {"uri", "/a\\tb"}}, "field \"uri\""},
		{{{"addr", ""}}, "field \"addr\""},
		{{{"port", "99999"}}, "field \"port\""},
		{{{"protocol", "HTTP/1.1 x"}}, "field \"protocol\""},
		{{{"headers", "Host: a\\nno colon"}}, "field \"headers\": not a header line"},
		{{{"headers", ": empty name"}}, "field \"headers\""},
		{{{"headers", "X-A: a\\rb"}}, "field \"headers\""},
		{{{"headers", "X-A: a\\u0000b"}}, "field \"headers\""},
		{{{"headers", "X-A: " + std::string(70000, 'a')}}, "a header line too long"},
		{{{"body", "a*b="}}, "field \"body\": not base64"},
		{{{"host", "Www.example.com"}}, "field \"host\": not a host"},
		{{{"host", "www.example.com "}}, "field \"host\""},
		{{{"host", "a/b"}}, "field \"host\""},
		{{{"host", "a\\u0001b"}}, "field \"host\""},
		{{{"host", "a\\u0000b"}}, "field \"host\""},
		{{{"host", "caf\\u00e9"}}, "field \"host\""},
	};
	znl_line ln;
	znl_req r;
	std::string err;

	for (auto &c : cases) {
		std::string line = make_line(c.change);
		ASSERT_TRUE(znl_parse_line(line, &ln, &err)) << err;
		err.clear();
		EXPECT_FALSE(znl_request(ln, &r, &err)) << line.substr(0, 200);
		EXPECT_NE(err.find(c.err), std::string::npos) << err;
	}
}

TEST(NginxRequest, WhatIsLeftOutOfTheLiveLog)
{
	struct {
		const char *headers;	// as zel.js logs them
		const char *from_node, *host;
		znl_drop_e want;
	} cases[] = {
		{"Accept: */*", "0", "www.example.com", drop_no},
		// Any line named zel-..., whatever its case and value, from a client.
		{"zel-done:", "0", "www.example.com", drop_zel},
		{"zel-done:   ", "0", "www.example.com", drop_zel},
		{"zel-done:\\nzel-done: london", "0", "www.example.com", drop_zel},
		{"Accept: */*\\nZEL-Done: london, tokyo", "0", "www.example.com", drop_zel},
		{"Zel-Foo: 1", "", "www.example.com", drop_zel},
		{"zel-token:", "0", "www.example.com", drop_zel},
		{"zel-:", "0", "www.example.com", drop_zel},
		// Not zel- names.
		{"X-Zel-Done: a\\nzel: a\\nzeldone: a\\nzel_done: a", "0", "www.example.com", drop_no},
		// A peer's agent sends them.
		{"zel-done: london\\nzel-version: 3.0", "1", "www.example.com", drop_no},
		// No host: HTTP/1.0 without Host, and no server_name.
		{"Accept: */*", "0", "", drop_host},
		{"Accept: */*", "1", "", drop_host},
		{"zel-done: a", "0", "", drop_zel},
	};
	znl_line ln;
	znl_req r;
	std::string err;

	for (auto &c : cases) {
		ASSERT_TRUE(request(make_line({{"headers", c.headers}, {"from_node", c.from_node},
		    {"host", c.host}}), &ln, &r, &err)) << err;
		EXPECT_EQ(znl_drop(r), c.want) << c.headers << " from_node " << c.from_node;
	}
}

TEST(NginxRequest, CredentialsKeepAnObjectFromThePeers)
{
	struct {
		const char *headers, *cache_control;
		bool withheld;
	} cases[] = {
		{"Accept: */*", "max-age=60", false},
		{"Authorization:", "max-age=60", true},
		{"Authorization: Basic dTpw", "max-age=60", true},
		{"authorization:", "", true},
		{"AUTHORIZATION:", "private, max-age=60", true},
		{"Authorization:", "public, max-age=60", false},
		{"Authorization:", "max-age=60, s-maxage=30", false},
		{"Authorization:", "Must-Revalidate,max-age=60", false},
		{"Authorization:", "PUBLIC", false},
		// Not those directives: other names, in an argument, quoted.
		{"Authorization:", "x-public, max-age=60", true},
		{"Authorization:", "publicity=1", true},
		{"Authorization:", "s-maxage-x=1", true},
		{"Authorization:", "max-age=60, x=public", true},
		{"Authorization:", "private=\\\"set-cookie, public\\\", max-age=60", true},
		{"Authorization:", "x=\\\"a\\\\\\\", public\\\"", true},
		{"Authorization:", "x=\\\"a\\\\\\\\\\\", public", false},
		// Proxy credentials are the proxy's, not the client's to the origin.
		{"Proxy-Authorization: Basic dTpw", "max-age=60", false},
		{"X-Authorization: a", "max-age=60", false},
	};
	znl_line ln;
	znl_req r;
	std::string err;

	for (auto &c : cases) {
		ASSERT_TRUE(request(make_line({{"headers", c.headers}, {"cache_control",
		    c.cache_control}}), &ln, &r, &err)) << err;
		EXPECT_EQ(znl_withheld(ln, r), c.withheld) << c.headers << " / " << c.cache_control;
	}
}

TEST(NginxRequest, Base64)
{
	struct {
		const char *in;
		bool ok;
		std::string out;
	} cases[] = {
		{"", true, ""}, {"YQ==", true, "a"}, {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
		{"YQ", true, "a"}, {"+/8=", true, "\xfb\xff"},
		{"Y", false, ""}, {"YQ=x", false, ""}, {"YQ===", false, ""}, {"Y Q==", false, ""},
		{"YQ=", false, ""}, {"-_8=", false, ""},
	};
	std::string out;

	for (auto &c : cases) {
		EXPECT_EQ(znl_base64(c.in, &out), c.ok) << c.in;
		if (c.ok) {
			EXPECT_EQ(out, c.out) << c.in;
		}
	}
}

// Cache files.

void
md5(std::string_view s, unsigned char out[16])
{
	ASSERT_TRUE(EVP_Digest(s.data(), s.size(), out, nullptr, EVP_md5(), nullptr));
}

std::string
hex(const unsigned char *p, size_t n)
{
	char b[3];
	std::string s;

	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", p[i]);
		s += b;
	}
	return s;
}

struct cache_file {
	uint64_t version = ZNL_CACHE_VERSION;
	int64_t valid_sec = 1718000120;
	unsigned valid_msec = 0;
	int64_t date = 1718000000;
	std::string key = "httpwww.example.com/a/b?x=1";
	std::string vary;
	unsigned char variant[16] = {};
	int header_start_delta = 0;

	// The bytes nginx writes: the header record, the key line, the
	// response header.
	std::string
	bytes() const
	{
		std::string b(ZNL_CACHE_HDR_LEN, '\0');
		uint16_t u16;

		memcpy(&b[0], &version, 8);
		memcpy(&b[8], &valid_sec, 8);
		memcpy(&b[40], &date, 8);
		u16 = (uint16_t)valid_msec;
		memcpy(&b[52], &u16, 2);
		u16 = (uint16_t)(ZNL_CACHE_HDR_LEN + 6 + key.size() + 1 + header_start_delta);
		memcpy(&b[54], &u16, 2);
		u16 = (uint16_t)(u16 + 40);
		memcpy(&b[56], &u16, 2);
		b[187] = (char)vary.size();
		memcpy(&b[188], vary.data(), vary.size());
		memcpy(&b[316], variant, 16);
		return b + "\nKEY: " + key + "\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
	}
};

TEST(NginxCache, HeaderFields)
{
	cache_file f;
	f.valid_msec = 250;
	f.vary = "Accept-Encoding";
	memset(f.variant, 0xab, 16);
	std::string b = f.bytes();
	znl_cache_hdr h;

	ASSERT_EQ(znl_cache_header(reinterpret_cast<const unsigned char *>(b.data()), b.size(), &h),
	    hdr_ok);
	EXPECT_EQ(h.version, 5u);
	EXPECT_EQ(h.valid_sec, 1718000120);
	EXPECT_EQ(h.valid_msec, 250u);
	EXPECT_EQ(h.date, 1718000000);
	EXPECT_EQ(h.key, f.key);
	EXPECT_EQ(h.vary, "Accept-Encoding");
	std::string ab;
	for (int i = 0; i < 16; i++)
		ab += "ab";
	EXPECT_EQ(hex(h.variant, 16), ab);
}

TEST(NginxCache, HeaderTable)
{
	struct {
		const char *name;
		void (*set)(cache_file &);
		size_t cut;		// bytes kept, 0 all
		znl_hdr_e want;
	} cases[] = {
		{"version 5", [](cache_file &) {}, 0, hdr_ok},
		{"version 3", [](cache_file &f) { f.version = 3; }, 0, hdr_version},
		{"version 4", [](cache_file &f) { f.version = 4; }, 0, hdr_version},
		{"version 6", [](cache_file &f) { f.version = 6; }, 0, hdr_version},
		{"version 5 in 32 bits, garbage above", [](cache_file &f) { f.version = 0x100000005ull; },
		    0, hdr_version},
		{"fewer than 8 bytes", [](cache_file &) {}, 7, hdr_short},
		{"header record cut", [](cache_file &) {}, 200, hdr_short},
		{"key line cut", [](cache_file &) {}, ZNL_CACHE_HDR_LEN + 10, hdr_short},
		{"valid_msec 1000", [](cache_file &f) { f.valid_msec = 1000; }, 0, hdr_bad},
		{"header_start after the key line", [](cache_file &f) { f.header_start_delta = 3; },
		    0, hdr_bad},
		{"header_start inside it", [](cache_file &f) { f.header_start_delta = -2; }, 0, hdr_bad},
		{"empty key", [](cache_file &f) { f.key = ""; }, 0, hdr_ok},
	};

	for (auto &c : cases) {
		cache_file f;
		c.set(f);
		std::string b = f.bytes();
		znl_cache_hdr h;
		if (c.cut)
			b.resize(c.cut);
		EXPECT_EQ(znl_cache_header(reinterpret_cast<const unsigned char *>(b.data()),
		    b.size(), &h), c.want) << c.name;
	}
	// Not the key line where it belongs, and a vary too long.
	std::string b = cache_file().bytes();
	b[ZNL_CACHE_HDR_LEN + 1] = 'k';
	znl_cache_hdr h;
	EXPECT_EQ(znl_cache_header(reinterpret_cast<const unsigned char *>(b.data()), b.size(), &h),
	    hdr_bad);
	b = cache_file().bytes();
	b[187] = (char)129;
	EXPECT_EQ(znl_cache_header(reinterpret_cast<const unsigned char *>(b.data()), b.size(), &h),
	    hdr_bad);
}

TEST(NginxCache, PathsAndFileNames)
{
	unsigned char m[16];
	md5("httpwww.example.com/a/b?x=1", m);
	std::string name = hex(m, 16);
	struct {
		const char *arg;
		bool ok;
		std::string file;	// for the md5 above
	} cases[] = {
		{"/var/cache/nginx/zel:1:2", true, "/var/cache/nginx/zel/" + name.substr(31, 1) + "/" +
		    name.substr(29, 2) + "/" + name},
		{"/c:2", true, "/c/" + name.substr(30, 2) + "/" + name},
		{"/c:1:1:2", true, "/c/" + name.substr(31, 1) + "/" + name.substr(30, 1) + "/" +
		    name.substr(28, 2) + "/" + name},
		{"/c", true, "/c/" + name},
		{"/c/", true, "/c/" + name},
		{"/c:d:1", false, ""},
		{"/c:1:2:1:2", false, ""},
		{"/c:3", false, ""},
		{"/c:", false, ""},
		{":1", false, ""},
		{"", false, ""},
	};

	for (auto &c : cases) {
		znl_cache_path cp;
		std::string err;
		EXPECT_EQ(znl_cache_path_parse(c.arg, &cp, &err), c.ok) << c.arg;
		if (c.ok && !c.file.empty()) {
			EXPECT_EQ(znl_cache_file(cp, m), c.file) << c.arg;
		}
		if (!c.ok) {
			EXPECT_FALSE(err.empty());
		}
	}
	znl_cache_path cp;
	std::string err;
	ASSERT_TRUE(znl_cache_path_parse("/var/cache/nginx/zel:1:2", &cp, &err));
	EXPECT_EQ(cp.dir, "/var/cache/nginx/zel");
	EXPECT_EQ(cp.levels, (std::vector<unsigned>{1, 2}));
}

TEST(NginxCache, VariantsAsNginxFilesThem)
{
	// Files nginx 1.22 wrote for a "Vary: Accept-Encoding" response.
	unsigned char m[16], v[16];
	md5("http127.0.0.1/vary1", m);
	ASSERT_EQ(hex(m, 16), "ce204cc196b405937a7f30cc7380acbc");
	struct {
		const char *vary;
		std::vector<std::string_view> headers;
		const char *want;
	} cases[] = {
		{"Accept-Encoding", {"Host: x", "Accept-Encoding: gzip"},
		    "1e293c7690651f58822de1d0327fc648"},
		{"Accept-Encoding", {"Accept-Encoding: br,  gzip"}, "6522bb006631628d3d87134c85ace7dc"},
		// Blanks and empty items do not count for Accept-*, nor the case of names.
		{"accept-encoding", {"accept-encoding: br,gzip,"}, "6522bb006631628d3d87134c85ace7dc"},
		{" Accept-Encoding ,", {"Accept-Encoding: br", "Accept-Encoding: gzip"},
		    "6522bb006631628d3d87134c85ace7dc"},
	};

	for (auto &c : cases) {
		znl_cache_variant(m, c.vary, c.headers, v);
		EXPECT_EQ(hex(v, 16), c.want) << c.vary;
	}
	// Other headers count as sent, several joined with ",", a missing one empty.
	unsigned char a[16], b[16];
	znl_cache_variant(m, "X-A", {"X-A: 1", "X-A: 2"}, a);
	znl_cache_variant(m, "X-A", {"X-A: 1,2"}, b);
	EXPECT_EQ(hex(a, 16), hex(b, 16));
	znl_cache_variant(m, "X-A", {"X-A: 1, 2"}, b);
	EXPECT_NE(hex(a, 16), hex(b, 16));
	znl_cache_variant(m, "X-A", {}, a);
	znl_cache_variant(m, "X-A", {"X-A:"}, b);
	EXPECT_EQ(hex(a, 16), hex(b, 16));
}

// A scratch directory, removed with what it holds.
class Scratch : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		char t[] = "/tmp/znl-XXXXXX";
		ASSERT_NE(mkdtemp(t), nullptr);
		dir = t;
	}

	void
	TearDown() override
	{
		if (dir.empty())
			return;
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	std::string dir;
};

// The names in a directory, dot files too, one a line.
std::string
names(const std::string &dir)
{
	std::string cmd = "ls -A '" + dir + "'";
	FILE *ls = popen(cmd.c_str(), "r");
	char buf[256] = "";

	EXPECT_NE(ls, nullptr);
	if (ls == nullptr)
		return "";
	(void)!fread(buf, 1, sizeof buf - 1, ls);
	pclose(ls);
	return buf;
}

class CacheDir : public Scratch {
protected:
	void
	SetUp() override
	{
		std::string err;

		ASSERT_NO_FATAL_FAILURE(Scratch::SetUp());
		ASSERT_TRUE(znl_cache_path_parse(dir + ":1:2", &cp, &err));
	}

	// A cache file filed under md5 name, its time set to mtime.
	void
	put(const unsigned char name[16], const cache_file &f, double mtime)
	{
		std::string path = znl_cache_file(cp, name);
		std::string d = path.substr(0, path.rfind('/'));
		std::string cmd = "mkdir -p '" + d + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
		FILE *fp = fopen(path.c_str(), "wb");
		ASSERT_NE(fp, nullptr);
		std::string b = f.bytes();
		ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
		ASSERT_EQ(fclose(fp), 0);
		struct timespec ts[2];
		ts[0].tv_sec = ts[1].tv_sec = (time_t)mtime;
		ts[0].tv_nsec = ts[1].tv_nsec = (long)((mtime - (double)(time_t)mtime) * 1e9);
		ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
	}

	void
	decide(const std::string &line, znl_verdict *v, double now = 1718000000.5)
	{
		std::string err;
		ASSERT_TRUE(request(line, &ln, &r, &err)) << err;
		znl_cache_decide({cp}, r, now, v);
	}

	znl_cache_path cp;
	znl_line ln;
	znl_req r;
};

TEST_F(CacheDir, StoredWhenThisRequestWroteTheFile)
{
	unsigned char m[16];
	md5("httpwww.example.com/a/b?x=1", m);
	cache_file f;
	f.valid_sec = 1718000001;
	f.valid_msec = 100;
	znl_verdict v;

	// The request ran from .246 to .250.
	struct {
		const char *name;
		double mtime;
		znl_stored_e want;
	} times[] = {
		{"written during the request", 1718000000.249, st_yes},
		{"within the clocks' slack", 1718000000.21, st_yes},
		{"behind nginx's lagging clock", 1718000000.4, st_yes},
		{"written before the request", 1718000000.1, st_no},
		{"written by a later request", 1718000001.5, st_no},
	};
	for (auto &t : times) {
		put(m, f, t.mtime);
		decide(make_line(), &v);
		EXPECT_EQ(v.stored, t.want) << t.name;
	}
	put(m, f, 1718000000.249);
	decide(make_line(), &v);
	ASSERT_EQ(v.stored, st_yes);
	// What is left of the validity, fractions kept: 0.6 s is not 0.
	EXPECT_NEAR(v.ttl, 0.6, 1e-6);
	EXPECT_EQ(v.date, 1718000000);
	EXPECT_EQ(v.path, 0u);
	decide(make_line(), &v, 1718000002);
	EXPECT_EQ(v.stored, st_yes);
	EXPECT_LT(v.ttl, 0);

	// No fetch, another key in the file, no file at all.
	decide(make_line({{"cache", "HIT"}, {"upstream_status", ""}}), &v);
	EXPECT_EQ(v.stored, st_no);
	cache_file other = f;
	other.key = "httpwww.example.com/a/b?x=2";
	put(m, other, 1718000000.249);
	decide(make_line(), &v);
	EXPECT_EQ(v.stored, st_no);
	decide(make_line({{"key", "httpwww.example.com/none"}}), &v);
	EXPECT_EQ(v.stored, st_no);
	EXPECT_EQ(v.why, "");

	// A format we do not know.
	cache_file v4 = f;
	v4.version = 4;
	put(m, v4, 1718000000.249);
	decide(make_line(), &v);
	EXPECT_EQ(v.stored, st_unknown);
	EXPECT_EQ(v.version, 4u);
}

TEST_F(CacheDir, ASecondVariantIsFiledUnderItsOwnName)
{
	unsigned char m[16], gz[16], br[16];
	std::string key = "httpwww.example.com/a/b?x=1";
	md5(key, m);
	znl_cache_variant(m, "Accept-Encoding", {"Accept-Encoding: gzip"}, gz);
	znl_cache_variant(m, "Accept-Encoding", {"Accept-Encoding: br"}, br);
	cache_file first, second;
	first.vary = second.vary = "Accept-Encoding";
	memcpy(first.variant, gz, 16);
	memcpy(second.variant, br, 16);
	second.valid_sec = 1718000060;
	put(m, first, 1718000000.1);
	put(br, second, 1718000000.249);
	znl_verdict v;

	decide(make_line({{"headers", "Host: www.example.com\\nAccept-Encoding: br"}}), &v);
	ASSERT_EQ(v.stored, st_yes);
	EXPECT_NEAR(v.ttl, 59.5, 1e-6);
	// The gzip variant in the key's own file is older than this request.
	decide(make_line({{"headers", "Host: www.example.com\\nAccept-Encoding: gzip"}}), &v);
	EXPECT_EQ(v.stored, st_no);
	decide(make_line({{"headers", "Host: www.example.com\\nAccept-Encoding: deflate"}}), &v);
	EXPECT_EQ(v.stored, st_no);
}

TEST_F(CacheDir, SeveralPathsAndUnreadableFiles)
{
	unsigned char m[16];
	md5("httpwww.example.com/a/b?x=1", m);
	znl_cache_path second;
	std::string err;
	ASSERT_TRUE(znl_cache_path_parse(dir + "/two:2", &second, &err));
	std::string path = znl_cache_file(second, m);
	std::string cmd = "mkdir -p '" + path.substr(0, path.rfind('/')) + "'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	FILE *fp = fopen(path.c_str(), "wb");
	ASSERT_NE(fp, nullptr);
	std::string b = cache_file().bytes();
	fwrite(b.data(), 1, b.size(), fp);
	fclose(fp);
	struct timespec ts[2] = {{1718000000, 249000000}, {1718000000, 249000000}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
	znl_verdict v;
	ASSERT_TRUE(request(make_line(), &ln, &r, &err));
	znl_cache_decide({cp, second}, r, 1718000000.5, &v);
	EXPECT_EQ(v.stored, st_yes);
	EXPECT_EQ(v.path, 1u);

	// A directory where the file should be: not stored, nothing to say.
	cmd = "mkdir -p '" + znl_cache_file(cp, m) + "'";
	ASSERT_EQ(system(cmd.c_str()), 0);
	znl_cache_decide({cp}, r, 1718000000.5, &v);
	EXPECT_EQ(v.stored, st_no);
	EXPECT_EQ(v.why, "");
	EXPECT_EQ(v.not_file, "");

	// Another user's FIFO (without a writer: an open that waited would
	// never end), or a link to a good file: not stored, and said.
	std::string file = znl_cache_file(cp, m);
	ASSERT_EQ(rmdir(file.c_str()), 0);
	ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
	znl_cache_decide({cp}, r, 1718000000.5, &v);
	EXPECT_EQ(v.stored, st_no);
	EXPECT_EQ(v.not_file, file + ": not a regular file (a FIFO)");
	ASSERT_EQ(unlink(file.c_str()), 0);
	ASSERT_EQ(symlink(path.c_str(), file.c_str()), 0);
	znl_cache_decide({cp}, r, 1718000000.5, &v);
	EXPECT_EQ(v.stored, st_no);
	EXPECT_EQ(v.not_file, file + ": not a regular file (a symbolic link)");
}

class NginxFiles : public Scratch {};

TEST_F(NginxFiles, OnlyRegularFilesAreRead)
{
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
	FILE *fp = fopen((dir + "/file").c_str(), "w");
	ASSERT_NE(fp, nullptr);
	fclose(fp);
	ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
	struct {
		std::string path;
		bool nofollow;
		znl_open_e want;
		const char *why;
	} cases[] = {
		{dir + "/file", true, open_ok, ""},
		{dir + "/link", false, open_ok, ""},
		{dir + "/link", true, open_not_file, "not a regular file (a symbolic link)"},
		{dir + "/fifo", false, open_not_file, "not a regular file (a FIFO)"},
		{"/dev/zero", false, open_not_file, "not a regular file (a character device)"},
		{"/dev/null", true, open_not_file, "not a regular file (a character device)"},
		{dir, false, open_not_file, "not a regular file (a directory)"},
		{dir + "/none", false, open_missing, "No such file or directory"},
		{dir + "/file/x", false, open_missing, "Not a directory"},
	};

	for (auto &c : cases) {
		int fd = -2;
		struct stat st;
		std::string why;
		EXPECT_EQ(znl_open_file(c.path, c.nofollow, &fd, &st, &why), c.want) << c.path;
		EXPECT_EQ(fd >= 0, c.want == open_ok) << c.path;
		if (fd >= 0) {
			EXPECT_TRUE(S_ISREG(st.st_mode));
			close(fd);
		} else {
			EXPECT_EQ(why, c.why) << c.path;
		}
	}
}

TEST_F(NginxFiles, TheLiveLogDirectory)
{
	std::string err;
	uid_t me = geteuid();
	// As root, the directory is given to another user: root's own pass.
	uid_t owner = me == 0 ? 65534 : me;
	ASSERT_EQ(chown(dir.c_str(), owner, (gid_t)-1), 0);
	struct {
		mode_t mode;
		uid_t uid;	// the user the program runs as
		const char *err;	// "" when accepted
	} cases[] = {
		{0700, owner, ""},
		{0750, owner, ""},
		{0755, owner, ""},
		{02750, owner, ""},
		{0770, owner, "writable by its group or others (mode 0770)"},
		{0757, owner, "writable by its group or others (mode 0757)"},
		{0777, owner, "writable by its group or others (mode 0777)"},
		{01777, owner, "writable by its group or others (mode 1777)"},
		{0755, owner + 1, "owned by user"},
	};

	for (auto &c : cases) {
		ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
		err.clear();
		EXPECT_EQ(znl_live_dir_ok(dir, c.uid, &err), *c.err == '\0') << std::oct << c.mode;
		EXPECT_NE(err.find(c.err), std::string::npos) << err;
		if (*c.err != '\0') {
			EXPECT_EQ(err.rfind("live log directory " + dir + ": ", 0), 0u) << err;
		}
	}
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	EXPECT_FALSE(znl_live_dir_ok(dir + "/none", me, &err));
	EXPECT_EQ(err, "live log directory " + dir + "/none: No such file or directory");
	FILE *fp = fopen((dir + "/file").c_str(), "w");
	ASSERT_NE(fp, nullptr);
	fclose(fp);
	EXPECT_FALSE(znl_live_dir_ok(dir + "/file", me, &err));
	EXPECT_EQ(err, "live log directory " + dir + "/file: not a directory");
	if (me == 0) {
		// Root's directory: any user may be the one running.
		ASSERT_EQ(chown(dir.c_str(), 0, (gid_t)-1), 0);
		EXPECT_TRUE(znl_live_dir_ok(dir, 33, &err)) << err;
	}
}

TEST(NginxHeaderRules, TheFallback)
{
	struct {
		std::map<std::string, std::string> change;
		znl_stored_e want;
		double ttl;
	} cases[] = {
		{{{"cache_control", "public, max-age=120"}}, st_yes, 119.5},
		{{{"cache_control", "s-maxage=30, max-age=120"}}, st_yes, 29.5},
		{{{"cache_control", "max-age=0"}}, st_no, 0},
		{{{"cache_control", "private, max-age=120"}}, st_no, 0},
		{{{"cache_control", "no-store"}}, st_no, 0},
		{{{"cache_control", "no-cache"}}, st_no, 0},
		{{{"cache_control", "x-max-age=5"}}, st_no, 0},
		{{{"cache_control", ""}, {"expires", "Mon, 10 Jun 2024 06:14:00 GMT"}}, st_yes,
		    1718000040 - 1718000000.5},
		{{{"cache_control", ""}, {"expires", "0"}}, st_no, 0},
		{{{"cache_control", ""}}, st_no, 0},	// proxy_cache_valid is not known here
		{{{"x_accel_expires", "60"}, {"cache_control", "no-store"}}, st_yes, 59.5},
		{{{"x_accel_expires", "0"}}, st_no, 0},
		{{{"x_accel_expires", "@1718000100"}}, st_yes, 99.5},
		{{{"x_accel_expires", "soon"}}, st_no, 0},
		{{{"set_cookie", "1"}}, st_no, 0},
		{{{"vary", "*"}}, st_no, 0},
		{{{"vary", "Accept-Encoding"}}, st_yes, 119.5},
		{{{"upstream_status", "500"}}, st_no, 0},
		{{{"cache", "HIT"}, {"upstream_status", ""}}, st_no, 0},
	};
	znl_line ln;
	znl_req r;
	znl_verdict v;
	std::string err;

	for (auto &c : cases) {
		ASSERT_TRUE(request(make_line(c.change), &ln, &r, &err)) << err;
		znl_header_rules(ln, r, 1718000000.75, &v);
		EXPECT_EQ(v.stored, c.want) << make_line(c.change).substr(300);
		if (c.want == st_yes) {
			EXPECT_NEAR(v.ttl, c.ttl, 0.26) << make_line(c.change).substr(300);
		}
	}
}

// Records.

std::vector<std::string>
transcript(const std::vector<uint32_t> &w)
{
	std::vector<std::string> out;
	size_t n;

	for (const uint32_t *p = w.data(); p < w.data() + w.size(); p += n) {
		EXPECT_EQ(QSL_Check(p, w.data() + w.size(), &n), nullptr);
		out.push_back(QSL_FormatRecord(p));
	}
	return out;
}

TEST(NginxRecords, AStoredMiss)
{
	znl_line ln;
	znl_req r;
	znl_verdict v = {};
	std::vector<uint32_t> w;
	std::string err;
	uint32_t next = 7;

	ASSERT_TRUE(request(make_line({{"method", "POST"}, {"body", "YQD/eg=="}}), &ln, &r, &err));
	v.stored = st_yes;
	v.ttl = 0.6;
	v.date = 1718000000;
	znl_records(w, r, v, &next);
	EXPECT_EQ(next, 9u);
	EXPECT_EQ(transcript(w), (std::vector<std::string>{
		"7 Begin req 0 rxreq",
		"7 Timestamp Start: 1718000000.246000 0.000000 0.000000",
		"7 ReqStart 192.0.2.7 51234 a0",
		"7 ReqMethod POST",
		"7 ReqURL /a/b?x=1",
		"7 ReqProtocol HTTP/1.1",
		"7 ReqHeader Host: www.example.com",
		"7 ReqHeader Accept: */*",
		"7 ReqHeader X-Empty:",
		"7 Debug zel-body:a\\0\\xffz",
		"7 QCL_call RECV",
		"7 QCL_return hash",
		"7 Link bereq 8 fetch",
		"8 Begin bereq 7 fetch",
		"8 BereqMethod POST",
		"8 BereqURL /a/b?x=1",
		"8 BerespStatus 200",
		"8 TTL RFC 0.600 0 0 1718000000 0",
		"8 Storage file s0",
		"8 End",
		"7 QCL_call DELIVER",
		"7 QCL_return deliver",
		"7 RespProtocol HTTP/1.1",
		"7 RespStatus 200",
		"7 End",
	}));
}

// The Host line nginx keyed the object under, in the place of the client's
// first; no credentials.
TEST(NginxRecords, OneHostLineAndNoCredentials)
{
	struct {
		const char *headers, *host;
		std::vector<std::string> want;
	} cases[] = {
		{"", "www.example.com", {"Host: www.example.com"}},
		{"Accept: */*", "www.example.com", {"Host: www.example.com", "Accept: */*"}},
		{"Accept: */*\\nHost: WWW.Example.com:8080\\nX-A: 1", "www.example.com",
		    {"Accept: */*", "Host: www.example.com", "X-A: 1"}},
		{"host: a\\nAccept: */*\\nHOST: b", "a", {"Host: a", "Accept: */*"}},
		// GET http://other.test/x with Host: www.example.com.
		{"Host: www.example.com\\nAccept: */*", "other.test",
		    {"Host: other.test", "Accept: */*"}},
		{"Host:\\nAccept: */*", "default.test", {"Host: default.test", "Accept: */*"}},
		{"Authorization: Basic dTpw\\nAccept: */*\\nProxy-Authorization: x\\n"
		    "authorization:\\nAuthorization-Info: y", "www.example.com",
		    {"Host: www.example.com", "Accept: */*", "Authorization-Info: y"}},
	};
	znl_line ln;
	znl_req r;
	znl_verdict v = {};
	std::string err;

	for (auto &c : cases) {
		std::vector<uint32_t> w;
		std::vector<std::string> got;
		uint32_t next = 1;
		ASSERT_TRUE(request(make_line({{"headers", c.headers}, {"host", c.host}}), &ln, &r,
		    &err)) << err;
		znl_records(w, r, v, &next);
		for (const std::string &rec : transcript(w))
			if (rec.rfind("1 ReqHeader ", 0) == 0)
				got.push_back(rec.substr(12));
		EXPECT_EQ(got, c.want) << c.headers;
	}
}

int
count_groups(QSL *, QSL_transaction *const trans[], void *priv)
{
	auto *seen = static_cast<std::vector<std::vector<int>> *>(priv);
	std::vector<int> g;

	for (unsigned i = 0; trans[i] != nullptr; i++)
		g.push_back(trans[i]->type * 10 + (int)trans[i]->level);
	seen->push_back(g);
	return 0;
}

TEST(NginxRecords, GroupsAsTheAgentReadsThem)
{
	znl_line ln;
	znl_req r;
	znl_verdict v = {};
	std::vector<uint32_t> w;
	std::vector<std::vector<int>> seen;
	std::string err;
	uint32_t next = 0x3fffffffu;

	// A miss (ids wrap past 0), a hit, an include, a body in chunks.
	ASSERT_TRUE(request(make_line(), &ln, &r, &err));
	znl_records(w, r, v, &next);
	EXPECT_EQ(next, 2u);
	ASSERT_TRUE(request(make_line({{"cache", "HIT"}, {"upstream_status", ""}}), &ln, &r, &err));
	znl_records(w, r, v, &next);
	ASSERT_TRUE(request(make_line({{"request_length", "0"}}), &ln, &r, &err));
	znl_records(w, r, v, &next);
	std::string big(150000, 'b');
	std::string b64;
	{
		static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		for (size_t i = 0; i < big.size(); i += 3) {
			unsigned x = (unsigned char)big[i] << 16 | (unsigned char)big[i + 1] << 8 |
			    (unsigned char)big[i + 2];
			for (int k = 3; k >= 0; k--)
				b64 += tab[(x >> (6 * k)) & 63];
		}
	}
	ASSERT_TRUE(request(make_line({{"method", "POST"}, {"body", b64}}), &ln, &r, &err));
	znl_records(w, r, v, &next);
	size_t chunks = 0, bytes = 0;
	for (const std::string &rec : transcript(w))
		if (rec.find(" Debug zel-body:") != std::string::npos) {
			chunks++;
			bytes += rec.size() - rec.find("zel-body:") - 9;
		}
	EXPECT_EQ(chunks, 3u);
	EXPECT_EQ(bytes, big.size());

	QSL_group *g = QSL_GroupNew(QSL_g_request, 1000, count_groups, &seen, nullptr);
	EXPECT_EQ(QSL_GroupFeed(g, w.data(), w.data() + w.size()), 0);
	EXPECT_EQ(QSL_GroupPending(g), 0u);
	QSL_GroupDelete(&g);
	// Type * 10 + level: a request with its fetch below it, then alone.
	EXPECT_EQ(seen, (std::vector<std::vector<int>>{{21, 32}, {21}, {21, 32}, {21, 32}}));
}

// The live log's replacement, read by the library's follower while it
// goes on: every record once, in order.

struct follow_count {
	std::vector<uint32_t> ids;	// read once the reader has ended
	std::atomic<size_t> n{0};
};

int
collect(QSL *, QSL_transaction *const trans[], void *priv)
{
	auto *fc = static_cast<follow_count *>(priv);

	for (unsigned i = 0; trans[i] != nullptr; i++)
		if (trans[i]->level == 1) {
			fc->ids.push_back(trans[i]->qxid);
			fc->n++;
		}
	return 0;
}

std::atomic<bool> stop_reader{false};

int
reader_check(void *)
{
	return stop_reader.load() ? 1 : 0;
}

// A live log in a scratch directory, written with the records of one
// request after another, and read back.
class NginxLiveLog : public Scratch {
protected:
	void
	SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(Scratch::SetUp());
		path = dir + "/qsl.log";
		ASSERT_TRUE(request(make_line(), &ln, &r, &err)) << err;
	}

	// Replaced once it is past size bytes.
	bool
	open_live(uint64_t size)
	{
		return znl_live_open(&lv, path, size, &err);
	}

	// One more request waits to be written, as the program hands it on.
	void
	add()
	{
		znl_records(lv.pend, r, v, &next);
		znl_live_mark(&lv);
	}

	// The request ids in the file, walking its records; false if the walk
	// does not end at the file's end (a cut or a doubled byte).
	bool
	read_ids(std::vector<uint32_t> *ids)
	{
		FILE *fp = fopen(path.c_str(), "rb");
		std::vector<uint32_t> w;
		uint32_t x;

		if (fp == nullptr)
			return false;
		while (fread(&x, 4, 1, fp) == 1)
			w.push_back(x);
		fclose(fp);
		size_t i = QSL_FILE_HEADER_LEN / 4;
		while (i + 2 <= w.size() && i + (QSL_LEN(&w[i]) + 11u) / 4 <= w.size()) {
			if (QSL_TAG(&w[i]) == SLT_Begin && memcmp(QSL_CDATA(&w[i]), "req ", 4) == 0)
				ids->push_back(QSL_ID(&w[i]));
			i += (QSL_LEN(&w[i]) + 11u) / 4;
		}
		return i == w.size();
	}

	std::string path, err;
	znl_live lv;
	znl_line ln;
	znl_req r;
	znl_verdict v = {};
	uint32_t next = 1;
};

TEST_F(NginxLiveLog, ReplacedUnderAFollowerLosesAndRepeatsNothing)
{
	// The old fixed name, made a link by someone: never followed.
	ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/.qsl.log.new").c_str()), 0);
	ASSERT_TRUE(open_live(64 << 10)) << err;

	follow_count fc;
	QSL_reader *rd = QSL_ReaderLive("test", path.c_str(), 0);
	const char *why;
	ASSERT_EQ(QSL_ReaderAttach(rd, &why), 1);
	QSL_group *g = QSL_GroupNew(QSL_g_request, 1000, collect, &fc, nullptr);
	stop_reader = false;
	std::thread reader([&] { QSL_ReaderRun(rd, g, -1, reader_check, nullptr); });

	const unsigned n = 3000;
	double end = QTIM_mono() + 60;
	// About 300 bytes a request, one a millisecond: a replacement every
	// 64 KiB, with records held through its quiet time.
	for (unsigned i = 0; i < n; i++) {
		add();
		ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
		usleep(1000);
	}
	while (lv.rotating && QTIM_mono() < end) {
		usleep(10000);
		ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
	}
	EXPECT_GE(lv.rotations, 3u);
	// The bound, and what a quiet time held on top of it.
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_LE((uint64_t)st.st_size, 2u * (64u << 10));
	while (fc.n.load() < n && QTIM_mono() < end)
		usleep(10000);
	stop_reader = true;
	reader.join();
	QSL_GroupDelete(&g);
	QSL_ReaderDelete(&rd);
	ASSERT_TRUE(znl_live_close(&lv, &err));

	ASSERT_EQ(fc.ids.size(), n);
	for (unsigned i = 0; i < n; i++)
		ASSERT_EQ(fc.ids[i], 1 + 2 * i) << i;
	// Read by the owner's group alone, no replacement left behind.
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(names(dir), ".qsl.log.new\nqsl.log\n");
}

// A follower that has not opened the current file yet would lose it whole
// to a replacement: the file grows past the size until one opens it, or
// until none has come for a while.
TEST_F(NginxLiveLog, NotReplacedBeforeAFollowerOpensIt)
{
	ASSERT_TRUE(open_live(4 << 10)) << err;

	struct stat st;
	auto fill_past = [&](uint64_t bytes) {
		for (unsigned i = 0; i < 1000 && (stat(path.c_str(), &st) != 0 ||
		    (uint64_t)st.st_size < bytes); i++) {
			add();
			ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
		}
	};
	auto settle = [&] {
		double end = QTIM_mono() + 5;
		while (lv.rotating && QTIM_mono() < end) {
			usleep(10000);
			ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
		}
	};

	ASSERT_EQ(stat(path.c_str(), &st), 0);
	ino_t first = st.st_ino;
	fill_past(3 * (4 << 10));
	settle();
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_ino, first);
	EXPECT_EQ(lv.rotations, 0u);

	// A follower opens it: the next records past the size replace it.
	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	close(fd);
	add();
	ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
	settle();
	EXPECT_EQ(lv.rotations, 1u);
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_NE(st.st_ino, first);

	// No follower for the whole wait: replaced all the same.
	ino_t second = st.st_ino;
	fill_past(2 * (4 << 10));
	EXPECT_EQ(lv.rotations, 1u);
	lv.placed_at -= ZNL_FOLLOWER_WAIT;
	add();
	ASSERT_TRUE(znl_live_flush(&lv, QTIM_mono(), &err)) << err;
	settle();
	EXPECT_EQ(lv.rotations, 2u);
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_NE(st.st_ino, second);

	ASSERT_TRUE(znl_live_close(&lv, &err));
}

// The access log follower on real files: lines cut by a read, a line too
// long, a rotation by rename, a truncation.

struct lines_seen {
	std::vector<std::string> lines;
	std::vector<uint64_t> offs;
};

void
on_line(void *priv, std::string_view line, uint64_t off, bool too_long)
{
	auto *ls = static_cast<lines_seen *>(priv);

	ls->lines.push_back(too_long ? std::string("(too long)") : std::string(line));
	ls->offs.push_back(off);
}

void
append(const std::string &path, const std::string &data)
{
	FILE *fp = fopen(path.c_str(), "ab");
	ASSERT_NE(fp, nullptr);
	ASSERT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
	ASSERT_EQ(fclose(fp), 0);
}

class NginxFollow : public Scratch {};

TEST_F(NginxFollow, LinesAcrossReadsRotationAndTruncation)
{
	std::string path = dir + "/access.log", err;
	znl_follow f;
	lines_seen ls;

	append(path, "before start\n");
	ASSERT_EQ(znl_follow_init(&f, path, false, &err), open_ok);
	ASSERT_GE(f.cur.fd, 0);
	auto read_all = [&] {
		while (znl_follow_read(&f, &f.cur, 1 << 20, on_line, &ls, &err) > 0)
			continue;
		while (znl_follow_read(&f, &f.old, 1 << 20, on_line, &ls, &err) > 0)
			continue;
	};
	// Started at the end; a line waits for its line feed.
	append(path, "one\ntw");
	read_all();
	append(path, "o\n");
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"one", "two"}));
	EXPECT_EQ(ls.offs, (std::vector<uint64_t>{13, 17}));

	// Too long: said once with its offset, skipped to its line feed.
	ls = {};
	append(path, std::string(ZNL_LINE_MAX + 5, 'x'));
	read_all();
	append(path, std::string(ZNL_LINE_MAX, 'y') + "\nthree\n");
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"(too long)", "three"}));
	EXPECT_EQ(ls.offs[0], 21u);
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 0);

	// Renamed away: nginx goes on writing there until it reopens.
	ls = {};
	ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 0);
	append(path + ".1", "four\n");
	read_all();
	append(path, "five\n");
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 1);
	append(path + ".1", "six\n");
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"four", "five", "six"}));
	// The old one is let go once it has been quiet for a while.
	EXPECT_GE(f.old.fd, 0);
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono() + 10), 0);
	EXPECT_LT(f.old.fd, 0);

	// Truncated: read again from its start.
	ls = {};
	ASSERT_EQ(truncate(path.c_str(), 0), 0);
	append(path, "7\n");
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 2);
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"7"}));
	EXPECT_EQ(err, "");
	znl_follow_close(&f);

	// Replaced by a FIFO: not opened, said, and read again once a file
	// is back.
	ls = {};
	znl_follow_init(&f, path, false, &err);
	ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
	ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 0);
	EXPECT_EQ(f.not_file, "not a regular file (a FIFO)");
	ASSERT_EQ(unlink(path.c_str()), 0);
	append(path, "9\n");
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 1);
	EXPECT_EQ(f.not_file, "");
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"9"}));
	znl_follow_close(&f);
	ASSERT_EQ(rename((path + ".2").c_str(), path.c_str()), 0);

	// From the start, and a log that comes later.
	ls = {};
	EXPECT_EQ(znl_follow_init(&f, path, true, &err), open_ok);
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"7"}));
	znl_follow_close(&f);
	ls = {};
	EXPECT_EQ(znl_follow_init(&f, dir + "/later.log", false, &err), open_missing);
	EXPECT_LT(f.cur.fd, 0);
	append(dir + "/later.log", "8\n");
	EXPECT_EQ(znl_follow_check(&f, QTIM_mono()), 3);
	read_all();
	EXPECT_EQ(ls.lines, (std::vector<std::string>{"8"}));
	znl_follow_close(&f);
}

// The state file: its text, refused whole when it is not one.

class NginxPosition : public Scratch {};

TEST_F(NginxPosition, StateFileText)
{
	const std::string head = "zel-nginx-log position 1\n";
	struct {
		std::string text;
		size_t files;		// with err ""
		const char *err;
	} cases[] = {
		{head + "access 1 2 3\nlive 4 5 8\n", 1, ""},
		{head + "access 1 2 3\naccess 9 8 0\nlive 4 5 1024\n", 2, ""},
		{head + "live 4 5 8\n", 0, ""},
		{head + "access 18446744073709551615 2 3\nlive 4 5 8\n", 1, ""},
		{"", 0, "empty"},
		{"zel-nginx-log position 2\nlive 4 5 8\n", 0, "line 1: not"},
		{head + "access 1 2 3\n", 0, "no \"live\" line"},
		{head + "access 1 2 3\nlive 4 5 8", 0, "line 3: no line feed"},
		{head + "access 1 2 3\naccess 1 2 3\naccess 1 2 3\nlive 4 5 8\n", 0, "line 4: not"},
		{head + "access 1 2\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "access 1 2 3 4\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "access  1 2 3\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "access -1 2 3\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "access 1 2 0x3\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "access 18446744073709551616 2 3\nlive 4 5 8\n", 0, "line 2: not"},
		{head + "live 4 5 4\n", 0, "line 2: not"},
		{head + "live 4 5 8\naccess 1 2 3\n", 0, "line 3: not"},
		{head + "live 4 5 8\nlive 4 5 8\n", 0, "line 3: not"},
	};
	for (const auto &c : cases) {
		znl_pos p;
		std::string err;
		bool ok = znl_pos_parse(c.text, &p, &err);
		EXPECT_EQ(ok, *c.err == '\0') << c.text << err;
		if (ok) {
			EXPECT_EQ(p.files.size(), c.files) << c.text;
			EXPECT_EQ(znl_pos_format(p), c.text);
		} else {
			EXPECT_NE(err.find(c.err), std::string::npos) << c.text << " gave " << err;
		}
	}
}

TEST_F(NginxPosition, SavedWholeAndLoaded)
{
	std::string path = dir + "/x.pos", err;
	znl_pos p, q;

	EXPECT_EQ(znl_pos_load(path, &q, &err), 0);
	p.files = {{1, 2, 3}, {4, 5, 6}};
	p.live_dev = 7;
	p.live_ino = 8;
	p.live_size = 4096;
	ASSERT_TRUE(znl_pos_save(path, p, &err)) << err;
	p.files[0].off = 33;
	ASSERT_TRUE(znl_pos_save(path, p, &err)) << err;
	ASSERT_EQ(znl_pos_load(path, &q, &err), 1) << err;
	EXPECT_EQ(znl_pos_format(q), znl_pos_format(p));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	// Nothing left beside it.
	EXPECT_EQ(names(dir), "x.pos\n");
	// Not a state file, or not a file: refused, naming it.
	append(dir + "/bad.pos", "access 1 2 3\n");
	EXPECT_EQ(znl_pos_load(dir + "/bad.pos", &q, &err), -1);
	EXPECT_EQ(err, dir + "/bad.pos: line 1: not \"zel-nginx-log position 1\"");
	ASSERT_EQ(symlink(path.c_str(), (dir + "/link.pos").c_str()), 0);
	EXPECT_EQ(znl_pos_load(dir + "/link.pos", &q, &err), -1);
	EXPECT_NE(err.find("symbolic link"), std::string::npos) << err;
	EXPECT_FALSE(znl_pos_save(dir + "/none/x.pos", p, &err));
}

// Where a restart reads on: the saved file at the path or renamed to
// path.1, at least as long as the offset; otherwise from a start, said.
TEST_F(NginxPosition, ResumedWhereTheFilesAre)
{
	std::string path = dir + "/access.log", err;
	auto ident = [](const std::string &p, uint64_t off) {
		struct stat st;
		EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
		return znl_pos_file{(uint64_t)st.st_dev, (uint64_t)st.st_ino, off};
	};
	auto lines = [&](znl_follow *f, znl_src *s) {
		lines_seen ls;
		EXPECT_GE(znl_follow_read(f, s, 1 << 20, on_line, &ls, &err), 0);
		return ls.lines;
	};
	using strs = std::vector<std::string>;

	append(path, "one\ntwo\nthree\n");
	znl_pos p;
	znl_follow f;
	strs said;
	// The same file: on from the offset.
	p.files = {ident(path, 4)};
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	EXPECT_EQ(said, strs{});
	EXPECT_EQ(lines(&f, &f.cur), (strs{"two", "three"}));
	EXPECT_EQ(znl_src_pos(f.cur), 14u);
	znl_follow_close(&f);
	// Shorter than the offset (truncated meanwhile): from its start.
	p.files = {ident(path, 15)};
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	EXPECT_EQ(said, strs{path + ": shorter than the saved offset 15, or no line starts "
	    "there: read from its start"});
	EXPECT_EQ(lines(&f, &f.cur), (strs{"one", "two", "three"}));
	znl_follow_close(&f);
	// Inside a line (another file under a reused inode number): the same.
	p.files = {ident(path, 5)};
	said.clear();
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	EXPECT_EQ(said.size(), 1u);
	EXPECT_EQ(lines(&f, &f.cur), (strs{"one", "two", "three"}));
	znl_follow_close(&f);
	said.clear();
	// Rotated away while down: the rest of the old one, the new one whole.
	p.files = {ident(path, 8)};
	ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
	append(path, "four\n");
	said.clear();
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	EXPECT_EQ(said, strs{path + ": not the file of the saved position: read from its start"});
	EXPECT_EQ(lines(&f, &f.old), (strs{"three"}));
	EXPECT_EQ(lines(&f, &f.cur), (strs{"four"}));
	znl_follow_close(&f);
	// Both saved, the current one too: each on from its own offset.
	p.files = {ident(path, 5), ident(path + ".1", 4)};
	append(path, "five\n");
	said.clear();
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	EXPECT_EQ(said, strs{});
	EXPECT_EQ(lines(&f, &f.old), (strs{"two", "three"}));
	EXPECT_EQ(lines(&f, &f.cur), (strs{"five"}));
	znl_follow_close(&f);
	// Rotated twice: the saved one is nowhere.
	znl_pos_file gone = ident(path + ".1", 4);
	ASSERT_EQ(unlink((path + ".1").c_str()), 0);
	p.files = {gone};
	said.clear();
	ASSERT_EQ(znl_follow_resume(&f, path, p, &said, &err), open_ok);
	ASSERT_EQ(said.size(), 2u);
	EXPECT_NE(said[1].find("is not there any more, nor at " + path + ".1: its lines after "
	    "offset 4 are not read"), std::string::npos) << said[1];
	EXPECT_LT(f.old.fd, 0);
	EXPECT_EQ(lines(&f, &f.cur), (strs{"four", "five"}));
	znl_follow_close(&f);
}

// A write error (here a file size limit, EFBIG, cutting a record): the
// records wait, the oldest whole ones are dropped past the bound, and once
// writing works again the file goes on from the byte it stopped at.
TEST_F(NginxLiveLog, AWriteErrorKeepsTheRecordsAndGoesOnWhereItStopped)
{
	ASSERT_TRUE(open_live(64 << 20)) << err;
	add();
	ASSERT_TRUE(znl_live_flush(&lv, 0, &err)) << err;
	size_t one = lv.size - QSL_FILE_HEADER_LEN;

	struct rlimit saved, lim;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
	lim = saved;
	lim.rlim_cur = lv.size + one / 2;
	signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
	add();
	EXPECT_FALSE(znl_live_flush(&lv, 10, &err));
	EXPECT_NE(err.find(path + ": write error: File too large"), std::string::npos) << err;
	EXPECT_EQ(lv.fault, err);
	EXPECT_EQ(lv.pend_done, one / 2);
	// Held until the retry, within the bound: past it the oldest whole
	// requests go, never the one cut in the file.
	lv.pend_max = 4 * one;
	for (int i = 0; i < 10; i++) {
		add();
		EXPECT_TRUE(znl_live_flush(&lv, 10 + ZNL_RETRY / 2, &err));
	}
	EXPECT_EQ(lv.dropped, 7u);
	EXPECT_EQ(lv.reqs.size(), 4u);
	EXPECT_FALSE(znl_live_flush(&lv, 10 + ZNL_RETRY, &err));
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
	EXPECT_TRUE(znl_live_flush(&lv, 10 + 1.5 * ZNL_RETRY, &err));
	EXPECT_NE(lv.fault, "");
	EXPECT_TRUE(znl_live_flush(&lv, 10 + 2 * ZNL_RETRY, &err));
	EXPECT_EQ(lv.fault, "");
	add();
	EXPECT_TRUE(znl_live_flush(&lv, 10 + 2 * ZNL_RETRY, &err));
	signal(SIGXFSZ, SIG_DFL);

	std::vector<uint32_t> ids;
	ASSERT_TRUE(read_ids(&ids));
	// 1 and 3 (the cut one) whole, 5..17 dropped, 19..23 kept, then 25.
	EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 19, 21, 23, 25}));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, lv.size);
	// What a restart counts as written again past a saved size.
	EXPECT_EQ(znl_live_count_after(path, st.st_dev, st.st_ino, QSL_FILE_HEADER_LEN + one), 5);
	EXPECT_EQ(znl_live_count_after(path, st.st_dev, st.st_ino + 1, QSL_FILE_HEADER_LEN), -1);
	EXPECT_EQ(znl_live_count_after(path, st.st_dev, st.st_ino, st.st_size + 4), -1);
	ASSERT_TRUE(znl_live_close(&lv, &err));
}

}  // namespace

// Which lines count as JSON that is not the format, and which as no JSON.
TEST(NginxLine, TellsNoJsonFromAWrongFormat)
{
	std::string good = make_line();
	struct {
		std::string line;
		bool json_ok;
	} cases[] = {
		{good, true},
		{"", false},
		{"not json", false},
		{good.substr(0, good.size() - 1), false},
		{"{\"zel\":\"a\x01" "b\"}", false},
		{"{\"zel\":\"\\ud800\"}", false},
		{"{}", true},
		{"{\"zel\":\"1\",\"zel\":\"1\"}", true},
		{"{\"zel\":[\"1\"]}", true},
		{replace(good, "\"status\":\"200\"", "\"status\":200"), true},
		{replace(good, "\"zel\":\"2\"", "\"zel\":\"1\""), true},
	};
	znl_line ln;
	std::string err;

	for (auto &c : cases) {
		(void)znl_parse_line(c.line, &ln, &err);
		EXPECT_EQ(ln.json_ok, c.json_ok) << c.line;
	}
	// The flag is the last line's.
	ASSERT_FALSE(znl_parse_line("x", &ln, &err));
	EXPECT_FALSE(ln.json_ok);
}

class NginxStats : public Scratch {};

TEST_F(NginxStats, LagBucketsAndQuantiles)
{
	znl_stats s;

	EXPECT_EQ(znl_lag_quantile(s, 0.5), 0);
	// A bound belongs to its bucket; a clock step back is no lag.
	struct {
		double lag;
		unsigned bucket;
	} cases[] = {
		{-5, 0}, {0, 0}, {0.001, 0}, {0.0011, 1}, {1, 9}, {300, 15}, {301, 16}, {1e9, 16},
	};
	for (auto &c : cases) {
		znl_stats one;
		znl_lag_add(&one, c.lag);
		for (unsigned i = 0; i <= ZNL_LAG_BUCKETS; i++)
			EXPECT_EQ(one.lag_n[i], i == c.bucket ? 1u : 0u) << c.lag << " " << i;
		EXPECT_EQ(one.lag_count, 1u);
		EXPECT_EQ(one.lag_sum, c.lag > 0 ? c.lag : 0);
	}
	for (int i = 0; i < 98; i++)
		znl_lag_add(&s, 0.002);
	znl_lag_add(&s, 0.7);
	znl_lag_add(&s, 4000);
	EXPECT_EQ(znl_lag_quantile(s, 0.5), 0.0025);
	EXPECT_EQ(znl_lag_quantile(s, 0.98), 0.0025);
	EXPECT_EQ(znl_lag_quantile(s, 0.99), 1);
	// Past the last bound: the largest finite one.
	EXPECT_EQ(znl_lag_quantile(s, 1), 300);
}

TEST_F(NginxStats, MetricsText)
{
	znl_stats s;

	s.lines = 7;
	s.refused[rf_forged] = 2;
	s.fetches = 3;
	s.stored = 1;
	znl_lag_add(&s, 0.003);
	znl_lag_add(&s, 20);
	std::string t = znl_prom_text(s, "/a\"b\\c\nd/qsl.log");
	const char *ll = "live_log=\"/a\\\"b\\\\c\\nd/qsl.log\"";
	for (std::string want : {
	    std::string("zel_nginx_log_lines_total{") + ll + "} 7\n",
	    std::string("zel_nginx_log_lines_refused_total{") + ll + ",reason=\"forged\"} 2\n",
	    std::string("zel_nginx_log_not_stored_total{") + ll + "} 2\n",
	    std::string("zel_nginx_log_lag_seconds_bucket{") + ll + ",le=\"0.0025\"} 0\n",
	    std::string("zel_nginx_log_lag_seconds_bucket{") + ll + ",le=\"0.005\"} 1\n",
	    std::string("zel_nginx_log_lag_seconds_bucket{") + ll + ",le=\"10\"} 1\n",
	    std::string("zel_nginx_log_lag_seconds_bucket{") + ll + ",le=\"30\"} 2\n",
	    std::string("zel_nginx_log_lag_seconds_bucket{") + ll + ",le=\"+Inf\"} 2\n",
	    std::string("zel_nginx_log_lag_seconds_count{") + ll + "} 2\n",
	    std::string("# TYPE zel_nginx_log_lag_seconds histogram\n")})
		EXPECT_NE(t.find(want), std::string::npos) << want;
	// No line break but those between lines: the label's is escaped.
	EXPECT_EQ(t.find("\nd/"), std::string::npos);
	std::string st = znl_status_text(s, s.started + 12);
	EXPECT_NE(st.find("\nuptime=12\n"), std::string::npos) << st;
	EXPECT_NE(st.find("\nn_refused_forged=2\n"), std::string::npos) << st;
	EXPECT_NE(st.find("\nlag_p50_ms=5\nlag_p99_ms=30000\n"), std::string::npos) << st;
}

TEST_F(NginxStats, FilesReplacedWholeAndReadable)
{
	std::string path = dir + "/m.prom", err;
	struct stat sb;

	mode_t old = umask(077);
	ASSERT_TRUE(znl_write_file(path, "a 1\n", 0644, &err)) << err;
	ASSERT_TRUE(znl_write_file(path, "b 2\n", 0644, &err)) << err;
	umask(old);
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0644u);
	FILE *f = fopen(path.c_str(), "r");
	ASSERT_NE(f, nullptr);
	char buf[16] = {};
	EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 4u);
	fclose(f);
	EXPECT_STREQ(buf, "b 2\n");
	EXPECT_FALSE(znl_write_file(dir + "/none/m.prom", "x", 0644, &err));
	EXPECT_EQ(err, std::string("Cannot create a file in ") + dir +
	    "/none: No such file or directory");
	EXPECT_EQ(unlink(path.c_str()), 0);
	EXPECT_EQ(rmdir(dir.c_str()), 0);
}
