// zel-nginx-log: command line, rights, and the loop that turns access log
// lines into live log records.
#include "znl.h"
#include "znl_io.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl_reader.h"
#include "quarryapi/qtim.h"
#include "zel_cli.h"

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

const char *const usage_lines[][2] = {
	{"[-b]", "Read the access log from its start"},
	{"-c <dir[:levels]>", "nginx cache path, as proxy_cache_path (repeatable)"},
	{"[-d]", "Exit at the end of the access log"},
	{"-f <file>", "nginx access log, in the zel log_format"},
	{"[-h]", "Usage help"},
	{"[-M <size>]", "Records held while the live log cannot be written (64M)"},
	{"[-n <dir>]", "Instance of the live log dir/qsl.log"},
	{"[-p <file>]", "State file: the read position, kept across restarts"},
	{"[-S <size>]", "Live log size before it is replaced (64M)"},
	{"[-u <user>]", "User to run as when started as root"},
	{"[-V]", "Version"},
	{nullptr, nullptr},
};

[[noreturn]] void
usage(int status)
{
	fprintf(stderr, "Usage: %s -f FILE -c DIR[:LEVELS] [options]\n", prog);
	zel_print_options(usage_lines);
	fprintf(stderr, "\nFor more information, see zel-nginx-log(1).\n");
	exit(status);
}

[[noreturn]] void
die(const char *fmt, ...)
{
	va_list ap;

	fprintf(stderr, "%s: ", prog);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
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
	unsigned long long n_lines = 0, n_requests = 0, n_fetches = 0, n_stored = 0,
	    n_refused = 0, n_skipped = 0, n_forged = 0, n_hostless = 0, n_authorized = 0,
	    n_replayed = 0;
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
			fprintf(stderr, "%s: %s (said once)\n", prog, st->err.c_str());
		st->pos_err_said = true;
		return;
	}
	if (st->pos_err_said)
		fprintf(stderr, "%s: %s: written again\n", prog, st->pos_path);
	st->pos_err_said = false;
	st->pos_dirty = false;
}

// Messages about lines and cache files: a wrong log_format would otherwise
// make one for every line.
[[gnu::format(printf, 2, 3)]] void
say(state *st, const char *fmt, ...)
{
	double now = QTIM_mono();
	va_list ap;

	if (now - st->say_since >= SAY_WINDOW) {
		if (st->say_dropped > 0)
			fprintf(stderr, "%s: %llu more messages not shown\n", prog, st->say_dropped);
		st->say_since = now;
		st->say_n = 0;
		st->say_dropped = 0;
	}
	if (st->say_n >= SAY_MAX) {
		st->say_dropped++;
		return;
	}
	st->say_n++;
	fprintf(stderr, "%s: ", prog);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
}

void flush(state *st);

void
on_line(void *priv, std::string_view line, uint64_t off, bool too_long)
{
	state *st = static_cast<state *>(priv);
	double now;

	st->n_lines++;
	if (too_long) {
		st->n_refused++;
		say(st, "%s: offset %llu: line longer than %u bytes, skipped",
		    st->follow.path.c_str(), (unsigned long long)off, ZNL_LINE_MAX);
		return;
	}
	if (!znl_parse_line(line, &st->ln, &st->err) ||
	    (!(st->ln.val[F_METHOD].empty() && st->ln.val[F_REQUEST_URI].empty()) &&
	    !znl_request(st->ln, &st->req, &st->err))) {
		st->n_refused++;
		say(st, "%s: offset %llu: %s", st->follow.path.c_str(),
		    (unsigned long long)off, st->err.c_str());
		return;
	}
	// A request nginx could not read (400, 408): nothing to replicate.
	if (st->ln.val[F_METHOD].empty() && st->ln.val[F_REQUEST_URI].empty()) {
		st->n_skipped++;
		return;
	}
	switch (znl_drop(st->req)) {
	case drop_zel:
		st->n_forged++;
		return;
	case drop_host:
		st->n_hostless++;
		return;
	case drop_no:
		break;
	}
	now = QTIM_real();
	znl_cache_decide(st->paths, st->req, now, &st->v);
	if (!st->v.why.empty())
		say(st, "%s", st->v.why.c_str());
	// Only another user can have put it there: once is enough.
	if (!st->v.not_file.empty() && !st->not_file_said) {
		st->not_file_said = true;
		say(st, "%s: counted as not stored (said once)", st->v.not_file.c_str());
	}
	if (st->v.stored == st_unknown) {
		if (st->versions_said.insert(st->v.version).second)
			say(st, "%s: cache file format version %llu, not %u: deciding from "
			    "the response headers", st->paths.empty() ? "" :
			    st->paths[0].dir.c_str(), (unsigned long long)st->v.version,
			    ZNL_CACHE_VERSION);
		znl_header_rules(st->ln, st->req, now, &st->v);
	}
	if (st->req.body_lost && st->v.stored == st_yes) {
		say(st, "%s: offset %llu: the request body was not kept by nginx "
		    "(larger than client_body_buffer_size?): not replicated",
		    st->follow.path.c_str(), (unsigned long long)off);
		st->v.stored = st_no;
	}
	if (st->v.stored == st_yes && znl_withheld(st->ln, st->req)) {
		st->n_authorized++;
		st->v.stored = st_no;
	}
	st->n_requests++;
	st->n_fetches += st->req.fetch;
	st->n_stored += st->v.stored == st_yes;
	double mono = QTIM_mono();
	if (st->live.pend.empty())
		st->pend_since = mono;
	znl_records(st->live.pend, st->req, st->v, &st->next_id);
	znl_live_mark(&st->live);
	// Handed on at once, a few together while lines come fast.
	if (st->live.pend.size() * 4 >= HAND_ON_BYTES || mono - st->pend_since >= HAND_ON)
		flush(st);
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
		fprintf(stderr, "%s: %s: holding the records, trying again every %g s\n",
		    prog, st->err.c_str(), ZNL_RETRY);
	}
	if (st->live.dropped > st->drop_base && !st->drop_said) {
		fprintf(stderr, "%s: %s: more records waiting than -M holds: dropping the "
		    "oldest\n", prog, st->live.path.c_str());
		st->drop_said = true;
	}
	if (was && st->live.fault.empty()) {
		fprintf(stderr, "%s: %s: written again after %.1f s, %llu requests dropped\n",
		    prog, st->live.path.c_str(), now - st->fault_since,
		    st->live.dropped - st->drop_base);
		st->drop_base = st->live.dropped;
		st->drop_said = false;
	}
	commit(st);
	save_pos(st, now, st->live.rotations != st->pos_rotations);
	st->pos_rotations = st->live.rotations;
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
			say(st, "%s", st->err.c_str());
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

}  // namespace

