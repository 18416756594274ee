// Records, tag names, cursor and transcript text.
#include "quarryapi/qsl.h"

#include "quarryapi/qas.h"

#include <charconv>
#include <cstring>

namespace {

struct tag_name {
	unsigned tag;
	const char *name;
};

const tag_name tag_names[] = {
	{SLT_Debug, "Debug"},
	{SLT_Error, "Error"},
	{SLT_SessOpen, "SessOpen"},
	{SLT_SessClose, "SessClose"},
	{SLT_FetchError, "FetchError"},
	{SLT_ReqMethod, "ReqMethod"},
	{SLT_ReqURL, "ReqURL"},
	{SLT_ReqProtocol, "ReqProtocol"},
	{SLT_ReqAcct, "ReqAcct"},
	{SLT_Timestamp, "Timestamp"},
	{SLT_ReqHeader, "ReqHeader"},
	{SLT_ReqUnset, "ReqUnset"},
	{SLT_RespProtocol, "RespProtocol"},
	{SLT_RespReason, "RespReason"},
	{SLT_RespHeader, "RespHeader"},
	{SLT_RespUnset, "RespUnset"},
	{SLT_RespStatus, "RespStatus"},
	{SLT_Hit, "Hit"},
	{SLT_Miss, "Miss"},
	{SLT_Pass, "Pass"},
	{SLT_BereqMethod, "BereqMethod"},
	{SLT_BereqURL, "BereqURL"},
	{SLT_BereqProtocol, "BereqProtocol"},
	{SLT_BereqHeader, "BereqHeader"},
	{SLT_BerespProtocol, "BerespProtocol"},
	{SLT_BerespStatus, "BerespStatus"},
	{SLT_BerespReason, "BerespReason"},
	{SLT_BerespHeader, "BerespHeader"},
	{SLT_BackendOpen, "BackendOpen"},
	{SLT_BackendClose, "BackendClose"},
	{SLT_Length, "Length"},
	{SLT_TTL, "TTL"},
	{SLT_QCL_call, "QCL_call"},
	{SLT_QCL_acl, "QCL_acl"},
	{SLT_QCL_return, "QCL_return"},
	{SLT_ReqStart, "ReqStart"},
	{SLT_QCL_Log, "QCL_Log"},
	{SLT_ESI_xmlerror, "ESI_xmlerror"},
	{SLT_Storage, "Storage"},
	{SLT_Begin, "Begin"},
	{SLT_End, "End"},
	{SLT_Link, "Link"},
	{SLT_Overflow, "Overflow"},
};

// Views, so that a comparison looks at the lengths before the bytes: the
// grouping parses two of these names for most transactions.
constexpr std::string_view type_names[QSL_t__MAX] = {
	"unknown", "sess", "req", "bereq", "raw",
};

// Indexed by the reason's number, so the order must match the enum: "esi" is third after "unknown"
// and stands for 3.
constexpr std::string_view reason_names[QSL_r__MAX] = {
	"unknown", "http_1", "rxreq", "esi", "restart", "pass", "fetch",
	"bgfetch", "pipe",
};

// Accepts a number only when it takes up the whole string and fits T. "12x" fails because
// from_chars stops at the x; *v may have been written by then, so use it only after a true result.
template <typename T>
bool
parse_decimal(std::string_view s, T *v)
{
	if (s.empty())
		return false;
	auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, 10);
	return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

const char *
QSL_TagName(unsigned tag)
{
	for (const auto &t : tag_names)
		if (t.tag == tag)
			return t.name;
	return nullptr;
}

int
QSL_TagByName(std::string_view name)
{
	for (const auto &t : tag_names)
		if (name == t.name)
			return (int)t.tag;
	return -1;
}

const char *
QSL_TypeName(unsigned type)
{
	// data() can serve as a C string here because each view covers a whole literal, which ends in
	// a NUL.
	return type < QSL_t__MAX ? type_names[type].data() : nullptr;
}

namespace {

// The names are a few bytes: a loop beats a call to memcmp.
bool
same(std::string_view a, std::string_view b)
{
	if (a.size() != b.size() || (!a.empty() && a[0] != b[0]))
		return false;
	// Starts at 1, since the first byte was compared above; two empty strings are equal.
	for (size_t i = 1; i < a.size(); i++)
		if (a[i] != b[i])
			return false;
	return true;
}

}  // namespace

int
QSL_TypeByName(std::string_view name)
{
	for (unsigned i = 0; i < QSL_t__MAX; i++)
		if (same(name, type_names[i]))
			return (int)i;
	return -1;
}

std::string
QSL_ReasonName(unsigned reason)
{
	if (reason < QSL_r__MAX)
		return std::string(reason_names[reason]);
	return std::to_string(reason);
}

// Reverses QSL_ReasonName, including the plain number it gives for a reason without a name. A
// number that has a name is refused, so "esi" gives 3 but "3" gives -1. The upper bound keeps the
// result a non-negative int, distinct from the -1 for failure.
int
QSL_ReasonByName(std::string_view name)
{
	unsigned v;

	for (unsigned i = 0; i < QSL_r__MAX; i++)
		if (same(name, reason_names[i]))
			return (int)i;
	if (parse_decimal(name, &v) && v >= QSL_r__MAX && v <= 0x7fffffff)
		return (int)v;
	return -1;
}

// Places the cursor before the first record of [begin, end), with no further runs. A caller whose
// records lie in several runs sets span and span_end afterwards, as deliver in qsl_group.cc does.
void
QSL_CursorInit(struct QSL_cursor *c, const uint32_t *begin, const uint32_t *end)
{
	AN(c);
	c->rec = nullptr;
	c->next = begin;
	c->end = end;
	c->span = nullptr;
	c->span_end = nullptr;
}

// Returns an empty string when the header is good. The caller must supply at least 8 bytes: 4 of
// magic, then the version.
std::string
QSL_FileHeaderFault(const void *hdr)
{
	const unsigned char *b = static_cast<const unsigned char *>(hdr);
	uint32_t version;

	AN(b);
	if (memcmp(b, QSL_FILE_MAGIC, 4) != 0)
		return "not a log file";
	// Put together bytewise, lowest byte first, so neither the host's byte order nor the alignment
	// of hdr matters: bytes 2, 1, 0, 0 give 258.
	version = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 |
	    (uint32_t)b[7] << 24;
	if (version != QSL_FILE_VERSION)
		return "log format version " + std::to_string(version) +
		    " is not supported (only version " +
		    std::to_string(QSL_FILE_VERSION) + ")";
	return "";
}

// Appends one record to out, or returns false and leaves out as it was. The stored length counts
// the closing NUL: a 5-byte payload is stored with length 6 and takes 2 header words plus 2
// payload words. The NUL and the padding are the zeros left by resize. An id wider than 30 bits is
// cut to its low 30.
bool
QSL_Encode(std::vector<uint32_t> &out, unsigned tag, uint32_t qxid,
    const void *payload, size_t len)
{
	size_t at;

	if (len >= QSL_LENMAX || tag > QSL_TAG_MAX)
		return false;
	at = out.size();
	// Zeroed all the same: this resize is the cheaper one of the two.
	out.resize(at + 2 + QSL_WORDS(len + 1));
	out[at] = (uint32_t)tag << 24 | (uint32_t)(len + 1);
	out[at + 1] = qxid & 0x3fffffff;
	if (len)
		memcpy(&out[at + 2], payload, len);
	return true;
}

bool
QSL_Encode(std::vector<uint32_t> &out, unsigned tag, uint32_t qxid,
    std::string_view payload)
{
	return QSL_Encode(out, tag, qxid, payload.data(), payload.size());
}

// Returns null for a good record, else the fault; *words is set only on success. Unlike rec_words
// in the grouping, it reports a record cut short by end as a fault too. The size is tested before
// the last payload byte is read, so nothing past end is touched.
const char *
QSL_Check(const uint32_t *p, const uint32_t *end, size_t *words)
{
	size_t avail = (size_t)(end - p), n;
	unsigned len;

	if (avail < 2)
		return "truncated record header";
	len = QSL_LEN(p);
	if (len == 0)
		return "record without payload NUL";
	n = 2 + QSL_WORDS(len);
	if (n > avail)
		return "record length runs past the data";
	if (QSL_CDATA(p)[len - 1] != '\0')
		return "record without payload NUL";
	if (words != nullptr)
		*words = n;
	return nullptr;
}

std::string
QSL_Escape(std::string_view bytes)
{
	static const char hex[] = "0123456789abcdef";
	std::string out;

	out.reserve(bytes.size());
	// Unsigned, so that bytes from 0x80 up do not turn negative and index hex out of bounds; 0xe9
	// becomes \xe9.
	for (unsigned char c : bytes) {
		switch (c) {
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		case '\0': out += "\\0"; break;
		default:
			if (c < 0x20 || c >= 0x7f) {
				out += "\\x";
				out += hex[c >> 4];
				out += hex[c & 0xf];
			} else {
				out += (char)c;
			}
		}
	}
	return out;
}

// Gives "<qxid> <Tag> <payload>", the form QSL_ParseLine reads, with the tag's number when it has
// no name. The record must be well-formed, as QSL_Check tells, because its length is used as it
// stands.
std::string
QSL_FormatRecord(const uint32_t *p)
{
	const char *name = QSL_TagName(QSL_TAG(p));
	std::string line = std::to_string(QSL_ID(p));

	line += ' ';
	line += name != nullptr ? name : std::to_string(QSL_TAG(p));
	// An empty payload leaves no blank at the end of the line.
	if (QSL_LEN(p) > 1) {
		line += ' ';
		line += QSL_Escape(std::string_view(QSL_CDATA(p), QSL_LEN(p) - 1));
	}
	return line;
}

// Appends the record that the line describes and returns true. A false result has two meanings:
// with *err null the line was blank or a comment, otherwise *err says what is wrong. In both cases
// out is unchanged.
bool
QSL_ParseLine(std::string_view line, std::vector<uint32_t> &out, const char **err)
{
	std::string payload;
	std::string_view id_text, tag_text, rest;
	size_t sp, i, lead = 0;
	uint32_t qxid;
	unsigned tag;
	int t;

	AN(err);
	*err = nullptr;
	while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t'))
		lead++;
	if (lead == line.size() || line[lead] == '#')
		return false;
	line.remove_prefix(lead);

	sp = line.find(' ');
	if (sp == std::string_view::npos) {
		*err = "expected \"<qxid> <Tag> <payload>\"";
		return false;
	}
	id_text = line.substr(0, sp);
	rest = line.substr(sp + 1);
	sp = rest.find(' ');
	// Without a second blank, as in "7 End", sp is npos: the tag takes all that is left and the
	// payload is empty.
	tag_text = rest.substr(0, sp);
	rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);

