/*
 * Builds synthetic log records in memory as 32-bit words and writes them to a binary log file.
 * rec() is the single path to the encoder, so a record it refuses ends the program instead of
 * leaving a gap in the log. The write_ functions fill word vectors through rec() and pass them to
 * LogFile::put(). LogFile writes the file header when constructed, before a size is checked, so a
 * refused size leaves a log with nothing but that header. The log is complete only once close() or
 * the destructor has flushed it.
 */
#include "requests.h"

#include "quarryapi/qsl.h"

#include <cstdlib>
#include <cstring>
#include <random>

namespace bench {

namespace {

void
rec(std::vector<uint32_t> &w, unsigned tag, uint32_t id, const std::string &p)
{
	if (!QSL_Encode(w, tag, id, p)) {
		fprintf(stderr, "bench: record of %zu bytes too long\n", p.size());
		exit(1);
	}
}

std::string
num(unsigned long v)
{
	return std::to_string(v);
}

// Ids wrap before they reach the reader's limit.
uint32_t
next_id(uint32_t &id, unsigned step)
{
	// Hands out the current value, then advances, so a caller that also uses id + 1 must step by
	// 2. From 2 in steps of 2 the last value before the wrap is 0x3ffffff0, its partner is
	// 0x3ffffff1, and the next call gives 2 again.
	uint32_t r = id;

	id += step;
	if (id > 0x3ffffff0u)
		id = 2;
	return r;
}

}  // namespace

// Places the whole fetch between the request's Link and its DELIVER call, so the fetch ends before
// the request does. The two name each other: for req 2 the link reads "bereq 3 fetch" and the
// fetch begins with "bereq 2 fetch". The caller must leave req + 1 unused.
void
cacheable(std::vector<uint32_t> &w, uint32_t req, const std::string &url)
{
	uint32_t be = req + 1;

	rec(w, SLT_Begin, req, "req 0 rxreq");
	rec(w, SLT_ReqStart, req, "192.0.2.99 51234 a0");
	rec(w, SLT_ReqMethod, req, "GET");
	rec(w, SLT_ReqURL, req, url);
	rec(w, SLT_ReqProtocol, req, "HTTP/1.1");
	rec(w, SLT_ReqHeader, req, std::string("Host: ") + host);
	rec(w, SLT_ReqHeader, req, "User-Agent: bench");
	rec(w, SLT_ReqHeader, req, "Accept: */*");
	rec(w, SLT_QCL_call, req, "RECV");
	rec(w, SLT_QCL_return, req, "hash");
	rec(w, SLT_Link, req, "bereq " + num(be) + " fetch");
	rec(w, SLT_Begin, be, "bereq " + num(req) + " fetch");
	rec(w, SLT_BereqMethod, be, "GET");
	rec(w, SLT_BereqURL, be, url);
	rec(w, SLT_BerespStatus, be, "200");
	rec(w, SLT_TTL, be, "RFC 120 10 0 1718000000 0");
	rec(w, SLT_Storage, be, "malloc s0");
	rec(w, SLT_End, be, "");
	rec(w, SLT_QCL_call, req, "DELIVER");
	rec(w, SLT_QCL_return, req, "deliver");
	rec(w, SLT_RespProtocol, req, "HTTP/1.1");
	rec(w, SLT_RespStatus, req, "200");
	rec(w, SLT_End, req, "");
}

// Keeps the pointer to path for later messages, not a copy, so the string must outlive the object.
LogFile::LogFile(const char *path)
    : path_(path), f_(strcmp(path, "-") == 0 ? stdout : fopen(path, "wb"))
{
	// On a little-endian host the first word is the bytes Q, S, L, F in file order. The two words
	// are the 8 bytes write_mix() counts as already written.
	const uint32_t header[2] = {0x464c5351u, QSL_FILE_VERSION};

	if (f_ == nullptr || fwrite(header, sizeof header, 1, f_) != 1) {
		perror(path_);
		exit(1);
	}
}

// close() sets f_ to null, so a log closed explicitly is not closed a second time here.
LogFile::~LogFile()
{
	if (f_ != nullptr)
		close();
}

// Must not be called after close(), which leaves f_ null. An empty vector writes nothing and
// passes the check, since 0 words were asked for.
void
LogFile::put(const std::vector<uint32_t> &w)
{
	if (fwrite(w.data(), 4, w.size(), f_) != w.size()) {
		perror(path_);
		exit(1);
	}
}

void
LogFile::close()
{
	// Stdio may still hold buffered words, so a full disk can show up only here. For "-" this
	// closes standard output.
	if (fclose(f_) != 0) {
		perror(path_);
		exit(1);
	}
	f_ = nullptr;
}

bool
write_cacheable(LogFile &out, unsigned long n, const std::string &prefix)
{
	std::vector<uint32_t> w;
	uint32_t id = 2;

	// At the upper limit the last request gets id 200000000, far below the wrap in next_id().
	if (n == 0 || n > 100000000)
		return false;
	for (unsigned long i = 0; i < n; i++) {
		cacheable(w, next_id(id, 2), prefix + num(i));
		// 2^18 words are 1 MiB, so the buffer stays near that size whatever n is. The test for the
		// last index writes the remainder; without it, a log of 10 short requests would hold no
		// records.
		if (w.size() >= (1u << 18) || i + 1 == n) {
			out.put(w);
			w.clear();
		}
	}
	return true;
}

// The realistic mix: client requests with their fetches (some with an ESI
// fragment, some POSTs with a logged body) from 64 sessions at once, each
// request written as the chunks a cache server writes, interleaved.
namespace {

struct Mix {
	// The seed is fixed, so the same build writes the same log on each run. An added or moved
	// rng() call shifts the values drawn after it, including write_mix()'s choice of session.
	std::mt19937 rng{42};
	// One counter serves requests, fetches and fragments, so their ids stay distinct until it
	// wraps.
	uint32_t id = 2;

