// The access log line: one JSON object of string fields, as nginx writes
// it with escape=json, and the client request it describes.
//
// nginx escapes '"', '\\' and the bytes below 0x20 and passes every other
// byte as it is, so a value may hold bytes that are not UTF-8: they are
// kept as bytes.
#include "znl.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <strings.h>

struct znl_json {
	simdjson::dom::parser parser;
	std::string buf;		// the line, then the parser's padding
	std::vector<std::string> own;	// string values with bytes put back
	char stand_in;			// for bytes not UTF-8, or 0
};

const char *const znl_field_name[F__MAX] = {
	"zel", "time", "request_time", "request_id", "addr", "port", "method",
	"request_uri", "uri", "is_args", "args", "protocol", "request_length",
	"status", "cache", "upstream_status", "key", "cache_control", "expires",
	"x_accel_expires", "set_cookie", "vary", "headers", "body", "host", "from_node",
};

namespace {

// What a header line, a URL or a method may be sent with.
#define PAYLOAD_MAX	65000u

// Bytes that stand in for those that are not UTF-8 while the line is
// parsed: none may start a value, so a stand-in outside a string stays an
// error.
#define STAND_INS	"!#$%&'()*;<=>?@^_`|~"

int
field_index(std::string_view name, int hint)
{
	static const auto names = [] {
		std::array<std::string_view, F__MAX> a;
		for (int i = 0; i < F__MAX; i++)
			a[i] = znl_field_name[i];
		return a;
	}();

	// The shipped format's order first.
	if (hint >= 0 && hint < F__MAX && name == names[hint])
		return hint;
	for (int i = 0; i < F__MAX; i++)
		if (name == names[i])
			return i;
	return -1;
}

const char *
json_error(simdjson::error_code e)
{
	switch (e) {
	case simdjson::UNCLOSED_STRING:
		return "unterminated string";
	case simdjson::UNESCAPED_CHARS:
		return "control byte in a string";
	case simdjson::STRING_ERROR:
		return "bad escape or lone surrogate in a string";
	case simdjson::T_ATOM_ERROR:
	case simdjson::F_ATOM_ERROR:
	case simdjson::N_ATOM_ERROR:
	case simdjson::NUMBER_ERROR:
		return "expected a value";
	case simdjson::DEPTH_ERROR:
		return "nested value";
	case simdjson::UTF8_ERROR:
		return "bytes that are not UTF-8 and no stand-in for them";
	default:
		// TAPE_ERROR and the like.
		return "not one JSON object: a brace, comma, colon or field name missing "
		    "or misplaced, or bytes after the object";
	}
}

// The column of the first control byte inside a string, or 0.
size_t
control_column(std::string_view s)
{
	bool in = false;

	for (size_t i = 0; i < s.size(); i++) {
		if (in && (unsigned char)s[i] < 0x20)
			return i + 1;
		if (in && s[i] == '\\')
			i++;
		else if (s[i] == '"')
			in = !in;
	}
	return 0;
}

// Parses buf (its len bytes, and the padding after) into j's parser.
bool
json_parse(znl_json *j, size_t len, simdjson::dom::object *obj, std::string *err)
{
	simdjson::dom::element root;
	simdjson::error_code e;
	size_t col;

	if ((e = j->parser.parse(j->buf.data(), len, false).get(root)) != simdjson::SUCCESS ||
	    (e = root.get_object().get(*obj)) != simdjson::SUCCESS) {
		*err = json_error(e);
		if (e == simdjson::UNESCAPED_CHARS &&
		    (col = control_column(std::string_view(j->buf.data(), len))) > 0)
			*err += " at column " + std::to_string(col);
		return false;
	}
	return true;
}

size_t
count_of(std::string_view s, char c)
{
	size_t n = 0;

	for (char ch : s)
		n += ch == c;
	return n;
}

// Every string of the object, keys and values, in their order.
template <typename F>
void
each_string(simdjson::dom::object obj, F f)
{
	std::string_view v;

	for (auto kv : obj) {
		f(kv.key, false);
		if (kv.value.get_string().get(v) == simdjson::SUCCESS)
			f(v, true);
	}
}

// nginx passes bytes that are not UTF-8 as they are; the parser refuses
// them. They are parsed as a stand-in byte the line does not hold, and put
// back in the values once decoded: as many stand-ins decoded as bytes put
// in means an escape made none.
bool
parse_bytes(znl_json *j, std::string_view line, simdjson::dom::object *obj, std::string *err)
{
	size_t high = 0, n;

	for (unsigned char ch : line)
		high += ch >= 0x80;
	for (const char *c = STAND_INS; *c != '\0'; c++) {
		if (line.find(*c) != std::string_view::npos)
			continue;
		for (size_t i = 0; i < line.size(); i++)
			j->buf[i] = (unsigned char)line[i] >= 0x80 ? *c : line[i];
		if (!json_parse(j, line.size(), obj, err))
			return false;
		n = 0;
		each_string(*obj, [&](std::string_view s, bool) { n += count_of(s, *c); });
		if (n != high)
			continue;
		// The bytes go back in their order.
		const char *from = line.data();
		j->own.clear();
		each_string(*obj, [&](std::string_view s, bool value) {
			std::string put;
			for (char ch : s) {
				if (ch == *c) {
					while ((unsigned char)*from < 0x80)
						from++;
					ch = *from++;
				}
				if (value)
					put.push_back(ch);
			}
			if (value)
				j->own.push_back(std::move(put));
		});
		j->stand_in = *c;
		return true;
	}
	*err = json_error(simdjson::UTF8_ERROR);
	return false;
}

}  // namespace

