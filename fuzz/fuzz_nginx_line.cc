// zel-nginx-log's access log line: the input is one line. A line read is
// written again as nginx would write it and must read back to the same
// values; a request read from it gets records the agent's reader takes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "quarryapi/qsl.h"
#include "znl.h"

// As nginx's escape=json: '"', '\\' and the bytes below 0x20, and no other.
static void
put_json(std::string *out, std::string_view v)
{
	static const char hex[] = "0123456789abcdef";

	out->push_back('"');
	for (unsigned char c : v) {
		if (c == '"' || c == '\\') {
			out->push_back('\\');
			out->push_back((char)c);
		} else if (c < 0x20) {
			*out += "\\u00";
			out->push_back(hex[c >> 4]);
			out->push_back(hex[c & 15]);
		} else {
			out->push_back((char)c);
		}
	}
	out->push_back('"');
}

int
fuzz_one_nginx_line(const uint8_t *data, size_t size)
{
	std::string_view line(reinterpret_cast<const char *>(data), size);
	static znl_line ln, again;
	std::string err, text = "{";
	znl_req r;

	if (!znl_parse_line(line, &ln, &err)) {
		FUZZ_CHECK(!err.empty());
		return 0;
	}
	for (int i = 0; i < F__MAX; i++) {
		if (i > 0)
			text += ",";
		put_json(&text, znl_field_name[i]);
		text += ":";
		put_json(&text, ln.val[i]);
	}
	text += "}";
	FUZZ_CHECK(znl_parse_line(text, &again, &err));
	for (int i = 0; i < F__MAX; i++)
		FUZZ_CHECK(again.val[i] == ln.val[i]);
	if (!znl_request(ln, &r, &err))
		return 0;
	znl_verdict v = {};
	v.stored = st_yes;
	std::vector<uint32_t> out;
	uint32_t id = 1;
	znl_records(out, r, v, &id);
	size_t words;
	for (const uint32_t *p = out.data(), *end = p + out.size(); p < end; p += words)
		FUZZ_CHECK(QSL_Check(p, end, &words) == nullptr);
	return 0;
}
