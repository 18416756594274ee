// The counters as the status file and the metrics file show them.
#include "znl.h"

#include "quarryapi/qas.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns one set of counters into text in two forms: key=value lines for the status file and the
// Prometheus text format for the metrics file. znl_lag_add sorts delays into buckets, and
// znl_lag_quantile and the histogram in znl_prom_text read them back by the same bounds. Both
// texts index the name tables by the counters' enums, so names and enums must keep one order.
// znl_write_file puts a finished text in place of the old file.
const char *const znl_refused_name[rf__MAX] = {
	"too_long", "not_json", "format", "version", "no_request", "forged", "hostless",
};

const char *const znl_check_name[ck__MAX] = {"read", "not_file", "version"};

// From a line handed on within the millisecond to one held through a full
// disk.
const double znl_lag_le[ZNL_LAG_BUCKETS] = {
	0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300,
};

// A lag is counted in one bucket, not in the wider ones too: 0.003 s passes 0.001 and 0.0025 and
// lands at index 2, the bucket up to 0.005. lag_n needs ZNL_LAG_BUCKETS + 1 slots, the last for
// lags over 300 s. A NaN is counted as 0.
void
znl_lag_add(znl_stats *s, double seconds)
{
	unsigned i = 0;

	AN(s);
	// nginx's clock is the same host's; a step back is no lag.
	if (!(seconds > 0))
		seconds = 0;
	while (i < ZNL_LAG_BUCKETS && seconds > znl_lag_le[i])
		i++;
	s->lag_n[i]++;
	s->lag_count++;
	s->lag_sum += seconds;
}

double
znl_lag_quantile(const znl_stats &s, double q)
{
	uint64_t seen = 0;

	// Without this, 0 >= q * 0 would hold at the first bucket and show a lag of 1 ms before any
	// line was counted.
	if (s.lag_count == 0)
		return 0;
	for (unsigned i = 0; i < ZNL_LAG_BUCKETS; i++) {
		seen += s.lag_n[i];
		if ((double)seen >= q * (double)s.lag_count)
			return znl_lag_le[i];
	}
	// The rank lies among the lags over the last bound, so here 300 is a floor and not a ceiling.
	return znl_lag_le[ZNL_LAG_BUCKETS - 1];
}

namespace {

[[gnu::format(printf, 2, 3)]] void
add(std::string *out, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	// One call's text must fit in 511 bytes, arguments included; a longer one fails here instead
	// of being cut.
	QAS_assert(n >= 0 && (size_t)n < sizeof buf);
	out->append(buf, (size_t)n);
}

// The value of a label in the text format.
std::string
label(std::string_view v)
{
	std::string s;

	for (char c : v) {
		if (c == '\\' || c == '"')
			s += '\\';
		if (c == '\n')
			s += "\\n";
		else
			s += c;
	}
	return s;
}

void
head(std::string *out, const char *name, const char *type, const char *help)
{
	add(out, "# HELP zel_nginx_log_%s %s\n# TYPE zel_nginx_log_%s %s\n", name, help,
	    name, type);
}

}  // namespace

std::string
znl_status_text(const znl_stats &s, double now)
{
	std::string out;

	add(&out, "time=%lld\n", (long long)now);
	add(&out, "uptime=%lld\n", (long long)(now - s.started));
	add(&out, "n_lines=%" PRIu64 "\n", s.lines);
	for (int i = 0; i < rf__MAX; i++)
		add(&out, "n_refused_%s=%" PRIu64 "\n", znl_refused_name[i], s.refused[i]);
	add(&out, "n_requests=%" PRIu64 "\n", s.requests);
	add(&out, "n_transactions=%" PRIu64 "\n", s.requests + s.fetches);
	add(&out, "n_fetches=%" PRIu64 "\n", s.fetches);
	add(&out, "n_stored=%" PRIu64 "\n", s.stored);
	// The subtraction is unsigned: stored must not pass fetches, or this wraps to a huge number.
	add(&out, "n_not_stored=%" PRIu64 "\n", s.fetches - s.stored);
	add(&out, "n_authorized=%" PRIu64 "\n", s.authorized);
	for (int i = 0; i < ck__MAX; i++)
		add(&out, "n_check_failed_%s=%" PRIu64 "\n", znl_check_name[i],
		    s.checks_failed[i]);
	add(&out, "n_replaced=%" PRIu64 "\n", s.replaced);
	add(&out, "n_replayed=%" PRIu64 "\n", s.replayed);
	add(&out, "n_dropped=%" PRIu64 "\n", s.dropped);
	add(&out, "write_failing=%d\n", s.write_failing ? 1 : 0);
	add(&out, "lag_p50_ms=%g\n", znl_lag_quantile(s, 0.5) * 1000);
	add(&out, "lag_p99_ms=%g\n", znl_lag_quantile(s, 0.99) * 1000);
	return out;
}

