// The benchmarks' one generator of log records: every figure's log comes
// from here, through bench_loggen or, for the live log, bench_latency.
#ifndef BENCH_REQUESTS_H
#define BENCH_REQUESTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// The Host of every generated request the agent replicates.
inline constexpr const char *host = "peer.bench";

// The smallest group the agent replicates: a client request with ids req
// and req + 1 for the backend fetch that stored a cacheable object.
void cacheable(std::vector<uint32_t> &w, uint32_t req, const std::string &url);

// A binary log file being written; any failure ends the program with a
// message naming the file.
class LogFile {
public:
	explicit LogFile(const char *path);	// "-": standard output
	~LogFile();
	void put(const std::vector<uint32_t> &w);
	void close();

private:
	const char *path_;
	FILE *f_;
};

// The logs bench_loggen writes; each returns false on a bad size.
bool write_cacheable(LogFile &out, unsigned long n, const std::string &prefix);
bool write_mix(LogFile &out, unsigned long megabytes);
void write_one_group(LogFile &out);
void write_open_requests(LogFile &out);
void write_big_records(LogFile &out);
void write_open_sessions(LogFile &out);

}  // namespace bench

#endif