znl_line::znl_line() : json(std::make_unique<znl_json>()) {}
znl_line::~znl_line() = default;

bool
znl_parse_line(std::string_view line, znl_line *ln, std::string *err)
{
	znl_json *j;
	simdjson::dom::object obj;
	std::string_view v;
	size_t at, own = 0;
	int idx, hint = 0;

	AN(ln);
	AN(err);
	j = ln->json.get();
	ln->json_ok = false;
	for (bool &h : ln->have)
		h = false;
	for (std::string_view &f : ln->val)
		f = {};
	at = line.find_first_not_of(" \t\r\n");
	if (at == std::string_view::npos || line[at] != '{') {
		*err = "not a JSON object: expected '{' at column " +
		    std::to_string((at == std::string_view::npos ? line.size() : at) + 1);
		return false;
	}
	if (j->buf.size() < line.size() + simdjson::SIMDJSON_PADDING)
		j->buf.resize(line.size() + simdjson::SIMDJSON_PADDING);
	memcpy(j->buf.data(), line.data(), line.size());
	j->stand_in = 0;
	if (!json_parse(j, line.size(), &obj, err) &&
	    (*err != json_error(simdjson::UTF8_ERROR) || !parse_bytes(j, line, &obj, err)))
		return false;
	ln->json_ok = true;
	for (auto kv : obj) {
		idx = field_index(kv.key, hint);
		if (idx >= 0 && ln->have[idx]) {
			*err = std::string("field \"") + znl_field_name[idx] + "\" given twice";
			return false;
		}
		if (kv.value.is_object() || kv.value.is_array()) {
			// The name is the client's unless it is one of ours.
			*err = idx >= 0 ? std::string("nested value in field \"") +
			    znl_field_name[idx] + "\"" : "nested value";
			return false;
		}
		bool is_string = kv.value.get_string().get(v) == simdjson::SUCCESS;
		// With stand-ins, the values as they were are in own, in order.
		if (is_string && j->stand_in != 0)
			v = j->own[own++];
		if (idx < 0)
			continue;
		if (!is_string) {
			*err = std::string("field \"") + znl_field_name[idx] + "\": not a string";
			return false;
		}
		ln->val[idx] = v;
		ln->have[idx] = true;
		hint = idx + 1;
	}
	for (int i = 0; i < F__MAX; i++) {
		if (!ln->have[i]) {
			*err = std::string("missing field \"") + znl_field_name[i] + "\"";
			return false;
		}
	}
	return true;
}