std::string
znl_prom_text(const znl_stats &s, std::string_view live_log)
{
	// Kept without braces so that a line can add its own label after it, as reason and le do. l
	// points into this string, which must stay unchanged while l is used.
	const std::string ll = "live_log=\"" + label(live_log) + "\"";
	const char *l = ll.c_str();
	std::string out;
	const struct {
		const char *name, *type, *help;
		double v;
	} plain[] = {
		{"start_time_seconds", "gauge", "When the program started, in Unix time.",
		    s.started},
		{"lines_total", "counter", "Lines read from the access log.", (double)s.lines},
		{"requests_total", "counter", "Requests whose records went to the live log.",
		    (double)s.requests},
		{"transactions_total", "counter",
		    "Transactions in those records: a client one per request, a backend one "
		    "per fetch.", (double)(s.requests + s.fetches)},
		{"fetches_total", "counter", "Requests that asked the upstream.",
		    (double)s.fetches},
		{"stored_total", "counter", "Fetches that stored an object, to be replicated.",
		    (double)s.stored},
		{"not_stored_total", "counter", "Fetches that stored nothing.",
		    (double)(s.fetches - s.stored)},
		{"authorized_total", "counter",
		    "Objects stored for requests with Authorization, written as not stored.",
		    (double)s.authorized},
		{"live_log_replacements_total", "counter", "Live logs replaced.",
		    (double)s.replaced},
		{"replayed_total", "counter", "Requests written again after a restart.",
		    (double)s.replayed},
		{"dropped_total", "counter",
		    "Requests dropped while the live log could not be written.",
		    (double)s.dropped},
		{"live_log_write_failing", "gauge", "1 while the live log cannot be written.",
		    s.write_failing ? 1.0 : 0.0},
	};

	for (const auto &p : plain) {
		head(&out, p.name, p.type, p.help);
		add(&out, "zel_nginx_log_%s{%s} %.17g\n", p.name, l, p.v);
	}
	head(&out, "lines_refused_total", "counter",
	    "Lines that gave no request for the live log, by reason.");
	for (int i = 0; i < rf__MAX; i++)
		add(&out, "zel_nginx_log_lines_refused_total{%s,reason=\"%s\"} %" PRIu64 "\n", l,
		    znl_refused_name[i], s.refused[i]);
	head(&out, "cache_check_failures_total", "counter",
	    "Fetches whose cache file could not tell whether they stored, by reason.");
	for (int i = 0; i < ck__MAX; i++)
		add(&out, "zel_nginx_log_cache_check_failures_total{%s,reason=\"%s\"} %" PRIu64
		    "\n", l, znl_check_name[i], s.checks_failed[i]);
	head(&out, "lag_seconds", "histogram",
	    "From nginx's time of a line to its records in the live log.");
	uint64_t n = 0;
	for (unsigned i = 0; i <= ZNL_LAG_BUCKETS; i++) {
		// The format wants each bucket to include the smaller ones: counts 3, 0, 2 are written as
		// 3, 3, 5. The last round adds the overflow slot, which brings +Inf up to lag_count.
		n += s.lag_n[i];
		if (i < ZNL_LAG_BUCKETS)
			add(&out, "zel_nginx_log_lag_seconds_bucket{%s,le=\"%g\"} %" PRIu64 "\n", l,
			    znl_lag_le[i], n);
		else
			add(&out, "zel_nginx_log_lag_seconds_bucket{%s,le=\"+Inf\"} %" PRIu64 "\n",
			    l, n);
	}
	add(&out, "zel_nginx_log_lag_seconds_sum{%s} %.17g\n", l, s.lag_sum);
	add(&out, "zel_nginx_log_lag_seconds_count{%s} %" PRIu64 "\n", l, s.lag_count);
	return out;
}

// The text goes to a temporary file in the same directory, which rename then puts over the path,
// so a reader finds the old text or the new one, not a part. After a failure the path still has
// what it had before.
bool
znl_write_file(const std::string &path, std::string_view text, mode_t mode, std::string *err)
{
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	// For a/b this is a/.b.XXXXXX; mkostemp writes the real name over the X's in this same string,
	// and the later calls rely on that.
	std::string tmp = dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) +
	    ".XXXXXX";
	size_t done = 0;
	ssize_t n;
	int fd;

	AN(err);
	fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0) {
		*err = "Cannot create a file in " + dir + ": " + strerror(errno);
		return false;
	}
	// mkostemp makes the file with mode 0600; fchmod sets the wanted mode whatever the umask is.
	if (fchmod(fd, mode) != 0) {
		*err = tmp + ": " + strerror(errno);
		(void)close(fd);
		(void)unlink(tmp.c_str());
		return false;
	}
	// A short write is followed by the one that names the cause.
	while (done < text.size()) {
		n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			*err = tmp + ": write error: " + strerror(n < 0 ? errno : EIO);
			(void)close(fd);
			(void)unlink(tmp.c_str());
			return false;
		}
		done += (size_t)n;
	}
	// Some write errors show only at close, so it is checked before the old file is replaced.
	if (close(fd) != 0) {
		*err = tmp + ": write error: " + strerror(errno);
		(void)unlink(tmp.c_str());
		return false;
	}
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		*err = "Cannot rename " + tmp + " to " + path + ": " + strerror(errno);
		(void)unlink(tmp.c_str());
		return false;
	}
	return true;
}
