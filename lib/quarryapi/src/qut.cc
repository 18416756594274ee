// Log utility toolkit: options, the log source, signals and the main loop.
#include "quarryapi/qut.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"
#include "quarryapi/qtim.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define QUT_LIVE_DIR	"/var/lib/quarry/"
#define QUT_LIVE_LOG	"qsl.log"
#define QUT_RETRY	0.5
#define QUT_STOP_RC	INT_MIN	// the check's "stop" result, never a dispatch result of ours

namespace {

// Signals may arrive on any thread of the program, also while a context is
// being torn down: the state they touch is static and the self-pipe stays
// open for the life of the process, so a late handler never writes into a
// descriptor number that was reused.
std::atomic<int> sig_stop{0};
std::atomic<int> sig_hup{0};
int sig_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free);

void
pipe_init(void)
{
	if (sig_pipe[0] >= 0)
		return;
	SYSOK(pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) == 0);
}

// Sleeps for ms or until a signal handler writes to the self-pipe.
void
nap(int ms)
{
	struct pollfd pfd;

	pfd.fd = sig_pipe[0];
	pfd.events = POLLIN;
	if (poll(&pfd, 1, ms) > 0)
		QSL_Drain(sig_pipe[0]);
}

[[noreturn]] void
fail(const QUT *qut, const char *fmt, const char *a, const char *b)
{
	fprintf(stderr, "%s: ", qut->progname);
	fprintf(stderr, fmt, a, b);
	fputc('\n', stderr);
	exit(1);
}

}  // namespace

struct QSL {
	unsigned magic;
#define QSL_MAGIC	0x2b6f0c55u
};

struct QUT_priv {
	unsigned magic;
#define QUT_PRIV_MAGIC	0x91d4a7e3u
	struct QSL qsl;
	QSL_reader *rd;
	QSL_group *grp;
	std::string pid_path;
	pid_t pid_owner;
	std::string live;	// the live log's path, when that is the source
	bool daemonised;
	const struct qopt_spec *spec;	// the program's options, borrowed
};