namespace {

bool
refuse(std::string *err, int f, const char *why)
{
	*err = std::string("field \"") + znl_field_name[f] + "\": " + why;
	return false;
}

// A decimal number with an optional fraction, as nginx writes $msec and
// $request_time; below SECONDS_MAX, so that its microseconds fit the
// records' integers.
#define SECONDS_MAX	1e12

bool
seconds(std::string_view s, double *v)
{
	if (s.empty() || !isdigit((unsigned char)s[0]))
		return false;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
	return ec == std::errc() && end == s.data() + s.size() && *v < SECONDS_MAX;
}

bool
small_uint(std::string_view s, unsigned max, unsigned *v)
{
	*v = 0;
	if (s.empty() || s.size() > 9)
		return false;
	for (char ch : s) {
		if (!isdigit((unsigned char)ch))
			return false;
		*v = *v * 10 + (unsigned)(ch - '0');
	}
	return *v <= max;
}

bool
is_tchar(unsigned char ch)
{
	return isalnum(ch) || (ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

// Bytes a request line cannot carry in its target.
bool
url_ok(std::string_view u)
{
	if (u.empty() || u.size() > PAYLOAD_MAX)
		return false;
	for (unsigned char ch : u)
		if (ch <= 0x20 || ch == 0x7f)
			return false;
	return true;
}

// $host as nginx makes it: lower case, the port cut, checked for blanks,
// controls and slashes. Only the bytes of a registered name or an address
// literal may go into the Host line the peers get.
struct host_bytes {
	bool at[256] = {};
	constexpr host_bytes()
	{
		for (int ch = 'a'; ch <= 'z'; ch++)
			at[ch] = true;
		for (int ch = '0'; ch <= '9'; ch++)
			at[ch] = true;
		for (const char *p = "-._~!$&'()*+,;=%[]:"; *p != '\0'; p++)
			at[(unsigned char)*p] = true;
	}
};
constexpr host_bytes host_byte;

bool
host_ok(std::string_view h)
{
	if (h.size() > PAYLOAD_MAX - 6)
		return false;
	for (unsigned char ch : h)
		if (!host_byte.at[ch])
			return false;
	return true;
}

// A name before a colon, and no CR or NUL.
bool
header_line_ok(std::string_view line)
{
	size_t colon = line.find(':');

	return colon != 0 && colon != std::string_view::npos &&
	    memchr(line.data(), '\r', line.size()) == nullptr &&
	    memchr(line.data(), '\0', line.size()) == nullptr;
}

// The last status of "$upstream_status": "502, 200" after a retry,
// "504 : 200" after an internal redirect; "-" or "" for none.
bool
last_status(std::string_view s, int *st)
{
	size_t i = s.find_last_of(",:");
	unsigned v;

	if (i != std::string_view::npos)
		s = s.substr(i + 1);
	while (!s.empty() && s.front() == ' ')
		s.remove_prefix(1);
	if (!small_uint(s, 999, &v))
		return false;
	*st = (int)v;
	return true;
}

}  // namespace

bool
znl_request(const znl_line &ln, znl_req *r, std::string *err)
{
	std::string_view cache = ln.val[F_CACHE];
	std::string_view h, line;
	unsigned v;
	size_t nl;

	AN(r);
	AN(err);
	if (ln.val[F_ZEL] != ZNL_FORMAT)
		return refuse(err, F_ZEL, "log format version \"" ZNL_FORMAT "\" expected");
	if (!seconds(ln.val[F_TIME], &r->time))
		return refuse(err, F_TIME, "not a time in seconds");
	if (!seconds(ln.val[F_REQUEST_TIME], &r->start))
		return refuse(err, F_REQUEST_TIME, "not a duration in seconds");
	r->start = r->time > r->start ? r->time - r->start : 0;
	if (!small_uint(ln.val[F_REQUEST_LENGTH], 999999999, &v))
		return refuse(err, F_REQUEST_LENGTH, "not a decimal number");
	// nginx counts no request bytes for a subrequest.
	r->sub = v == 0;
	if (!small_uint(ln.val[F_STATUS], 999, &v))
		return refuse(err, F_STATUS, "not a status");
	r->status = (int)v;

	r->method = ln.val[F_METHOD];
	if (r->sub) {
		// An include is a GET of its own target; the method and the
		// request_uri fields are the page's.
		r->method = "GET";
		r->url_buf = ln.val[F_URI];
		r->url_buf += ln.val[F_IS_ARGS];
		r->url_buf += ln.val[F_ARGS];
		r->url = r->url_buf;
	} else {
		r->url = ln.val[F_REQUEST_URI];
	}
	if (r->method.empty() || r->method.size() > 64)
		return refuse(err, F_METHOD, "not a method");
	for (unsigned char ch : r->method)
		if (!is_tchar(ch))
			return refuse(err, F_METHOD, "not a method");
	if (!url_ok(r->url))
		return refuse(err, r->sub ? F_URI : F_REQUEST_URI,
		    "empty, too long, or with a blank or control byte");
	r->protocol = ln.val[F_PROTOCOL];
	if (r->protocol.size() > 16 || r->protocol.find_first_of(" \t") != std::string_view::npos)
		return refuse(err, F_PROTOCOL, "not a protocol");
	r->addr = ln.val[F_ADDR];
	if (r->addr.empty() || r->addr.size() > 128 ||
	    r->addr.find_first_of(" \t") != std::string_view::npos)
		return refuse(err, F_ADDR, "not an address");
	r->port = ln.val[F_PORT];
	if (!r->port.empty() && !small_uint(r->port, 65535, &v))
		return refuse(err, F_PORT, "not a port");
	r->key = ln.val[F_KEY];
	r->host = ln.val[F_HOST];
	if (!host_ok(r->host))
		return refuse(err, F_HOST, "not a host as nginx gives it (lower case, no port)");
	// Anything but "1" is a client.
	r->from_node = ln.val[F_FROM_NODE] == "1";

	// A fetch, unless the answer came from the cache.
	r->be_status = 0;
	r->fetch = last_status(ln.val[F_UPSTREAM_STATUS], &r->be_status) &&
	    cache != "HIT" && cache != "STALE" && cache != "UPDATING";

	r->headers.clear();
	r->host_line = "Host: ";
	r->host_line += r->host;
	r->host_at = std::string_view::npos;
	r->zel_line = false;
	r->authorization = false;
	h = ln.val[F_HEADERS];
	while (!h.empty()) {
		nl = h.find('\n');
		line = h.substr(0, nl);
		h = nl == std::string_view::npos ? std::string_view() : h.substr(nl + 1);
		if (line.empty())
			continue;
		if (line.size() > PAYLOAD_MAX)
			return refuse(err, F_HEADERS, "a header line too long");
		if (!header_line_ok(line))
			return refuse(err, F_HEADERS, "not a header line");
		if (r->host_at == std::string_view::npos && znl_header_named(line, "host"))
			r->host_at = r->headers.size();
		r->zel_line |= (line[0] | 0x20) == 'z' && line.size() >= 4 &&
		    strncasecmp(line.data(), "zel-", 4) == 0;
		r->authorization |= znl_header_named(line, "authorization");
		r->headers.push_back(line);
	}
	if (r->host_at == std::string_view::npos)
		r->host_at = 0;

	r->has_body = false;
	r->body_lost = false;
	r->body.clear();
	if (!r->sub) {
		// An include carries the page's body: not its own.
		std::string_view b = ln.val[F_BODY];
		if (b == "-")
			r->body_lost = true;
		else if (!b.empty() && !znl_base64(b, &r->body))
			return refuse(err, F_BODY, "not base64");
		else
			r->has_body = !b.empty();
	}
	return true;
}

bool
znl_base64(std::string_view in, std::string *out)
{
	unsigned acc = 0, bits = 0, v;
	size_t pad = 0;

	out->clear();
	out->reserve(in.size() / 4 * 3 + 3);
	for (char ch : in) {
		if (ch == '=') {
			pad++;
			continue;
		}
		if (pad > 0)
			return false;
		if (ch >= 'A' && ch <= 'Z')
			v = (unsigned)(ch - 'A');
		else if (ch >= 'a' && ch <= 'z')
			v = (unsigned)(ch - 'a' + 26);
		else if (ch >= '0' && ch <= '9')
			v = (unsigned)(ch - '0' + 52);
		else if (ch == '+')
			v = 62;
		else if (ch == '/')
			v = 63;
		else
			return false;
		acc = (acc << 6 | v) & 0xffffffu;
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out->push_back((char)(acc >> bits & 0xff));
		}
	}
	// A lone sixth of a byte, or padding that does not round up to 4.
	if (bits >= 6 || pad > 2 || (pad > 0 && (in.size() % 4) != 0))
		return false;
	return true;
}

bool
znl_header_named(std::string_view line, std::string_view name)
{
	return line.size() > name.size() && line[name.size()] == ':' &&
	    strncasecmp(line.data(), name.data(), name.size()) == 0;
}

bool
znl_header_dropped(std::string_view line)
{
	return znl_header_named(line, "host") || znl_header_named(line, "authorization") ||
	    znl_header_named(line, "proxy-authorization");
}

znl_drop_e
znl_drop(const znl_req &r)
{
	if (r.zel_line && !r.from_node)
		return drop_zel;
	if (r.host.empty())
		return drop_host;
	return drop_no;
}

bool
znl_shareable(std::string_view cc)
{
	size_t i = 0, s;

	// Directives split at commas outside quoted strings; a name ends at
	// '=' or a blank.
	while (i < cc.size()) {
		while (i < cc.size() && (cc[i] == ' ' || cc[i] == '\t' || cc[i] == ','))
			i++;
		s = i;
		while (i < cc.size() && cc[i] != '=' && cc[i] != ',' && cc[i] != ' ' && cc[i] != '\t')
			i++;
		std::string_view name = cc.substr(s, i - s);
		if ((name.size() == 6 && strncasecmp(name.data(), "public", 6) == 0) ||
		    (name.size() == 8 && strncasecmp(name.data(), "s-maxage", 8) == 0) ||
		    (name.size() == 15 && strncasecmp(name.data(), "must-revalidate", 15) == 0))
			return true;
		// The rest of the directive, its argument quoted or not.
		bool quoted = false;
		for (; i < cc.size() && (quoted || cc[i] != ','); i++) {
			if (quoted && cc[i] == '\\' && i + 1 < cc.size())
				i++;
			else if (cc[i] == '"')
				quoted = !quoted;
		}
	}
	return false;
}

bool
znl_withheld(const znl_line &ln, const znl_req &r)
{
	return r.authorization && !znl_shareable(ln.val[F_CACHE_CONTROL]);
}
