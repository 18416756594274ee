// zel-nginx-log: command line, rights, and the loop that turns access log
// lines into live log records.
#include "znl.h"
#include "znl_io.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl_reader.h"
#include "quarryapi/qtim.h"
#include "zel_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *prog = "zel-nginx-log";

#define LIVE_DIR	"/var/lib/quarry/"
#define LIVE_LOG	"qsl.log"
#define SIZE_DEFAULT	(64ull << 20)
#define SIZE_MIN	(64ull << 10)
#define SIZE_MAX_ARG	(1ull << 40)
#define IDLE_MS		250	// a look at the files when inotify says nothing
#define BATCH		(1u << 20)	// records written at least this often
#define HAND_ON		0.001	// records wait at most this long for others
#define HAND_ON_BYTES	(64u << 10)	// or until they are this many
#define PEND_DEFAULT	(64ull << 20)
#define PEND_MIN	(1ull << 20)
#define SAVE_EVERY	1.0	// the state file is written at most this often
#define SAY_WINDOW	10.0	// messages about lines: at most SAY_MAX per window
#define SAY_MAX		20
#define STAT_DEFAULT	60	// seconds between status and metrics files
#define STAT_MAX	86400

// The one place an option is written: the getopt string, the usage line
// and the usage rows come from it.
const struct qopt_list qopts[] = {
	{"b", "[-b]", "Read the access log from its start"},
	{"c:", "-c <dir[:levels]>", "nginx cache path, as proxy_cache_path (repeatable)"},
	{"d", "[-d]", "Exit at the end of the access log"},
	{"f:", "-f <file>", "nginx access log, in the zel log_format"},
	{"h", "[-h]", "Usage help"},
	{"i:", "[-i <seconds>]", "Interval of the status and metrics files (60)"},
	{"K", "[-K]", "Check the files and directories, then exit"},
	{"m:", "[-m <file>]", "Metrics file, in the Prometheus text format"},
	{"M:", "[-M <size>]", "Records held while the live log cannot be written (64M)"},
	{"n:", "[-n <dir>]", "Instance of the live log dir/qsl.log"},
	{"p:", "[-p <file>]", "State file: the read position, kept across restarts"},
	{"s:", "[-s <file>]", "Status file"},
	{"S:", "[-S <size>]", "Live log size before it is replaced (64M)"},
	{"u:", "[-u <user>]", "User to run as when started as root"},
	{"V", "[-V]", "Version"},
};
const struct qopt_spec qspec = {qopts, sizeof qopts / sizeof qopts[0]};