namespace {

int
qut_check(void *priv)
{
	QUT *qut = static_cast<QUT *>(priv);
	int rc;

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	if (sig_stop.load())
		return QUT_STOP_RC;
	// Loaded first: the exchange is a locked instruction, once per group.
	if (sig_hup.load() && sig_hup.exchange(0) && qut->sighup_f != nullptr) {
		rc = qut->sighup_f(qut);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// Between blocks and at wake-ups, not once a group as qut_check.
int
qut_tick_check(void *priv)
{
	QUT *qut = static_cast<QUT *>(priv);

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	if (qut->tick_f != nullptr)
		qut->tick_f(qut);
	return qut_check(qut);
}

int
qut_dispatch(struct QSL *qsl, struct QSL_transaction *const trans[], void *priv)
{
	QUT *qut = static_cast<QUT *>(priv);
	int rc;

	rc = qut_check(qut);
	if (rc != 0)
		return rc;
	return qut->dispatch_f(qsl, trans, qut->dispatch_priv);
}

std::string
live_path(const QUT *qut)
{
	char host[256];
	std::string dir;

	if (qut->n_arg != nullptr && strchr(qut->n_arg, '/') != nullptr) {
		dir = qut->n_arg;
	} else if (qut->n_arg != nullptr) {
		dir = std::string(QUT_LIVE_DIR) + qut->n_arg;
	} else {
		if (gethostname(host, sizeof host) != 0)
			fail(qut, "Could not read the host name (%s)%s", strerror(errno), "");
		host[sizeof host - 1] = '\0';
		dir = std::string(QUT_LIVE_DIR) + host;
	}
	return dir + "/" QUT_LIVE_LOG;
}

// Tries to attach to the live log for -t seconds; a stop signal ends the wait.
void
attach(QUT *qut, const std::string &path)
{
	QSL_reader *rd = qut->priv->rd;
	const char *why = "";
	double deadline = QTIM_mono() + qut->t_arg, left;
	int rc;

	for (;;) {
		rc = QSL_ReaderAttach(rd, &why);
		if (rc > 0 || sig_stop.load())
			return;
		if (rc < 0)
			exit(1);
		left = deadline - QTIM_mono();
		if (left <= 0)
			break;
		nap((int)(fmin(left, QUT_RETRY) * 1000) + 1);
	}
	fprintf(stderr, "%s: Cannot open %s: %s\n", qut->progname, path.c_str(), why);
	exit(1);
}

// A message of the library's own: through the program's logger when it
// gave one, since standard error is /dev/null once the program is a daemon.
[[gnu::format(printf, 3, 4)]] void
say(QUT *qut, bool fault, const char *fmt, ...)
{
	char msg[8192];
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);
	if (qut->say_f != nullptr)
		qut->say_f(qut, fault, msg);
	else if (qut->priv->daemonised)
		syslog(LOG_ERR, "%s: %s\n", qut->progname, msg);
	else
		fprintf(stderr, "%s: %s\n", qut->progname, msg);
}

// -t off: the live log is looked for until it comes, hang-ups served
// meanwhile. A mistyped instance would otherwise wait in silence, so the
// wait is said once, and so is its end.
int
wait_live(QUT *qut)
{
	QUT_priv *priv = qut->priv;
	const char *why = "";
	bool said = false;
	struct stat st;
	int rc;

	for (;;) {
		rc = qut_tick_check(qut);
		if (rc != 0)
			return rc;
		rc = QSL_ReaderAttach(priv->rd, &why);
		if (rc < 0)
			return QSL_READ_NOTLOG;
		if (rc > 0)
			break;
		if (!said) {
			if (stat(priv->live.c_str(), &st) != 0 &&
			    (errno == ENOENT || errno == ENOTDIR))
				why = "not there yet";
			say(qut, true, "Waiting for the log file %s (%s)", priv->live.c_str(), why);
			said = true;
		}
		nap((int)(QUT_RETRY * 1000));
	}
	if (said)
		say(qut, false, "Log file %s found", priv->live.c_str());
	return 0;
}

}  // namespace

void
QUT_SetString(char **dst, const char *src)
{
	AN(dst);
	AN(src);
	free(*dst);
	*dst = strdup(src);
	AN(*dst);
}

std::string
QUT_LivePath(const struct QUT *qut)
{
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	return live_path(qut);
}

void
QUT_Signal(void (*handler)(int))
{
	struct sigaction sa;

	AN(handler);
	pipe_init();
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	SYSOK(sigaction(SIGINT, &sa, nullptr) == 0);
	SYSOK(sigaction(SIGTERM, &sa, nullptr) == 0);
	SYSOK(sigaction(SIGHUP, &sa, nullptr) == 0);
}

void
QUT_Signaled(struct QUT *qut, int sig)
{
	int e = errno;

	(void)qut;
	if (sig == SIGHUP)
		sig_hup.store(1);
	else
		sig_stop.store(1);
	if (sig_pipe[1] >= 0)
		(void)!write(sig_pipe[1], "", 1);
	errno = e;
}

std::string
QUT_Optstring(const struct qopt_spec *spec)
{
	std::string out;

	AN(spec);
	for (unsigned i = 0; i < spec->qopt_list_n; i++)
		out += spec->qopt_list[i].option;
	return out;
}

std::string
QUT_Synopsis(const struct qopt_spec *spec)
{
	std::string out;

	AN(spec);
	for (unsigned i = 0; i < spec->qopt_list_n; i++)
		out.append(" ").append(spec->qopt_list[i].synopsis);
	return out;
}

void
QUT_PrintOptions(const struct qopt_spec *spec)
{
	AN(spec);
	for (unsigned i = 0; i < spec->qopt_list_n; i++)
		fprintf(stderr, " %-25s %s\n", spec->qopt_list[i].synopsis,
		    spec->qopt_list[i].desc);
}

static bool
in_table(const struct qopt_spec *spec, int opt)
{
	for (unsigned i = 0; i < spec->qopt_list_n; i++)
		if (spec->qopt_list[i].option[0] == opt)
			return true;
	return false;
}

struct QUT *
QUT_Init(const char *progname, int argc, char *const *argv,
    const struct qopt_spec *spec)
{
	const char *slash;
	QUT *qut;

	(void)argc;
	(void)argv;
	AN(progname);
	AN(spec);
	pipe_init();
	QSL_Drain(sig_pipe[0]);
	sig_stop.store(0);
	sig_hup.store(0);

	qut = static_cast<QUT *>(calloc(1, sizeof *qut));
	AN(qut);
	qut->magic = QUT_MAGIC;
	slash = strrchr(progname, '/');
	qut->progname = slash != nullptr && slash[1] != '\0' ? slash + 1 : progname;
	qut->L_arg = 1000;
	qut->t_arg = 5;
	qut->g_arg = QSL_g_request;
	qut->priv = new QUT_priv();
	qut->priv->magic = QUT_PRIV_MAGIC;
	qut->priv->qsl.magic = QSL_MAGIC;
	qut->priv->spec = spec;
	return qut;
}

int
QUT_Arg(struct QUT *qut, int opt, const char *arg)
{
	unsigned long ul;
	double d;
	char *end;

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	CHECK_OBJ_NOTNULL(qut->priv, QUT_PRIV_MAGIC);
	// A letter the program does not offer is not the toolkit's to take.
	if (!in_table(qut->priv->spec, opt))
		return 0;
	switch (opt) {
	case 'd':
		qut->d_opt = 1;
		return 1;
	case 'D':
		qut->D_opt = 1;
		return 1;
	case 'L':
		AN(arg);
		errno = 0;
		ul = strtoul(arg, &end, 10);
		if (*arg < '0' || *arg > '9' || *end != '\0' || errno != 0 ||
		    ul < 1 || ul > 10000000)
			fail(qut, "-L: expected a number of transactions from 1 to 10000000, not \"%s\"%s",
			    arg, "");
		qut->L_arg = (unsigned)ul;
		return 1;
	case 'n':
		QUT_SetString(&qut->n_arg, arg);
		return 1;
	case 'P':
		QUT_SetString(&qut->P_arg, arg);
		return 1;
	case 'r':
		QUT_SetString(&qut->r_arg, arg);
		return 1;
	case 't':
		AN(arg);
		if (strcmp(arg, "off") == 0) {
			qut->t_arg = -1;
			return 1;
		}
		errno = 0;
		d = strtod(arg, &end);
		if (end == arg || *end != '\0' || errno != 0 || !std::isfinite(d) ||
		    d < 0 || d > 1e9)
			fail(qut, "-t: expected a number of seconds or \"off\", not \"%s\"%s",
			    arg, "");
		qut->t_arg = d;
		return 1;
	default:
		return 0;
	}
}

void
QUT_Setup(struct QUT *qut)
{
	QUT_priv *priv;
	int pid_fd = -1;

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	priv = qut->priv;
	CHECK_OBJ_NOTNULL(priv, QUT_PRIV_MAGIC);
	AN(qut->dispatch_f);
	AZ(priv->rd);
	if (qut->g_arg != QSL_g_raw && qut->g_arg != QSL_g_qxid &&
	    qut->g_arg != QSL_g_request)
		fail(qut, "grouping %s is not supported%s",
		    std::to_string(qut->g_arg).c_str(), "");
	if (qut->r_arg != nullptr && qut->n_arg != nullptr)
		fail(qut, "-r and -n cannot be used together%s%s", "", "");

	if (qut->r_arg != nullptr) {
		priv->rd = QSL_ReaderFile(qut->progname, qut->r_arg);
		if (priv->rd == nullptr)
			exit(1);
	} else {
		priv->live = live_path(qut);
		priv->rd = QSL_ReaderLive(qut->progname, priv->live.c_str(), qut->d_opt);
		if (qut->start_f != nullptr)
			QSL_ReaderStartAt(priv->rd, qut->start_f, qut->start_priv);
		// With -t off the log is waited for in the main loop.
		if (qut->t_arg >= 0)
			attach(qut, priv->live);
	}
	priv->grp = QSL_GroupNew(qut->g_arg, qut->L_arg, qut_dispatch, qut, &priv->qsl);

	// Opened before daemonising so that a bad path is still reported. A
	// FIFO there would hold the start until someone reads it; a link
	// planted there would have us truncate what it points to.
	if (qut->P_arg != nullptr) {
		struct stat st;

		pid_fd = open(qut->P_arg, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
		    O_CLOEXEC | O_NOCTTY, 0644);
		if (pid_fd < 0)
			fail(qut, "Cannot write the PID file %s: %s", qut->P_arg,
			    errno == ELOOP ? "is a symbolic link" : strerror(errno));
		if (fstat(pid_fd, &st) != 0 || !S_ISREG(st.st_mode))
			fail(qut, "Cannot write the PID file %s: %s", qut->P_arg,
			    "not a regular file");
		if (ftruncate(pid_fd, 0) != 0)
			fail(qut, "Cannot write the PID file %s: %s", qut->P_arg,
			    strerror(errno));
	}
	// Keep the working directory: relative paths stay valid on reload.
	if (qut->D_opt) {
		if (daemon(1, 0) != 0)
			fail(qut, "Cannot daemonize: %s%s", strerror(errno), "");
		priv->daemonised = true;
	}
	if (pid_fd >= 0) {
		if (dprintf(pid_fd, "%ld\n", (long)getpid()) < 0)
			fail(qut, "Cannot write the PID file %s: %s", qut->P_arg,
			    strerror(errno));
		AZ(close(pid_fd));
		priv->pid_path = qut->P_arg;
		priv->pid_owner = getpid();
	}
}

int
QUT_Main(struct QUT *qut)
{
	QUT_priv *priv;
	int rc;

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	priv = qut->priv;
	CHECK_OBJ_NOTNULL(priv, QUT_PRIV_MAGIC);
	AN(priv->rd);
	AN(priv->grp);
	rc = QSL_ReaderAttached(priv->rd) ? 0 : wait_live(qut);
	if (rc == 0)
		rc = QSL_ReaderRun(priv->rd, priv->grp, sig_pipe[0], qut_tick_check, qut);
	if (rc == QUT_STOP_RC)
		return 0;
	return rc;
}

int
QUT_Where(const struct QUT *qut, struct QSL_where *w)
{
	const QUT_priv *priv;
	uint64_t kept;

	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	priv = qut->priv;
	CHECK_OBJ_NOTNULL(priv, QUT_PRIV_MAGIC);
	if (priv->rd == nullptr || priv->live.empty() ||
	    !QSL_ReaderWhere(priv->rd, w))
		return 0;
	w->held_pos = w->read_pos;
	if (priv->grp != nullptr && QSL_GroupOldest(priv->grp, &kept) &&
	    kept < w->held_pos)
		w->held_pos = kept;
	return 1;
}

void
QUT_Fini(struct QUT **qutp)
{
	QUT_priv *priv;
	QUT *qut;

	AN(qutp);
	qut = *qutp;
	*qutp = nullptr;
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	priv = qut->priv;
	CHECK_OBJ_NOTNULL(priv, QUT_PRIV_MAGIC);
	if (priv->rd != nullptr)
		QSL_ReaderDelete(&priv->rd);
	if (priv->grp != nullptr)
		QSL_GroupDelete(&priv->grp);
	if (!priv->pid_path.empty() && priv->pid_owner == getpid())
		(void)unlink(priv->pid_path.c_str());
	priv->magic = 0;
	delete priv;
	free(qut->n_arg);
	free(qut->P_arg);
	free(qut->r_arg);
	memset(qut, 0, sizeof *qut);
	free(qut);
}