	// QSL_Encode would silently cut a larger id to 30 bits and so file the record under another
	// transaction.
	if (!parse_decimal(id_text, &qxid) || qxid > 0x3fffffff) {
		*err = "bad transaction id";
		return false;
	}
	t = QSL_TagByName(tag_text);
	if (t < 0) {
		if (!parse_decimal(tag_text, &tag) || tag > QSL_TAG_MAX) {
			*err = "unknown tag";
			return false;
		}
		t = (int)tag;
	}

	payload.reserve(rest.size());
	for (i = 0; i < rest.size(); i++) {
		char c = rest[i];
		if (c != '\\') {
			payload += c;
			continue;
		}
		// Steps onto the character after the backslash; the loop's own i++ then passes it.
		if (++i == rest.size()) {
			*err = "backslash at the end of the line";
			return false;
		}
		switch (rest[i]) {
		case '\\': payload += '\\'; break;
		case 'n': payload += '\n'; break;
		case 'r': payload += '\r'; break;
		case 't': payload += '\t'; break;
		case '0': payload += '\0'; break;
		case 'x': {
			// A digit missing at the end of the line counts as a bad one. For \x41, hi is 4 and lo
			// is 1, which gives byte 65.
			int hi = i + 1 < rest.size() ? QSL_HexDigit(rest[i + 1]) : -1;
			int lo = i + 2 < rest.size() ? QSL_HexDigit(rest[i + 2]) : -1;
			if (hi < 0 || lo < 0) {
				*err = "bad \\x escape";
				return false;
			}
			payload += (char)(hi << 4 | lo);
			i += 2;
			break;
		}
		default:
			*err = "unknown escape";
			return false;
		}
	}
	// The length limit applies to the unescaped payload, where \x41 counts as one byte.
	if (!QSL_Encode(out, (unsigned)t, qxid, payload)) {
		*err = "payload too long";
		return false;
	}
	return true;
}