	// Stops after the miss and writes no End: request() adds the Link to the fetch, and req_tail()
	// finishes the request. parent is 1 for a client request, an id next_id() never hands out
	// here, and the enclosing request's id for an ESI fragment.
	void
	req_head(std::vector<uint32_t> &w, uint32_t r, uint32_t parent, const char *reason,
	    const std::string &method, const std::string &url)
	{
		rec(w, SLT_Begin, r, std::string("req ") + num(parent) + " " + reason);
		rec(w, SLT_Timestamp, r, "Start: 1718000000.000200 0.000000 0.000000");
		rec(w, SLT_ReqStart, r, "192.0.2." + num(rng() % 250) + " " + num(1024 + rng() % 60000) + " a0");
		rec(w, SLT_ReqMethod, r, method);
		rec(w, SLT_ReqURL, r, url);
		rec(w, SLT_ReqProtocol, r, "HTTP/1.1");
		rec(w, SLT_ReqHeader, r, "Host: www.example.com");
		rec(w, SLT_ReqHeader, r, "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0");
		rec(w, SLT_ReqHeader, r, "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
		rec(w, SLT_ReqHeader, r, "Accept-Language: en-US,en;q=0.5");
		rec(w, SLT_ReqHeader, r, "Accept-Encoding: gzip, deflate, br");
		rec(w, SLT_ReqHeader, r, "Cookie: _ga=GA1.2.1234567890.1718000000; session=" + num(rng()));
		rec(w, SLT_ReqHeader, r, "X-Forwarded-For: 192.0.2.10");
		rec(w, SLT_QCL_call, r, "RECV");
		rec(w, SLT_QCL_return, r, "hash");
		rec(w, SLT_QCL_call, r, "HASH");
		rec(w, SLT_QCL_return, r, "lookup");
		rec(w, SLT_Miss, r, "");
		rec(w, SLT_QCL_call, r, "MISS");
		rec(w, SLT_QCL_return, r, "fetch");
	}

	// Runs from Begin to End in a vector of its own, so a fetch goes out as one chunk that no
	// other session can interrupt.
	std::vector<uint32_t>
	bereq(uint32_t b, uint32_t parent, const std::string &url)
	{
		std::vector<uint32_t> w;

		rec(w, SLT_Begin, b, "bereq " + num(parent) + " fetch");
		rec(w, SLT_Timestamp, b, "Start: 1718000000.000400 0.000000 0.000000");
		rec(w, SLT_BereqMethod, b, "GET");
		rec(w, SLT_BereqURL, b, url);
		rec(w, SLT_BereqProtocol, b, "HTTP/1.1");
		rec(w, SLT_BereqHeader, b, "Host: www.example.com");
		rec(w, SLT_BereqHeader, b, "Accept-Encoding: gzip");
		rec(w, SLT_BereqHeader, b, "X-Quarry: " + num(b));
		rec(w, SLT_QCL_call, b, "BACKEND_FETCH");
		rec(w, SLT_QCL_return, b, "fetch");
		rec(w, SLT_BackendOpen, b, "25 default 198.51.100.7 8080 10.0.0.5 40512");
		rec(w, SLT_Timestamp, b, "Beresp: 1718000000.012700 0.012300 0.012100");
		rec(w, SLT_BerespProtocol, b, "HTTP/1.1");
		rec(w, SLT_BerespStatus, b, "200");
		rec(w, SLT_BerespReason, b, "OK");
		rec(w, SLT_BerespHeader, b, "Content-Type: text/html; charset=utf-8");
		rec(w, SLT_BerespHeader, b, "Content-Length: " + num(rng() % 100000));
		rec(w, SLT_BerespHeader, b, "Cache-Control: public, max-age=120");
		rec(w, SLT_BerespHeader, b, "Last-Modified: Sun, 09 Jun 2024 12:00:00 GMT");
		rec(w, SLT_TTL, b, "RFC 120 10 0 1718000000 0");
		rec(w, SLT_QCL_call, b, "BACKEND_RESPONSE");
		rec(w, SLT_QCL_return, b, "deliver");
		rec(w, SLT_Storage, b, "malloc s0");
		rec(w, SLT_Length, b, num(rng() % 100000));
		rec(w, SLT_BackendClose, b, "25 default");
		rec(w, SLT_End, b, "");
		return w;
	}

	void
	req_tail(std::vector<uint32_t> &w, uint32_t r)
	{
		rec(w, SLT_RespProtocol, r, "HTTP/1.1");
		rec(w, SLT_RespStatus, r, "200");
		rec(w, SLT_RespReason, r, "OK");
		rec(w, SLT_RespHeader, r, "Content-Type: text/html; charset=utf-8");
		rec(w, SLT_RespHeader, r, "X-Quarry: " + num(r));
		rec(w, SLT_RespHeader, r, "Age: 0");
		rec(w, SLT_QCL_call, r, "DELIVER");
		rec(w, SLT_QCL_return, r, "deliver");
		rec(w, SLT_ReqAcct, r, "120 0 120 260 5230 5490");
		rec(w, SLT_Timestamp, r, "Resp: 1718000000.013400 0.013200 0.000300");
		rec(w, SLT_End, r, "");
	}

	// One client request as the chunks the server writes, in order.
	std::vector<std::vector<uint32_t>>
	request()
	{
		std::vector<std::vector<uint32_t>> chunks;
		uint32_t r = next_id(id, 1), b = next_id(id, 1);
		// One draw picks the variant, so the variants exclude each other: 0 is a POST with a
		// logged body, 1 a GET with an ESI fragment, and 2 to 9 are plain GETs.
		unsigned kind = rng() % 10;
		std::string url = "/articles/" + num(rng() % 1000000) + ".html?ref=" + num(rng() % 100);
		std::vector<uint32_t> w;

		req_head(w, r, 1, "rxreq", kind == 0 ? "POST" : "GET", url);
		if (kind == 0)
			rec(w, SLT_Debug, r, "zel-body:{\"q\":\"quarry\",\"page\":" + num(rng() % 50) + "}");
		rec(w, SLT_Link, r, "bereq " + num(b) + " fetch");
		chunks.push_back(w);
		chunks.push_back(bereq(b, r, url));
		w.clear();
		// A fragment makes 7 chunks instead of 3: the parent's tail waits until the fragment's
		// head, fetch and tail are queued.
		if (kind == 1) {
			uint32_t e = next_id(id, 1), eb = next_id(id, 1);
			std::string frag = "/fragments/" + num(rng() % 1000) + ".html";
			rec(w, SLT_Link, r, "req " + num(e) + " esi");
			chunks.push_back(w);
			w.clear();
			req_head(w, e, r, "esi", "GET", frag);
			rec(w, SLT_Link, e, "bereq " + num(eb) + " fetch");
			chunks.push_back(w);
			chunks.push_back(bereq(eb, e, frag));
			w.clear();
			req_tail(w, e);
			chunks.push_back(w);
			w.clear();
		}
		req_tail(w, r);
		chunks.push_back(w);
		return chunks;
	}
};

// next is the index of the chunk to write and stays below chunks.size() between turns, because
// write_mix() replaces a session once its last chunk is out.
struct Session {
	std::vector<std::vector<uint32_t>> chunks;
	size_t next = 0;
};

}  // namespace

bool
write_mix(LogFile &out, unsigned long megabytes)
{
	Mix mix;
	std::vector<Session> active(64);
	// The cast comes before the shift to make it a 64-bit one: 100000 megabytes are 104857600000
	// bytes. done starts at 8 for the header.
	unsigned long long want = (unsigned long long)megabytes << 20, done = 8;

	if (megabytes == 0 || megabytes > 100000)
		return false;
	for (Session &s : active)
		s.chunks = mix.request();
	// Ends with the first chunk that reaches want, so the log can run over by part of a chunk, and
	// requests of up to 64 sessions are left unfinished at its end.
	while (done < want) {
		Session &s = active[mix.rng() % active.size()];
		const std::vector<uint32_t> &c = s.chunks[s.next++];
		out.put(c);
		done += c.size() * 4;
		// c refers into s.chunks and dies with the assignment below, so its size has to be added
		// before this point. The new Session starts with next at 0.
		if (s.next == s.chunks.size())
			s = Session{mix.request()};
	}
	return true;
}

// The reader's memory logs: as many open transactions as a log can keep
// the grouping holding.

void
write_one_group(LogFile &out)
{
	std::vector<uint32_t> w;

	rec(w, SLT_Begin, 2, "req 0 rxreq");
	rec(w, SLT_End, 2, "");
	out.put(w);
}

void
write_open_requests(LogFile &out)
{
	const std::string line(60, 'x');
	std::vector<uint32_t> w;

	// 2 million requests that begin, announce a fetch and never end.
	for (uint32_t i = 0; i < 2000000; i++) {
		// Requests take the even ids 2 to 4000000. The announced fetches get the odd ids between,
		// for which no Begin is written.
		uint32_t q = 2 * i + 2;
		rec(w, SLT_Begin, q, "req 0 rxreq");
		for (int k = 0; k < 3; k++)
			rec(w, SLT_Debug, q, line);
		rec(w, SLT_Link, q, "bereq " + num(q + 1) + " fetch");
		if (w.size() >= (1u << 18)) {
			out.put(w);
			w.clear();
		}
	}
	// Writes what is left below the last full batch.
	out.put(w);
}

void
write_big_records(LogFile &out)
{
	const std::string big(65534, 'y');
	std::vector<uint32_t> w;

	// 200 requests that never end, fed 64 kB records in turn, and one
	// that grows alone beyond the group limit.
	for (uint32_t q = 2; q < 202; q++)
		rec(w, SLT_Begin, q, "req 0 rxreq");
	out.put(w);
	for (int n = 0; n < 50; n++) {
		// One record per request and round, so all 200 grow together: 50 records each, about 3.3
		// MB per request and 655 MB in total.
		for (uint32_t q = 2; q < 202; q++) {
			w.clear();
			rec(w, SLT_Debug, q, big);
			out.put(w);
		}
	}
	w.clear();
	// Id 300 lies outside the 2 to 201 used above. Its 400 records come to about 26 MB.
	rec(w, SLT_Begin, 300, "req 0 rxreq");
	out.put(w);
	for (int n = 0; n < 400; n++) {
		w.clear();
		rec(w, SLT_Debug, 300, big);
		out.put(w);
	}
}

void
write_open_sessions(LogFile &out)
{
	std::vector<uint32_t> w;

	// 1 million sessions that never end, each with one complete request.
	for (uint32_t i = 0; i < 1000000; i++) {
		// Three ids per turn: the first session is 2 with request 3, the next 5 with request 6; s
		// + 2 stays unused.
		uint32_t s = 3 * i + 2;
		rec(w, SLT_Begin, s, "sess 0 http_1");
		rec(w, SLT_Link, s, "req " + num(s + 1) + " rxreq");
		rec(w, SLT_Begin, s + 1, "req " + num(s) + " rxreq");
		rec(w, SLT_End, s + 1, "");
		if (w.size() >= (1u << 18)) {
			out.put(w);
			w.clear();
		}
	}
	out.put(w);
}

}  // namespace bench
