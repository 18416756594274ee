// Writes a binary log of realistic request groups for the read benchmark:
// client requests with backend fetches (some with an ESI fragment, some
// POSTs with a logged body) from many interleaved sessions.
// Usage: qsl_gen FILE MEGABYTES
#include "quarryapi/qsl.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// One request as it is being written: next is the index of the first chunk not yet in the file.
// main writes a chunk in one piece, so other requests can come between two chunks but not inside
// one.
struct chunk_list {
	std::vector<std::vector<uint32_t>> chunks;
	size_t next = 0;
};

// Fixed seed, shared by every function here: the same binary writes the same file for the same
// size. Adding or removing a draw anywhere changes all that follows.
std::mt19937 rng(42);
uint32_t next_id = 1;

std::string
num(unsigned long v)
{
	return std::to_string(v);
}

// Writes a request up to its decision to fetch and leaves it open. The caller appends the Link to
// the fetch, and req_tail() ends it. It serves client requests (parent 1, "rxreq") and ESI
// subrequests (the enclosing request's id, "esi").
void
req_head(std::vector<uint32_t> &w, uint32_t id, uint32_t parent, const char *reason,
    const std::string &method, const std::string &url)
{
	QSL_Encode(w, SLT_Begin, id, std::string("req ") + num(parent) + " " + reason);
	QSL_Encode(w, SLT_Timestamp, id, "Start: 1718000000.000200 0.000000 0.000000");
	QSL_Encode(w, SLT_ReqStart, id, "192.0.2." + num(rng() % 250) + " " + num(1024 + rng() % 60000) + " a0");
	QSL_Encode(w, SLT_ReqMethod, id, method);
	QSL_Encode(w, SLT_ReqURL, id, url);
	QSL_Encode(w, SLT_ReqProtocol, id, "HTTP/1.1");
	QSL_Encode(w, SLT_ReqHeader, id, "Host: www.example.com");
	QSL_Encode(w, SLT_ReqHeader, id, "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0");
	QSL_Encode(w, SLT_ReqHeader, id, "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
	QSL_Encode(w, SLT_ReqHeader, id, "Accept-Language: en-US,en;q=0.5");
	QSL_Encode(w, SLT_ReqHeader, id, "Accept-Encoding: gzip, deflate, br");
	QSL_Encode(w, SLT_ReqHeader, id, "Cookie: _ga=GA1.2.1234567890.1718000000; session=" + num(rng()));
	QSL_Encode(w, SLT_ReqHeader, id, "X-Forwarded-For: 192.0.2.10");
	QSL_Encode(w, SLT_QCL_call, id, "RECV");
	QSL_Encode(w, SLT_QCL_return, id, "hash");
	QSL_Encode(w, SLT_QCL_call, id, "HASH");
	QSL_Encode(w, SLT_QCL_return, id, "lookup");
	QSL_Encode(w, SLT_Miss, id, "");
	QSL_Encode(w, SLT_QCL_call, id, "MISS");
	QSL_Encode(w, SLT_QCL_return, id, "fetch");
}

// A complete backend transaction, Begin to End, returned as a chunk of its own.
std::vector<uint32_t>
bereq(uint32_t id, uint32_t parent, const std::string &url)
{
	std::vector<uint32_t> w;

	QSL_Encode(w, SLT_Begin, id, "bereq " + num(parent) + " fetch");
	QSL_Encode(w, SLT_Timestamp, id, "Start: 1718000000.000400 0.000000 0.000000");
	QSL_Encode(w, SLT_BereqMethod, id, "GET");
	QSL_Encode(w, SLT_BereqURL, id, url);
	QSL_Encode(w, SLT_BereqProtocol, id, "HTTP/1.1");
	QSL_Encode(w, SLT_BereqHeader, id, "Host: www.example.com");
	QSL_Encode(w, SLT_BereqHeader, id, "Accept-Encoding: gzip");
	QSL_Encode(w, SLT_BereqHeader, id, "X-Quarry: " + num(id));
	QSL_Encode(w, SLT_QCL_call, id, "BACKEND_FETCH");
	QSL_Encode(w, SLT_QCL_return, id, "fetch");
	QSL_Encode(w, SLT_BackendOpen, id, "25 default 198.51.100.7 8080 10.0.0.5 40512");
	QSL_Encode(w, SLT_Timestamp, id, "Beresp: 1718000000.012700 0.012300 0.012100");
	QSL_Encode(w, SLT_BerespProtocol, id, "HTTP/1.1");
	QSL_Encode(w, SLT_BerespStatus, id, "200");
	QSL_Encode(w, SLT_BerespReason, id, "OK");
	QSL_Encode(w, SLT_BerespHeader, id, "Content-Type: text/html; charset=utf-8");
	QSL_Encode(w, SLT_BerespHeader, id, "Content-Length: " + num(rng() % 100000));
	QSL_Encode(w, SLT_BerespHeader, id, "Cache-Control: public, max-age=120");
	QSL_Encode(w, SLT_BerespHeader, id, "Last-Modified: Sun, 09 Jun 2024 12:00:00 GMT");
	QSL_Encode(w, SLT_TTL, id, "RFC 120 10 0 1718000000 0");
	QSL_Encode(w, SLT_QCL_call, id, "BACKEND_RESPONSE");
	QSL_Encode(w, SLT_QCL_return, id, "deliver");
	QSL_Encode(w, SLT_Storage, id, "malloc s0");
	QSL_Encode(w, SLT_Length, id, num(rng() % 100000));
	QSL_Encode(w, SLT_BackendClose, id, "25 default");
	QSL_Encode(w, SLT_End, id, "");
	return w;
}

void
req_tail(std::vector<uint32_t> &w, uint32_t id)
{
	QSL_Encode(w, SLT_RespProtocol, id, "HTTP/1.1");
	QSL_Encode(w, SLT_RespStatus, id, "200");
	QSL_Encode(w, SLT_RespReason, id, "OK");
	QSL_Encode(w, SLT_RespHeader, id, "Content-Type: text/html; charset=utf-8");
	QSL_Encode(w, SLT_RespHeader, id, "X-Quarry: " + num(id));
	QSL_Encode(w, SLT_RespHeader, id, "Age: 0");
	QSL_Encode(w, SLT_QCL_call, id, "DELIVER");
	QSL_Encode(w, SLT_QCL_return, id, "deliver");
	QSL_Encode(w, SLT_ReqAcct, id, "120 0 120 260 5230 5490");
	QSL_Encode(w, SLT_Timestamp, id, "Resp: 1718000000.013400 0.013200 0.000300");
	QSL_Encode(w, SLT_End, id, "");
}

// One client request as the chunks the server writes, in order.
chunk_list
request(void)
{
	chunk_list cl;
	// An ESI request takes two more ids further down, so the first request uses 2 and 3, or 2 to
	// 5.
	uint32_t r = next_id++, b = next_id++;
	// One request in ten is a POST with a body (0), one in ten has an ESI fragment (1), the rest
	// are plain GETs.
	unsigned kind = rng() % 10;
	std::string url = "/articles/" + num(rng() % 1000000) + ".html?ref=" + num(rng() % 100);
	std::vector<uint32_t> w;

	req_head(w, r, 1, "rxreq", kind == 0 ? "POST" : "GET", url);
	if (kind == 0)
		QSL_Encode(w, SLT_Debug, r, "zel-body:{\"q\":\"quarry\",\"page\":" + num(rng() % 50) + "}");
	QSL_Encode(w, SLT_Link, r, "bereq " + num(b) + " fetch");
	// push_back() copies w, so the buffer can be cleared and reused for the next chunk.
	cl.chunks.push_back(w);
	cl.chunks.push_back(bereq(b, r, url));
	w.clear();
	if (kind == 1) {
		// ESI: a subrequest with its own fetch.
		uint32_t e = next_id++, eb = next_id++;
		std::string frag = "/fragments/" + num(rng() % 1000) + ".html";
		// A chunk of its own, since r goes on after its fetch was logged. An ESI request has seven
		// chunks: head of r, its fetch, this Link, head of e, the fetch of e, tail of e, tail of
		// r. Others have three.
		QSL_Encode(w, SLT_Link, r, "req " + num(e) + " esi");
		cl.chunks.push_back(w);
		w.clear();
		req_head(w, e, r, "esi", "GET", frag);
		QSL_Encode(w, SLT_Link, e, "bereq " + num(eb) + " fetch");
		cl.chunks.push_back(w);
		cl.chunks.push_back(bereq(eb, e, frag));
		w.clear();
		req_tail(w, e);
		cl.chunks.push_back(w);
		w.clear();
	}
	req_tail(w, r);
	cl.chunks.push_back(w);
	return cl;
}

}  // namespace