int
main(int argc, char **argv)
{
	const char *f_arg = nullptr, *n_arg = nullptr, *u_arg = nullptr;
	bool from_start = false, once = false;
	uint64_t max = SIZE_DEFAULT, pend_max = PEND_DEFAULT;
	state *st = new state();
	int opt;

	while ((opt = getopt(argc, argv, "bc:df:hM:n:p:S:u:V")) != -1) {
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
	signals();
	setvbuf(stdout, nullptr, _IOLBF, 0);

	// Where reading starts is fixed before the live log shows that the
	// program runs.
	std::string live = live_path(n_arg);
	znl_pos saved;
	int loaded = 0;
	if (st->pos_path != nullptr) {
		loaded = znl_pos_load(st->pos_path, &saved, &st->err);
		if (loaded < 0) {
			// Lines read twice rather than none.
			fprintf(stderr, "%s: %s: not used: reading %s from its start\n", prog,
			    st->err.c_str(), f_arg);
			from_start = true;
		}
	}
	std::vector<std::string> said;
	znl_open_e o = loaded > 0 ?
	    znl_follow_resume(&st->follow, f_arg, saved, &said, &st->err) :
	    znl_follow_init(&st->follow, f_arg, from_start, &st->err);
	for (const std::string &line : said)
		fprintf(stderr, "%s: %s\n", prog, line.c_str());
	if (loaded > 0) {
		// Lines handed on after the position was saved come again.
		long long again = znl_live_count_after(live, saved.live_dev, saved.live_ino,
		    saved.live_size);
		if (again < 0)
			fprintf(stderr, "%s: %s: not the live log of the saved position: the "
			    "requests written again after it are not counted\n", prog, live.c_str());
		else
			st->n_replayed = (unsigned long long)again;
		for (const znl_src *s : {&st->follow.cur, &st->follow.old})
			if (s->fd >= 0 && s->off > 0)
				fprintf(stderr, "%s: %s: resumed at offset %llu, %lld requests "
				    "written again\n", prog, s == &st->follow.cur ? f_arg :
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
		fprintf(stderr, "%s: waiting for %s (%s)\n", prog, f_arg, st->err.c_str());
		break;
	}
	st->follow_said = st->follow.not_file;
	if (!znl_live_open(&st->live, live, max, &st->err))
		die("%s", st->err.c_str());
	st->live.pend_max = pend_max;
	st->pos_rotations = st->live.rotations;
	commit(st);
	save_pos(st, QTIM_mono(), true);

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
				say(st, "%s: %s: not read, waiting for a regular file", f_arg,
				    st->follow_said.c_str());
		}
		wait_input(st);
		flush(st);
	}

	// What it holds goes into the live log, and the position after it.
	if (!znl_live_close(&st->live, &st->err)) {
		save_pos(st, QTIM_mono(), true);
		die("%s", st->err.c_str());
	}
	commit(st);
	save_pos(st, QTIM_mono(), true);
	znl_follow_close(&st->follow);
	printf("lines %llu requests %llu fetches %llu stored %llu refused %llu "
	    "skipped %llu forged %llu hostless %llu authorized %llu replaced %llu "
	    "replayed %llu dropped %llu\n",
	    st->n_lines, st->n_requests, st->n_fetches, st->n_stored, st->n_refused,
	    st->n_skipped, st->n_forged, st->n_hostless, st->n_authorized,
	    st->live.rotations, st->n_replayed, st->live.dropped);
	delete st;
	return 0;
}
