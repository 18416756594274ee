// Latency from a record group appended to a live log to the peer's receipt
// of the replicated request. This program is the peer (an HTTP server on a
// loopback address that notes the arrival time of each request) and the
// writer (appends one cacheable client request per tick to DIR/qsl.log, at
// RATE per second for SECONDS). An agent started with -n DIR and this peer in
// its node file carries the groups from one to the other. For reference, the
// same rate is then sent by this program straight to its own peer over one
// keep-alive connection: the loopback exchange alone.
// Usage: bench_latency DIR ADDR PORT SECONDS RATE...
// Prints per rate: "agent|direct RATE sent N received M median_us P99_us".
#include "requests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

int64_t
now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void
sleep_until(int64_t t)
{
	struct timespec ts = {(time_t)(t / 1000000000), (long)(t % 1000000000)};

	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR)
		continue;
}

// One phase: one rate, agent or direct. Arrivals are matched by the URL
// /lat/PHASE/SEQ; anything else (probes, late arrivals) is ignored.
struct phase {
	unsigned id = 0;
	size_t n = 0;
	std::vector<int64_t> sent;
	std::unique_ptr<std::atomic<int64_t>[]> got;
};

std::atomic<phase *> cur{nullptr};
std::atomic<unsigned long> n_arrived{0};

void
note(const char *line, size_t len, int64_t t)
{
	std::string_view l(line, len);
	size_t p = l.find(" /lat/");

	n_arrived++;
	if (p == std::string_view::npos)
		return;
	unsigned ph = 0;
	size_t seq = 0;
	if (sscanf(line + p, " /lat/%u/%zu", &ph, &seq) != 2)
		return;
	phase *c = cur.load();
	if (c == nullptr || c->id != ph || seq >= c->n)
		return;
	int64_t zero = 0;
	c->got[seq].compare_exchange_strong(zero, t);
}

// Requests carry no body here (HEAD, or GET without one), so a request
// ends at its blank line.
void
serve(int fd)
{
	static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
	std::string buf;
	char rb[16384];

	for (;;) {
		ssize_t r = read(fd, rb, sizeof rb);
		if (r <= 0)
			break;
		int64_t t = now_ns();
		buf.append(rb, (size_t)r);
		size_t e;
		while ((e = buf.find("\r\n\r\n")) != std::string::npos) {
			size_t le = buf.find("\r\n");
			note(buf.data(), le, t);
			buf.erase(0, e + 4);
			if (write(fd, answer, sizeof answer - 1) < 0) {
				close(fd);
				return;
			}
		}
		if (buf.size() > (1u << 20))
			break;
	}
	close(fd);
}