int
main(int argc, char **argv)
{
	const uint32_t header[2] = {0x464c5351u, QSL_FILE_VERSION};
	// The number of requests in progress at once, and so how far the records of one request are
	// spread over the file.
	std::vector<chunk_list> active(64);
	// Counts bytes written, starting with the 8 of the header.
	unsigned long long want, done = sizeof header;
	FILE *f;

	// The shift turns megabytes into bytes: 5 becomes 5242880. Zero and text that is not a number
	// both end in the usage message.
	if (argc != 3 || (want = strtoull(argv[2], nullptr, 10) << 20) == 0) {
		fprintf(stderr, "Usage: qsl_gen FILE MEGABYTES\n");
		return 1;
	}
	f = fopen(argv[1], "wb");
	if (f == nullptr || fwrite(header, sizeof header, 1, f) != 1) {
		perror(argv[1]);
		return 1;
	}
	// Ids start at 2 because client requests name 1 as their parent, which must not be a request's
	// own id.
	next_id = 2;
	for (auto &a : active)
		a = request();
	// Stops at the first chunk that reaches the wanted size, so the file can exceed it by part of
	// a chunk, and the requests still active at that point are left incomplete.
	while (done < want) {
		chunk_list &a = active[rng() % active.size()];
		// c points into a.chunks, so a may be replaced only after the last use of c.
		const std::vector<uint32_t> &c = a.chunks[a.next++];
		if (fwrite(c.data(), 4, c.size(), f) != c.size()) {
			perror(argv[1]);
			return 1;
		}
		done += c.size() * 4;
		if (a.next == a.chunks.size())
			a = request();
		// Checked after each refill. A request takes at most four ids, so none goes above
		// 0x3ffffff3 before the count restarts at 2.
		if (next_id > 0x3ffffff0u)
			next_id = 2;
	}
	if (fclose(f) != 0) {
		perror(argv[1]);
		return 1;
	}
	return 0;
}