// Under the journal (JOURNAL_STREAM names the stream's device and inode)
// each line starts with its priority, so that only faults file as errors.
bool
is_journal(FILE *f)
{
	const char *js = getenv("JOURNAL_STREAM");
	unsigned long long dev, ino;
	struct stat st;

	if (js == nullptr || sscanf(js, "%llu:%llu", &dev, &ino) != 2)
		return false;
	return fstat(fileno(f), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool err_journal = false, out_journal = false;

enum prio { P_ERR = 3, P_WARNING = 4, P_NOTICE = 5, P_INFO = 6 };

void
vmsg(prio p, const char *fmt, va_list ap)
{
	if (err_journal)
		fprintf(stderr, "<%d>", (int)p);
	fprintf(stderr, "%s: ", prog);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
}

// One line on standard error, the program's name first.
[[gnu::format(printf, 2, 3)]] void
msg(prio p, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vmsg(p, fmt, ap);
	va_end(ap);
}

[[noreturn]] void
usage(int status)
{
	fprintf(stderr, "Usage: %s%s [options]\n", prog,
	    zel_required_synopsis(&qspec).c_str());
	QUT_PrintOptions(&qspec);
	fprintf(stderr, "\nFor more information, see zel-nginx-log(1).\n");
	exit(status);
}

[[noreturn]] void
die(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vmsg(P_ERR, fmt, ap);
	va_end(ap);
	exit(1);
}

// "64M", "100000", "1G": bytes.
bool
parse_size(const char *s, uint64_t *v)
{
	char *end;
	unsigned long long n;

	if (!isdigit((unsigned char)*s))
		return false;
	errno = 0;
	n = strtoull(s, &end, 10);
	if (errno != 0)
		return false;
	switch (*end) {
	case 'k': case 'K': n <<= 10; end++; break;
	case 'm': case 'M': n <<= 20; end++; break;
	case 'g': case 'G': n <<= 30; end++; break;
	default: break;
	}
	if (*end != '\0' || n > SIZE_MAX_ARG)
		return false;
	*v = n;
	return true;
}

std::string
live_path(const char *n_arg)
{
	char host[256];

	if (n_arg != nullptr && strchr(n_arg, '/') != nullptr)
		return std::string(n_arg) + "/" LIVE_LOG;
	if (n_arg != nullptr)
		return std::string(LIVE_DIR) + n_arg + "/" LIVE_LOG;
	if (gethostname(host, sizeof host) != 0)
		die("Could not read the host name (%s)", strerror(errno));
	host[sizeof host - 1] = '\0';
	return std::string(LIVE_DIR) + host + "/" LIVE_LOG;
}

// nginx's files are readable by the user its workers run as; the program
// needs no more than that, so root is left before anything is opened.
void
drop_rights(const char *user)
{
	struct passwd *pw;

	if (user == nullptr) {
		if (geteuid() == 0)
			die("will not run as root: give -u USER, the user nginx's workers "
			    "run as (such as www-data)");
		return;
	}
	errno = 0;
	pw = getpwnam(user);
	if (pw == nullptr)
		die("-u %s: no such user", user);
	if (geteuid() != 0) {
		if (pw->pw_uid != geteuid())
			die("-u %s: only root can change to another user", user);
		return;
	}
	if (pw->pw_uid == 0)
		die("-u %s: will not run as root", user);
	if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
	    setuid(pw->pw_uid) != 0)
		die("-u %s: cannot change to that user: %s", user, strerror(errno));
	if (setuid(0) == 0)
		die("-u %s: root could be regained", user);
}

// Signals: the handler only writes to the pipe; the loop reads the flags.
volatile sig_atomic_t sig_stop = 0;
int wake_pipe[2] = {-1, -1};

void
on_signal(int sig)
{
	int e = errno;

	if (sig != SIGHUP)
		sig_stop = 1;
	if (wake_pipe[1] >= 0)
		(void)!write(wake_pipe[1], "", 1);
	errno = e;
}

void
signals(void)
{
	struct sigaction sa = {};

	SYSOK(pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0);
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	SYSOK(sigaction(SIGTERM, &sa, nullptr) == 0);
	SYSOK(sigaction(SIGINT, &sa, nullptr) == 0);
	// A hang-up only makes the loop look at the access log's path now.
	SYSOK(sigaction(SIGHUP, &sa, nullptr) == 0);
	signal(SIGPIPE, SIG_IGN);
}

struct state {
	std::vector<znl_cache_path> paths;
	znl_follow follow;
	znl_live live;
	znl_line ln;
	znl_req req;
	znl_verdict v;
	std::string err;
	uint32_t next_id = 1;
	std::set<uint64_t> versions_said;
	bool not_file_said = false;
	std::string follow_said;
	double say_since = 0;
	unsigned say_n = 0;
	unsigned long long say_dropped = 0;
	znl_stats stats;
	std::vector<double> pend_times;	// nginx's times of the requests in live.pend
	unsigned long long pend_dropped = 0;	// live.dropped that pend_times knows of
	double pend_since = 0;		// when the oldest record not written came
	double fault_since = 0;
	unsigned long long drop_base = 0;	// dropped when the fault began
	bool drop_said = false;
	// The state file.
	const char *pos_path = nullptr;
	znl_pos pos;			// up to the last record written
	bool pos_dirty = false;
	double pos_saved_at = 0;
	bool pos_err_said = false;
	unsigned long long pos_rotations = 0;
	// The status and metrics files.
	const char *stat_path = nullptr, *prom_path = nullptr;
	unsigned stat_every = STAT_DEFAULT;
	double stat_at = 0;
	bool stat_err_said = false, prom_err_said = false;
};

// What is in the live log now, as a position to resume from.
void
commit(state *st)
{
	if (st->pos_path == nullptr || !st->live.pend.empty())
		return;
	st->pos.files.clear();
	for (const znl_src *s : {&st->follow.cur, &st->follow.old})
		if (s->fd >= 0)
			st->pos.files.push_back({(uint64_t)s->dev, (uint64_t)s->ino, znl_src_pos(*s)});
	st->pos.live_dev = st->live.dev;
	st->pos.live_ino = st->live.ino;
	st->pos.live_size = st->live.size;
	st->pos_dirty = true;
}

void
save_pos(state *st, double now, bool force)
{
	if (st->pos_path == nullptr || !st->pos_dirty ||
	    (!force && now - st->pos_saved_at < SAVE_EVERY))
		return;
	st->pos_saved_at = now;
	if (!znl_pos_save(st->pos_path, st->pos, &st->err)) {
		// Tried again at the next interval; said until it works again.
		if (!st->pos_err_said)
			msg(P_ERR, "%s (said once)", st->err.c_str());
		st->pos_err_said = true;
		return;
	}
	if (st->pos_err_said)
		msg(P_NOTICE, "%s: written again", st->pos_path);
	st->pos_err_said = false;
	st->pos_dirty = false;
}

// Messages about lines and cache files: a wrong log_format would otherwise
// make one for every line.
[[gnu::format(printf, 3, 4)]] void
say(state *st, prio p, const char *fmt, ...)
{
	double now = QTIM_mono();
	va_list ap;

	if (now - st->say_since >= SAY_WINDOW) {
		if (st->say_dropped > 0)
			msg(P_WARNING, "%llu more messages not shown", st->say_dropped);
		st->say_since = now;
		st->say_n = 0;
		st->say_dropped = 0;
	}
	if (st->say_n >= SAY_MAX) {
		st->say_dropped++;
		return;
	}
	st->say_n++;
	va_start(ap, fmt);
	vmsg(p, fmt, ap);
	va_end(ap);
}

// What a line that is no request for the live log was.
znl_refused_e
refusal(const znl_line &ln)
{
	if (!ln.json_ok)
		return rf_not_json;
	return ln.val[F_ZEL] != ZNL_FORMAT ? rf_version : rf_format;
}

void flush(state *st);
void write_stats(state *st, bool force);

void
on_line(void *priv, std::string_view line, uint64_t off, bool too_long)
{
	state *st = static_cast<state *>(priv);
	double now;

	st->stats.lines++;
	if (too_long) {
		st->stats.refused[rf_too_long]++;
		say(st, P_WARNING, "%s: offset %llu: line longer than %u bytes, skipped",
		    st->follow.path.c_str(), (unsigned long long)off, ZNL_LINE_MAX);
		return;
	}
	if (!znl_parse_line(line, &st->ln, &st->err) ||
	    (!(st->ln.val[F_METHOD].empty() && st->ln.val[F_REQUEST_URI].empty()) &&
	    !znl_request(st->ln, &st->req, &st->err))) {
		st->stats.refused[refusal(st->ln)]++;
		say(st, P_WARNING, "%s: offset %llu: %s", st->follow.path.c_str(),
		    (unsigned long long)off, st->err.c_str());
		return;
	}
	// A request nginx could not read (400, 408): nothing to replicate.
	if (st->ln.val[F_METHOD].empty() && st->ln.val[F_REQUEST_URI].empty()) {
		st->stats.refused[rf_no_request]++;
		return;
	}
	switch (znl_drop(st->req)) {
	case drop_zel:
		st->stats.refused[rf_forged]++;
		return;
	case drop_host:
		st->stats.refused[rf_hostless]++;
		return;
	case drop_no:
		break;
	}
	now = QTIM_real();
	znl_cache_decide(st->paths, st->req, now, &st->v);
	if (!st->v.why.empty()) {
		st->stats.checks_failed[ck_read]++;
		say(st, P_ERR, "%s", st->v.why.c_str());
	}
	if (!st->v.not_file.empty())
		st->stats.checks_failed[ck_not_file]++;
	// Only another user can have put it there: once is enough.
	if (!st->v.not_file.empty() && !st->not_file_said) {
		st->not_file_said = true;
		say(st, P_WARNING, "%s: counted as not stored (said once)", st->v.not_file.c_str());
	}
	if (st->v.stored == st_unknown) {
		st->stats.checks_failed[ck_version]++;
		if (st->versions_said.insert(st->v.version).second)
			say(st, P_WARNING, "%s: cache file format version %llu, not %u: deciding from "
			    "the response headers", st->paths.empty() ? "" :
			    st->paths[0].dir.c_str(), (unsigned long long)st->v.version,
			    ZNL_CACHE_VERSION);
		znl_header_rules(st->ln, st->req, now, &st->v);
	}
	if (st->req.body_lost && st->v.stored == st_yes) {
		say(st, P_WARNING, "%s: offset %llu: the request body was not kept by nginx "
		    "(larger than client_body_buffer_size?): not replicated",
		    st->follow.path.c_str(), (unsigned long long)off);
		st->v.stored = st_no;
	}
	if (st->v.stored == st_yes && znl_withheld(st->ln, st->req)) {
		st->stats.authorized++;
		st->v.stored = st_no;
	}
	st->stats.requests++;
	st->stats.fetches += st->req.fetch;
	st->stats.stored += st->v.stored == st_yes;
	st->pend_times.push_back(st->req.time);
	double mono = QTIM_mono();
	if (st->live.pend.empty())
		st->pend_since = mono;
	znl_records(st->live.pend, st->req, st->v, &st->next_id);
	znl_live_mark(&st->live);
	// Handed on at once, a few together while lines come fast.
	if (st->live.pend.size() * 4 >= HAND_ON_BYTES || mono - st->pend_since >= HAND_ON)
		flush(st);
}

// The requests dropped past -M were the oldest; the others are in the
// live log once nothing is pending.
void
lag(state *st)
{
	unsigned long long gone = st->live.dropped - st->pend_dropped;
	double now;

	if (gone > 0) {
		st->pend_times.erase(st->pend_times.begin(), st->pend_times.begin() +
		    (ptrdiff_t)std::min<unsigned long long>(gone, st->pend_times.size()));
		st->pend_dropped = st->live.dropped;
	}
	if (!st->live.pend.empty() || st->pend_times.empty())
		return;
	now = QTIM_real();
	for (double t : st->pend_times)
		znl_lag_add(&st->stats, now - t);
	st->pend_times.clear();
}

void
flush(state *st)
{
	double now = QTIM_mono();
	bool was = !st->live.fault.empty();

	if (!znl_live_flush(&st->live, now, &st->err) && !was) {
		// Said once; the records wait in memory, within -M.
		st->fault_since = now;
		st->drop_base = st->live.dropped;
		st->drop_said = false;
		msg(P_ERR, "%s: holding the records, trying again every %g s",
		    st->err.c_str(), ZNL_RETRY);
	}
	if (st->live.dropped > st->drop_base && !st->drop_said) {
		msg(P_ERR, "%s: more records waiting than -M holds: dropping the oldest",
		    st->live.path.c_str());
		st->drop_said = true;
	}
	if (was && st->live.fault.empty()) {
		msg(P_NOTICE, "%s: written again after %.1f s, %llu requests dropped",
		    st->live.path.c_str(), now - st->fault_since,
		    st->live.dropped - st->drop_base);
		st->drop_base = st->live.dropped;
		st->drop_said = false;
	}
	lag(st);
	commit(st);
	save_pos(st, now, st->live.rotations != st->pos_rotations);
	st->pos_rotations = st->live.rotations;
	// Here, since a busy access log may keep the loop from waiting.
	write_stats(st, false);
}

// Reads one source until it has nothing more; true if it gave bytes.
bool
read_source(state *st, znl_src *s)
{
	bool any = false;
	ssize_t n;

	while (!sig_stop) {
		n = znl_follow_read(&st->follow, s, BATCH, on_line, st, &st->err);
		if (n < 0) {
			say(st, P_ERR, "%s", st->err.c_str());
			return any;
		}
		if (n == 0)
			return any;
		any = true;
		s->last_data = QTIM_mono();
		flush(st);
	}
	return any;
}

int
wait_ms(const state *st)
{
	double left, at;

	if (!st->live.rotating && st->live.fault.empty() && st->live.pend.empty())
		return IDLE_MS;
	at = st->live.rotating ? st->live.rotate_at : !st->live.fault.empty() ?
	    st->live.retry_at : st->pend_since + HAND_ON;
	left = (at - QTIM_mono()) * 1000 + 1;
	return left < 0 ? 0 : left > IDLE_MS ? IDLE_MS : (int)left;
}

void
wait_input(const state *st)
{
	struct pollfd pfd[2];
	nfds_t n = 0;

	pfd[n].fd = wake_pipe[0];
	pfd[n++].events = POLLIN;
	if (st->follow.ifd >= 0) {
		pfd[n].fd = st->follow.ifd;
		pfd[n++].events = POLLIN;
	}
	if (poll(pfd, n, wait_ms(st)) > 0) {
		QSL_Drain(wake_pipe[0]);
		QSL_Drain(st->follow.ifd);
	}
}

// One of the two files, said once while it fails and again when it works.
void
write_stat_file(const char *path, const std::string &text, bool *said)
{
	std::string err;

	if (!znl_write_file(path, text, 0644, &err)) {	// counters, no secret
		if (!*said)
			msg(P_ERR, "%s (said once)", err.c_str());
		*said = true;
		return;
	}
	if (*said)
		msg(P_NOTICE, "%s: written again", path);
	*said = false;
}

void
write_stats(state *st, bool force)
{
	double now = QTIM_mono();

	if ((st->stat_path == nullptr && st->prom_path == nullptr) ||
	    (!force && now < st->stat_at))
		return;
	st->stat_at = now + st->stat_every;
	st->stats.replaced = st->live.rotations;
	st->stats.dropped = st->live.dropped;
	st->stats.write_failing = !st->live.fault.empty();
	if (st->stat_path != nullptr)
		write_stat_file(st->stat_path, znl_status_text(st->stats, QTIM_real()),
		    &st->stat_err_said);
	if (st->prom_path != nullptr)
		write_stat_file(st->prom_path, znl_prom_text(st->stats, st->live.path),
		    &st->prom_err_said);
}

// -K: what a start would open and write, as the user it runs as.
struct check {
	unsigned problems = 0;
};

[[gnu::format(printf, 2, 3)]] void
problem(check *c, const char *fmt, ...)
{
	va_list ap;

	c->problems++;
	if (err_journal)
		fprintf(stderr, "<%d>", (int)P_ERR);
	fprintf(stderr, "%s: Error: ", prog);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
}

std::string
dir_of(const std::string &path)
{
	size_t slash = path.rfind('/');

	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A directory the program makes files in.
bool
check_writable(check *c, const char *what, const std::string &dir)
{
	struct stat sb;

	if (stat(dir.c_str(), &sb) != 0)
		problem(c, "%s %s: %s", what, dir.c_str(), strerror(errno));
	else if (!S_ISDIR(sb.st_mode))
		problem(c, "%s %s: not a directory", what, dir.c_str());
	else if (access(dir.c_str(), W_OK | X_OK) != 0)
		problem(c, "%s %s: %s", what, dir.c_str(), strerror(errno));
	else
		return true;
	return false;
}

int
check_mode(const state *st, const char *f_arg, const std::string &live, bool once)
{
	check c;
	std::string why;
	struct stat sb;
	znl_pos pos;
	int fd;

	switch (znl_open_file(f_arg, false, &fd, &sb, &why)) {
	case open_ok:
		close(fd);
		break;
	case open_missing:
		// Waited for, unless -d asks for what is there now.
		if (once)
			problem(&c, "access log (-f) %s: %s", f_arg, why.c_str());
		else
			msg(P_WARNING, "Warning: access log (-f) %s: %s (waited for)", f_arg,
			    why.c_str());
		break;
	case open_not_file:
	case open_error:
		problem(&c, "access log (-f) %s: %s", f_arg, why.c_str());
		break;
	}
	if (!znl_live_dir_ok(dir_of(live), geteuid(), &why))
		problem(&c, "%s", why.c_str());
	else
		(void)check_writable(&c, "live log directory", dir_of(live));
	for (const znl_cache_path &cp : st->paths) {
		if (stat(cp.dir.c_str(), &sb) != 0)
			problem(&c, "cache directory (-c) %s: %s", cp.dir.c_str(), strerror(errno));
		else if (!S_ISDIR(sb.st_mode))
			problem(&c, "cache directory (-c) %s: not a directory", cp.dir.c_str());
		else if (access(cp.dir.c_str(), X_OK) != 0)
			problem(&c, "cache directory (-c) %s: %s", cp.dir.c_str(), strerror(errno));
	}
	if (st->pos_path != nullptr) {
		if (check_writable(&c, "state file directory (-p)", dir_of(st->pos_path)) &&
		    znl_pos_load(st->pos_path, &pos, &why) < 0)
			problem(&c, "state file (-p) %s", why.c_str());
	}
	if (st->stat_path != nullptr)
		(void)check_writable(&c, "status file directory (-s)", dir_of(st->stat_path));
	if (st->prom_path != nullptr)
		(void)check_writable(&c, "metrics file directory (-m)", dir_of(st->prom_path));
	if (c.problems > 0) {
		msg(P_ERR, "%u problem%s found", c.problems, c.problems == 1 ? "" : "s");
		return 1;
	}
	if (out_journal)
		printf("<%d>", (int)P_NOTICE);
	printf("%s: configuration OK\n", prog);
	return 0;
}

}  // namespace

int
main(int argc, char **argv)
{
	const char *f_arg = nullptr, *n_arg = nullptr, *u_arg = nullptr;
	bool from_start = false, once = false, check_only = false;
	uint64_t max = SIZE_DEFAULT, pend_max = PEND_DEFAULT;
	state *st = new state();
	const std::string optstring = QUT_Optstring(&qspec);
	int opt;

	err_journal = is_journal(stderr);
	out_journal = is_journal(stdout);
	while ((opt = getopt(argc, argv, optstring.c_str())) != -1) {
		switch (opt) {
		case 'b':
			from_start = true;
			break;
		case 'c': {
			znl_cache_path cp;
			if (!znl_cache_path_parse(optarg, &cp, &st->err))
				die("-c %s: %s", optarg, st->err.c_str());
			st->paths.push_back(cp);
			break;
		}
		case 'd':
			once = true;
			break;
		case 'f':
			f_arg = optarg;
			break;
		case 'h':
			usage(0);
		case 'i': {
			char *end;
			errno = 0;
			unsigned long v = strtoul(optarg, &end, 10);
			if (!isdigit((unsigned char)*optarg) || *end != '\0' || errno != 0 ||
			    v < 1 || v > STAT_MAX)
				die("-i %s: expected seconds from 1 to %u, such as 15", optarg,
				    STAT_MAX);
			st->stat_every = (unsigned)v;
			break;
		}
		case 'K':
			check_only = true;
			break;
		case 'm':
			st->prom_path = optarg;
			break;
		case 'M':
			if (!parse_size(optarg, &pend_max) || pend_max < PEND_MIN)
				die("-M %s: expected a size of at least 1M, such as 64M", optarg);
			break;
		case 'n':
			n_arg = optarg;
			break;
		case 'p':
			st->pos_path = optarg;
			break;
		case 's':
			st->stat_path = optarg;
			break;
		case 'S':
			if (!parse_size(optarg, &max) || max < SIZE_MIN)
				die("-S %s: expected a size of at least 64k, such as 64M", optarg);
			break;
		case 'u':
			u_arg = optarg;
			break;
		case 'V':
			zel_version_exit(prog, 0);
		default:
			usage(1);
		}
	}
	if (optind < argc || f_arg == nullptr || st->paths.empty())
		usage(1);

	drop_rights(u_arg);
	umask(027);
	if (check_only) {
		int rc = check_mode(st, f_arg, live_path(n_arg), once);
		delete st;
		return rc;
	}
	signals();
	setvbuf(stdout, nullptr, _IOLBF, 0);
	st->stats.started = QTIM_real();

	// Where reading starts is fixed before the live log shows that the
	// program runs.
	std::string live = live_path(n_arg);
	znl_pos saved;
	int loaded = 0;
	if (st->pos_path != nullptr) {
		loaded = znl_pos_load(st->pos_path, &saved, &st->err);
		if (loaded < 0) {
			// Lines read twice rather than none.
			msg(P_WARNING, "%s: not used: reading %s from its start",
			    st->err.c_str(), f_arg);
			from_start = true;
		}
	}
	std::vector<std::string> said;
	znl_open_e o = loaded > 0 ?
	    znl_follow_resume(&st->follow, f_arg, saved, &said, &st->err) :
	    znl_follow_init(&st->follow, f_arg, from_start, &st->err);
	for (const std::string &line : said)
		msg(P_WARNING, "%s", line.c_str());
	if (loaded > 0) {
		// Lines handed on after the position was saved come again.
		long long again = znl_live_count_after(live, saved.live_dev, saved.live_ino,
		    saved.live_size);
		if (again < 0)
			msg(P_WARNING, "%s: not the live log of the saved position: the "
			    "requests written again after it are not counted", live.c_str());
		else
			st->stats.replayed = (unsigned long long)again;
		for (const znl_src *s : {&st->follow.cur, &st->follow.old})
			if (s->fd >= 0 && s->off > 0)
				msg(P_NOTICE, "%s: resumed at offset %llu, %lld requests "
				    "written again", s == &st->follow.cur ? f_arg :
				    (std::string(f_arg) + ".1").c_str(), (unsigned long long)s->off,
				    again < 0 ? 0 : again);
	}
	switch (o) {
	case open_ok:
		break;
	case open_not_file:
		die("-f %s: %s", f_arg, st->err.c_str());
	case open_missing:
	case open_error:
		if (once)
			die("Cannot open %s: %s", f_arg, st->err.c_str());
		// A mistyped path or missing rights would otherwise wait in silence.
		msg(P_ERR, "waiting for %s (%s)", f_arg, st->err.c_str());
		break;
	}
	st->follow_said = st->follow.not_file;
	if (!znl_live_open(&st->live, live, max, &st->err))
		die("%s", st->err.c_str());
	st->live.pend_max = pend_max;
	st->pos_rotations = st->live.rotations;
	commit(st);
	save_pos(st, QTIM_mono(), true);
	write_stats(st, true);

	while (!sig_stop) {
		bool any = read_source(st, &st->follow.cur);
		any |= read_source(st, &st->follow.old);
		flush(st);
		if (any)
			continue;
		if (once && !st->live.rotating)
			break;
		if (znl_follow_check(&st->follow, QTIM_mono()) != 0)
			continue;
		if (st->follow.not_file != st->follow_said) {
			st->follow_said = st->follow.not_file;
			if (!st->follow_said.empty())
				say(st, P_WARNING, "%s: %s: not read, waiting for a regular file", f_arg,
				    st->follow_said.c_str());
		}
		wait_input(st);
		flush(st);
	}

	// What it holds goes into the live log, and the position after it.
	if (!znl_live_close(&st->live, &st->err)) {
		save_pos(st, QTIM_mono(), true);
		write_stats(st, true);
		die("%s", st->err.c_str());
	}
	lag(st);
	commit(st);
	save_pos(st, QTIM_mono(), true);
	write_stats(st, true);
	znl_follow_close(&st->follow);
	const znl_stats &n = st->stats;
	if (out_journal)
		printf("<%d>", (int)P_NOTICE);
	printf("lines %llu requests %llu fetches %llu stored %llu refused %llu "
	    "skipped %llu forged %llu hostless %llu authorized %llu replaced %llu "
	    "replayed %llu dropped %llu\n",
	    (unsigned long long)n.lines, (unsigned long long)n.requests,
	    (unsigned long long)n.fetches, (unsigned long long)n.stored,
	    (unsigned long long)(n.refused[rf_too_long] + n.refused[rf_not_json] +
	    n.refused[rf_format] + n.refused[rf_version]),
	    (unsigned long long)n.refused[rf_no_request], (unsigned long long)n.refused[rf_forged],
	    (unsigned long long)n.refused[rf_hostless], (unsigned long long)n.authorized,
	    st->live.rotations, (unsigned long long)n.replayed, st->live.dropped);
	delete st;
	return 0;
}