void
listener(int ls)
{
	for (;;) {
		int fd = accept(ls, nullptr, nullptr);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		int one = 1;
		(void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		std::thread(serve, fd).detach();
	}
}

uint32_t next_id = 2;

bool
append(int fd, const std::string &url)
{
	std::vector<uint32_t> w;

	bench::cacheable(w, next_id, url);

	next_id += 2;
	// One write per group: the reader never sees half of one.
	return write(fd, w.data(), w.size() * 4) == (ssize_t)(w.size() * 4);
}

bool
exchange(int fd, const std::string &url)
{
	std::string rq = "HEAD " + url + " HTTP/1.1\r\nHost: " + bench::host + "\r\n\r\n";
	char rb[512];
	std::string got;

	if (write(fd, rq.data(), rq.size()) != (ssize_t)rq.size())
		return false;
	while (got.find("\r\n\r\n") == std::string::npos) {
		ssize_t r = read(fd, rb, sizeof rb);
		if (r <= 0)
			return false;
		got.append(rb, (size_t)r);
	}
	return true;
}

void
report(const char *what, unsigned rate, phase &p)
{
	std::vector<int64_t> lat;

	for (size_t i = 0; i < p.n; i++) {
		int64_t t = p.got[i].load();
		if (t != 0 && p.sent[i] != 0)
			lat.push_back(t - p.sent[i]);
	}
	std::sort(lat.begin(), lat.end());
	double med = 0, p99 = 0;
	if (!lat.empty()) {
		med = lat[lat.size() / 2] / 1e3;
		p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1e3;
	}
	printf("%s %u sent %zu received %zu median_us %.1f p99_us %.1f\n", what, rate,
	    p.n, lat.size(), med, p99);
	fflush(stdout);
}

void
run_phase(phase &p, unsigned id, unsigned rate, double seconds, int logfd,
    int connfd)
{
	p.id = id;
	p.n = (size_t)(rate * seconds);
	p.sent.assign(p.n, 0);
	p.got.reset(new std::atomic<int64_t>[p.n]);
	for (size_t i = 0; i < p.n; i++)
		p.got[i] = 0;
	cur = &p;
	int64_t step = 1000000000 / rate, t = now_ns();
	for (size_t i = 0; i < p.n; i++) {
		sleep_until(t + (int64_t)i * step);
		std::string url = "/lat/" + std::to_string(id) + "/" + std::to_string(i);
		p.sent[i] = now_ns();
		bool ok = logfd >= 0 ? append(logfd, url) : exchange(connfd, url);
		if (!ok) {
			perror("bench_latency: write");
			exit(1);
		}
	}
	// Bounded wait for the stragglers.
	int64_t end = now_ns() + 3000000000LL;
	for (;;) {
		size_t missing = 0;
		for (size_t i = 0; i < p.n; i++)
			missing += p.got[i].load() == 0;
		if (missing == 0 || now_ns() > end)
			break;
		usleep(10000);
	}
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc < 6) {
		fprintf(stderr, "Usage: bench_latency DIR ADDR PORT SECONDS RATE...\n");
		return 1;
	}
	std::string path = std::string(argv[1]) + "/qsl.log";
	double seconds = atof(argv[4]);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((uint16_t)atoi(argv[3]));
	if (inet_pton(AF_INET, argv[2], &sa.sin_addr) != 1 || seconds <= 0 ||
	    seconds > 60) {
		fprintf(stderr, "bench_latency: bad address or duration\n");
		return 1;
	}
	int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
	(void)setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (ls < 0 || bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 ||
	    listen(ls, 128) != 0) {
		perror("bench_latency: listen");
		return 1;
	}
	std::thread(listener, ls).detach();

	int logfd = open(path.c_str(), O_WRONLY | O_APPEND);
	if (logfd < 0) {
		perror(path.c_str());
		return 1;
	}
	// The agent skips what the log held when it attached: probe until a
	// request gets through.
	int64_t end = now_ns() + 15000000000LL;
	for (unsigned k = 0; n_arrived.load() == 0; k++) {
		if (now_ns() > end) {
			fprintf(stderr, "bench_latency: no request reached the peer\n");
			return 1;
		}
		if (!append(logfd, "/probe/" + std::to_string(k))) {
			perror(path.c_str());
			return 1;
		}
		usleep(50000);
	}
	usleep(200000);

	std::vector<phase> ph(2 * (size_t)(argc - 5));
	unsigned id = 1;
	for (int a = 5; a < argc; a++, id++) {
		unsigned rate = (unsigned)atoi(argv[a]);
		if (rate == 0 || rate > 100000) {
			fprintf(stderr, "bench_latency: bad rate %s\n", argv[a]);
			return 1;
		}
		run_phase(ph[2 * (id - 1)], 2 * id, rate, seconds, logfd, -1);
		report("agent", rate, ph[2 * (id - 1)]);

		int cfd = socket(AF_INET, SOCK_STREAM, 0);
		if (cfd < 0 || connect(cfd, (struct sockaddr *)&sa, sizeof sa) != 0) {
			perror("bench_latency: connect");
			return 1;
		}
		(void)setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
		run_phase(ph[2 * (id - 1) + 1], 2 * id + 1, rate, seconds, -1, cfd);
		report("direct", rate, ph[2 * (id - 1) + 1]);
		close(cfd);
	}
	cur = nullptr;
	close(logfd);
	// Peer threads are detached: leave without joining them.
	fflush(stdout);
	_exit(0);
}
