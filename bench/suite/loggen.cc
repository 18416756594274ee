// Writes a binary log of N client requests, each with the backend fetch that
// stored a cacheable object: the smallest group the agent replicates. URLs
// are PREFIX followed by the request's index, so a peer can tell them apart.
// Usage: bench_loggen FILE|- N [HOST] [PREFIX]
#include "quarryapi/qsl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Appends to w, so the caller can batch several groups. The fetch takes id req + 1, and its
// records sit between the request's Link and its DELIVER call.
void
group(std::vector<uint32_t> &w, uint32_t req, const char *host,
    const std::string &url)
{
	uint32_t be = req + 1;

	QSL_Encode(w, SLT_Begin, req, "req 0 rxreq");
	QSL_Encode(w, SLT_ReqStart, req, "192.0.2.99 51234 a0");
	QSL_Encode(w, SLT_ReqMethod, req, "GET");
	QSL_Encode(w, SLT_ReqURL, req, url);
	QSL_Encode(w, SLT_ReqProtocol, req, "HTTP/1.1");
	QSL_Encode(w, SLT_ReqHeader, req, std::string("Host: ") + host);
	QSL_Encode(w, SLT_ReqHeader, req, "User-Agent: bench");
	QSL_Encode(w, SLT_ReqHeader, req, "Accept: */*");
	QSL_Encode(w, SLT_QCL_call, req, "RECV");
	QSL_Encode(w, SLT_QCL_return, req, "hash");
	QSL_Encode(w, SLT_Link, req, "bereq " + std::to_string(be) + " fetch");
	QSL_Encode(w, SLT_Begin, be, "bereq " + std::to_string(req) + " fetch");
	QSL_Encode(w, SLT_BereqMethod, be, "GET");
	QSL_Encode(w, SLT_BereqURL, be, url);
	QSL_Encode(w, SLT_BerespStatus, be, "200");
	QSL_Encode(w, SLT_TTL, be, "RFC 120 10 0 1718000000 0");
	QSL_Encode(w, SLT_Storage, be, "malloc s0");
	QSL_Encode(w, SLT_End, be, "");
	QSL_Encode(w, SLT_QCL_call, req, "DELIVER");
	QSL_Encode(w, SLT_QCL_return, req, "deliver");
	QSL_Encode(w, SLT_RespProtocol, req, "HTTP/1.1");
	QSL_Encode(w, SLT_RespStatus, req, "200");
	QSL_Encode(w, SLT_End, req, "");
}

}  // namespace

int
main(int argc, char **argv)
{
	// The same 8 bytes quarrylog puts before its own output, given a little-endian host: Q, S, L,
	// F and then the version.
	const uint32_t header[2] = {0x464c5351u, QSL_FILE_VERSION};
	std::vector<uint32_t> w;
	unsigned long n;
	FILE *f;

	// argc is tested first, so argv[2] exists when it is parsed. Text that is no number parses as
	// 0 and is refused as 0 is.
	if (argc < 3 || argc > 5 || (n = strtoul(argv[2], nullptr, 10)) == 0 ||
	    n > 100000000) {
		fprintf(stderr, "Usage: bench_loggen FILE|- N [HOST] [PREFIX]\n");
		return 1;
	}
	const char *host = argc > 3 ? argv[3] : "peer.bench";
	std::string prefix = argc > 4 ? argv[4] : "/obj/";
	f = strcmp(argv[1], "-") == 0 ? stdout : fopen(argv[1], "wb");
	if (f == nullptr || fwrite(header, sizeof header, 1, f) != 1) {
		perror(argv[1]);
		return 1;
	}
	// Requests get even ids and fetches the odd ones: the request with index 5 has id 12, fetch 13
	// and the URL /obj/5.
	uint32_t id = 2;
	for (unsigned long i = 0; i < n; i++) {
		group(w, id, host, prefix + std::to_string(i));
		id += 2;
		if (id > 0x3ffffff0u)
			id = 2;
		// Writes in batches of about 1 MiB (2^18 words); the last index forces out the remainder.
		if (w.size() >= (1u << 18) || i + 1 == n) {
			if (fwrite(w.data(), 4, w.size(), f) != w.size()) {
				perror(argv[1]);
				return 1;
			}
			w.clear();
		}
	}
	// Buffered words may reach the file only now, so the result of the close decides whether the
	// log is whole.
	if (fclose(f) != 0) {
		perror(argv[1]);
		return 1;
	}
	return 0;
}
