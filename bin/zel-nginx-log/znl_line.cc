// The access log line: one JSON object of string fields, as nginx writes
// it with escape=json, and the client request it describes.
//
// nginx escapes '"', '\\' and the bytes below 0x20 and passes every other
// byte as it is, so a value may hold bytes that are not UTF-8: they are
// kept as bytes.
#include "znl.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <strings.h>

const char *const znl_field_name[F__MAX] = {
	"zel", "time", "request_time", "request_id", "addr", "port", "method",
	"request_uri", "uri", "is_args", "args", "protocol", "request_length",
	"status", "cache", "upstream_status", "key", "cache_control", "expires",
	"x_accel_expires", "set_cookie", "vary", "headers", "body", "host", "from_node",
};

namespace {

// What a header line, a URL or a method may be sent with.
#define PAYLOAD_MAX	65000u

struct cursor {
	const char *b, *p, *e;
	std::string *err;
};

bool
fail(cursor *c, const char *what)
{
	*c->err = std::string(what) + " at column " + std::to_string(c->p - c->b + 1);
	return false;
}

void
skip_ws(cursor *c)
{
	while (c->p < c->e && (*c->p == ' ' || *c->p == '\t' || *c->p == '\r' || *c->p == '\n'))
		c->p++;
}

bool
hex4(cursor *c, unsigned *v)
{
	int d;

	*v = 0;
	if (c->e - c->p < 4)
		return fail(c, "cut \\u escape");
	for (int i = 0; i < 4; i++) {
		if ((d = QSL_HexDigit(c->p[i])) < 0)
			return fail(c, "bad \\u escape");
		*v = *v << 4 | (unsigned)d;
	}
	c->p += 4;
	return true;
}

void
put_utf8(std::string *out, unsigned cp)
{
	if (cp < 0x80) {
		out->push_back((char)cp);
	} else if (cp < 0x800) {
		out->push_back((char)(0xc0 | cp >> 6));
		out->push_back((char)(0x80 | (cp & 0x3f)));
	} else if (cp < 0x10000) {
		out->push_back((char)(0xe0 | cp >> 12));
		out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
		out->push_back((char)(0x80 | (cp & 0x3f)));
	} else {
		out->push_back((char)(0xf0 | cp >> 18));
		out->push_back((char)(0x80 | ((cp >> 12) & 0x3f)));
		out->push_back((char)(0x80 | ((cp >> 6) & 0x3f)));
		out->push_back((char)(0x80 | (cp & 0x3f)));
	}
}

// The bytes that end a run of plain bytes in a string.
struct string_stops {
	bool at[256] = {};
	constexpr string_stops()
	{
		for (int i = 0; i < 0x20; i++)
			at[i] = true;
		at['"'] = true;
		at['\\'] = true;
	}
	constexpr bool operator[](unsigned char ch) const { return at[ch]; }
};
constexpr string_stops stops_string;

// A string, the opening quote already read; its bytes go to out.
bool
string_value(cursor *c, std::string *out)
{
	const char *run;
	unsigned cp, lo;

	out->clear();
	for (;;) {
		run = c->p;
		while (c->p < c->e && !stops_string[(unsigned char)*c->p])
			c->p++;
		out->append(run, (size_t)(c->p - run));
		if (c->p == c->e)
			return fail(c, "unterminated string");
		if (*c->p == '"') {
			c->p++;
			return true;
		}
		if (*c->p != '\\')
			return fail(c, "control byte in a string");
		if (++c->p == c->e)
			return fail(c, "unterminated string");
		switch (*c->p++) {
		case '"': out->push_back('"'); break;
		case '\\': out->push_back('\\'); break;
		case '/': out->push_back('/'); break;
		case 'b': out->push_back('\b'); break;
		case 'f': out->push_back('\f'); break;
		case 'n': out->push_back('\n'); break;
		case 'r': out->push_back('\r'); break;
		case 't': out->push_back('\t'); break;
		case 'u':
			if (!hex4(c, &cp))
				return false;
			if (cp >= 0xdc00 && cp <= 0xdfff)
				return fail(c, "lone low surrogate");
			if (cp >= 0xd800 && cp <= 0xdbff) {
				if (c->e - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u')
					return fail(c, "lone high surrogate");
				c->p += 2;
				if (!hex4(c, &lo))
					return false;
				if (lo < 0xdc00 || lo > 0xdfff)
					return fail(c, "lone high surrogate");
				cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
			}
			put_utf8(out, cp);
			break;
		default:
			c->p--;
			return fail(c, "bad escape");
		}
	}
}

// A number or a literal, kept as its text.
bool
bare_value(cursor *c, std::string *out)
{
	const char *s = c->p;

	while (c->p < c->e && (isalnum((unsigned char)*c->p) || *c->p == '-' ||
	    *c->p == '+' || *c->p == '.'))
		c->p++;
	if (c->p == s)
		return fail(c, "expected a value");
	std::string_view v(s, (size_t)(c->p - s));
	if (isalpha((unsigned char)v[0]) && v != "true" && v != "false" && v != "null") {
		c->p = s;
		return fail(c, "expected a value");
	}
	out->assign(v);
	return true;
}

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

}  // namespace

bool
znl_parse_line(std::string_view line, znl_line *ln, std::string *err)
{
	std::string key, skipped;
	cursor c = {line.data(), line.data(), line.data() + line.size(), err};
	std::string *dst;
	int idx, hint = 0;

	AN(ln);
	AN(err);
	for (bool &h : ln->have)
		h = false;
	skip_ws(&c);
	if (c.p == c.e || *c.p != '{')
		return fail(&c, "not a JSON object: expected '{'");
	c.p++;
	skip_ws(&c);
	if (c.p < c.e && *c.p == '}') {
		c.p++;
	} else {
		for (;;) {
			skip_ws(&c);
			if (c.p == c.e || *c.p != '"')
				return fail(&c, "expected a field name");
			c.p++;
			if (!string_value(&c, &key))
				return false;
			skip_ws(&c);
			if (c.p == c.e || *c.p != ':')
				return fail(&c, "expected ':'");
			c.p++;
			skip_ws(&c);
			idx = field_index(key, hint);
			if (idx >= 0 && ln->have[idx]) {
				*err = "field \"" + key + "\" given twice";
				return false;
			}
			dst = idx >= 0 ? &ln->val[idx] : &skipped;
			if (c.p == c.e)
				return fail(&c, "expected a value");
			if (*c.p == '{' || *c.p == '[')
				return fail(&c, "nested value");
			if (*c.p == '"') {
				c.p++;
				if (!string_value(&c, dst))
					return false;
			} else if (!bare_value(&c, dst)) {
				return false;
			}
			if (idx >= 0) {
				ln->have[idx] = true;
				hint = idx + 1;
			}
			skip_ws(&c);
			if (c.p < c.e && *c.p == ',') {
				c.p++;
				continue;
			}
			if (c.p < c.e && *c.p == '}') {
				c.p++;
				break;
			}
			return fail(&c, "expected ',' or '}'");
		}
	}
	skip_ws(&c);
	if (c.p != c.e)
		return fail(&c, "bytes after the object");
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
// $request_time.
bool
seconds(const std::string &s, double *v)
{
	char *end;

	if (s.empty() || !isdigit((unsigned char)s[0]))
		return false;
	errno = 0;
	*v = strtod(s.c_str(), &end);
	return errno == 0 && *end == '\0' && std::isfinite(*v);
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
bool
host_ok(std::string_view h)
{
	if (h.size() > PAYLOAD_MAX - 6)
		return false;
	for (unsigned char ch : h)
		if (!(islower(ch) || isdigit(ch) || strchr("-._~!$&'()*+,;=%[]:", ch) != nullptr) ||
		    ch == 0)
			return false;
	return true;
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
	const std::string &cache = ln.val[F_CACHE];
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
		if (line.find(':') == 0 || line.find(':') == std::string_view::npos ||
		    line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
			return refuse(err, F_HEADERS, "not a header line");
		if (r->host_at == std::string_view::npos && znl_header_named(line, "host"))
			r->host_at = r->headers.size();
		r->zel_line |= line.size() >= 4 && strncasecmp(line.data(), "zel-", 4) == 0;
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
		const std::string &b = ln.val[F_BODY];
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
