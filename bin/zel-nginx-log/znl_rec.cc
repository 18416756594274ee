// The records of one request, in the shapes and the order a cache server
// logs them: the client transaction, the backend fetch linked from it
// inside it, then the answer.
#include "znl.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A Debug record holds at most this much of the body after its prefix.
#define BODY_CHUNK	60000u
#define BODY_PREFIX	"zel-body:"

void
rec(std::vector<uint32_t> &out, unsigned tag, uint32_t id, std::string_view payload)
{
	// Every payload was checked to fit when the line was read.
	AN(QSL_Encode(out, tag, id, payload));
}

// printf costs more than the rest of the line: the texts of every line
// are made by hand.
std::string_view
number(char *buf, size_t size, long long n)
{
	auto [end, ec] = std::to_chars(buf, buf + size, n);

	QAS_assert(ec == std::errc());
	return std::string_view(buf, (size_t)(end - buf));
}

// "Start: S.UUUUUU 0.000000 0.000000", in integer microseconds.
std::string_view
start_text(char *buf, size_t size, double start)
{
	static const char head[] = "Start: ", tail[] = " 0.000000 0.000000";
	long long us = llround(start * 1e6), frac;
	char *p = buf, *end = buf + size;

	QAS_assert(us >= 0 && size >= 48);
	memcpy(p, head, sizeof head - 1);
	p = std::to_chars(p + sizeof head - 1, end, us / 1000000).ptr;
	*p++ = '.';
	frac = us % 1000000;
	for (int i = 5; i >= 0; i--, frac /= 10)
		p[i] = (char)('0' + frac % 10);
	p += 6;
	memcpy(p, tail, sizeof tail - 1);
	return std::string_view(buf, (size_t)(p + sizeof tail - 1 - buf));
}

// "ADDR PORT a0"; both were checked short when the line was read.
std::string_view
req_start(char *buf, size_t size, std::string_view addr, std::string_view port)
{
	std::string_view p = port.empty() ? std::string_view("0") : port;
	size_t n = addr.size() + 1 + p.size() + 3;

	QAS_assert(n <= size);
	memcpy(buf, addr.data(), addr.size());
	buf[addr.size()] = ' ';
	memcpy(buf + addr.size() + 1, p.data(), p.size());
	memcpy(buf + n - 3, " a0", 3);
	return std::string_view(buf, n);
}

uint32_t
take_id(uint32_t *next)
{
	uint32_t id = *next;

	// Ids are 30 bits and 0 is none.
	*next = id >= 0x3fffffffu ? 1 : id + 1;
	return id;
}

}  // namespace

void
znl_records(std::vector<uint32_t> &out, const znl_req &r, const znl_verdict &v,
    uint32_t *next_id)
{
	char buf[160];
	std::string s;
	uint32_t req, be = 0;

	AN(next_id);
	req = take_id(next_id);
	if (r.fetch)
		be = take_id(next_id);

	rec(out, SLT_Begin, req, r.sub ? "req 0 esi" : "req 0 rxreq");
	rec(out, SLT_Timestamp, req, start_text(buf, sizeof buf, r.start));
	rec(out, SLT_ReqStart, req, req_start(buf, sizeof buf, r.addr, r.port));
	rec(out, SLT_ReqMethod, req, r.method);
	rec(out, SLT_ReqURL, req, r.url);
	if (!r.protocol.empty())
		rec(out, SLT_ReqProtocol, req, r.protocol);
	for (size_t i = 0; i <= r.headers.size(); i++) {
		if (i == r.host_at)
			rec(out, SLT_ReqHeader, req, r.host_line);
		if (i < r.headers.size() && !znl_header_dropped(r.headers[i]))
			rec(out, SLT_ReqHeader, req, r.headers[i]);
	}
	if (r.has_body) {
		std::string_view b = r.body;
		do {
			std::string_view chunk = b.substr(0, BODY_CHUNK);
			b.remove_prefix(chunk.size());
			s.assign(BODY_PREFIX);
			s += chunk;
			rec(out, SLT_Debug, req, s);
		} while (!b.empty());
	}
	rec(out, SLT_QCL_call, req, "RECV");
	rec(out, SLT_QCL_return, req, "hash");

	if (r.fetch) {
		snprintf(buf, sizeof buf, "bereq %u fetch", be);
		rec(out, SLT_Link, req, buf);
		snprintf(buf, sizeof buf, "bereq %u fetch", req);
		rec(out, SLT_Begin, be, buf);
		rec(out, SLT_BereqMethod, be, r.method);
		rec(out, SLT_BereqURL, be, r.url);
		rec(out, SLT_BerespStatus, be, number(buf, sizeof buf, r.be_status));
		if (v.stored == st_yes) {
			snprintf(buf, sizeof buf, "RFC %.3f 0 0 %lld 0", v.ttl, (long long)v.date);
			rec(out, SLT_TTL, be, buf);
			snprintf(buf, sizeof buf, "file s%u", v.path);
			rec(out, SLT_Storage, be, buf);
		}
		rec(out, SLT_End, be, "");
	}

	rec(out, SLT_QCL_call, req, "DELIVER");
	rec(out, SLT_QCL_return, req, "deliver");
	if (!r.protocol.empty())
		rec(out, SLT_RespProtocol, req, r.protocol);
	rec(out, SLT_RespStatus, req, number(buf, sizeof buf, r.status));
	rec(out, SLT_End, req, "");
}
