// The agent's life cycle and reload.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <new>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel.h"
#include "zel_args.h"
#include "zel_check.h"
#include "zel_htc.h"
#include "zel_peer.h"
#include "zel_pos.h"
#include "zel_qsl.h"
#include "zel_queue.h"
#include "zel_stat.h"

struct zel *ZEL;
struct QUT *qut;

void
zel_opts_defaults(struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	opts->nthreads = 64;
	opts->backlog_max = 100000;
	opts->backlog_bytes = 64u << 20;
	opts->url_maxlen = 4096;
	opts->verbose = 0;
	opts->is_foreground = 1;
	opts->req_timeout = 20000;
	opts->connect_timeout = 3500;
	opts->head_method = 1;
	opts->https_keepalive = 0;
	opts->stat_intvl = 60;
	opts->clusters.init();
}

/* Reload ************************************************************/


int
zel_conf_cb(void *v)
{
	struct zel_opts *opts;
	std::string err;
	cluster_s tmp;
	zel_node *self;

	QAS_assert(v == qut);
	CHECK_OBJ_NOTNULL(ZEL, ZEL_MAGIC);
	opts = ZEL->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(opts->node_file);

	tmp.init();
	if (!zel_map_load(opts->node_file, &tmp, &err)) {
		qslog_err_lines(ZEL->log, err.c_str());
		goto failed;
	}

	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(opts->self->name);
	self = zel_map_take(&tmp, opts->self->name);
	if (self == nullptr) {
		// Two lines, two syslog records.
		qslog_err(ZEL->log,
		    "zel-agent: Could not find \"%s\" in config file\n",
		    opts->self->name);
		qslog_err(ZEL->log, "in %s, whose nodes are: %s\n",
		    opts->node_file, zel_node_names(tmp).c_str());
		goto failed;
	}
	// The first HTTPS peer is the first to read -c and -C: checked as a
	// start would check them. Only this thread changes the map.
	if (zel_ca_needed(opts, &tmp) && !zel_ca_needed(opts, &opts->clusters)) {
		std::vector<std::string> problems = zel_ca_problems(opts);

		for (const std::string &p : problems)
			qslog_err(ZEL->log, "Error: %s\n", p.c_str());
		if (!problems.empty()) {
			zel_free_node(self);
			goto failed;
		}
	}

	zel_peer_attach_map(&tmp);
	PTOK(pthread_mutex_lock(&ZEL->mtx));
	// Queues and counters go to the nodes of the same name.
	zel_req_reload(ZEL, &opts->clusters, &tmp);
	zel_free_cluster_list(&opts->clusters);
	AN(opts->clusters.empty());
	// Counted in the order the load left them, before the move puts the
	// clusters back in the file's order: the round robin starts where it
	// always did on a reload.
	zel_count_peers(opts, &tmp);
	for (zel_cluster *cl : tmp) {
		tmp.remove(cl);
		opts->clusters.insert_head(cl);
	}
	AN(tmp.empty());
	zel_free_node(opts->self);
	opts->self = self;
	PTOK(pthread_mutex_unlock(&ZEL->mtx));

	zel_conf_stats(ZEL, 0);
	zel_htc_reload(ZEL);
	qslog_debug(ZEL->log, "zel-agent: New configuration loaded\n");
	qslog_info(ZEL->log, "zel-agent: Reloaded %s: %s\n", opts->node_file,
	    zel_map_summary(opts).c_str());
	zel_say_map_warnings(ZEL);
	return (0);

  failed:
	zel_free_cluster_list(&tmp);
	zel_conf_stats(ZEL, 1);
	// The authorities are read again at every hang-up, as the node file.
	zel_htc_reload(ZEL);
	// The cause is already said at the error level.
	qslog_info(ZEL->log, "zel-agent: Reload of %s refused; the running map "
	    "stays\n", opts->node_file);
	return (0);
}

/* Life cycle ********************************************************/

void
zel_init(struct zel *zel, struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(zel);
	// Value-initialised: every field zero, the atomic included.
	new (zel) struct zel();
	zel->magic = ZEL_MAGIC;
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	zel->opts = opts;
	PTOK(pthread_mutex_init(&zel->mtx, nullptr));
	PTOK(pthread_cond_init(&zel->cond, nullptr));
	zel->log = qslog_init(nullptr,
	    opts->is_foreground == 1 ? QSLOG_FOREGROUND : QSLOG_SYSLOG,
	    (int)opts->verbose);
	AN(zel->log);
}

void
zel_free(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	qslog_free(&zel->log);
}

#ifndef ZEL_NO_MAIN
static void
qut_sighandler(int sig)
{
	struct QUT *q = qut;

	if (q == nullptr)
		return;
	CHECK_OBJ(q, QUT_MAGIC);
	QUT_Signaled(q, sig);
}

// The toolkit's lines at their priority: the journal files a live log that
// cannot be read as the fault it is.
static void
say_toolkit(struct QUT *q, bool fault, const char *msg)
{
	if (fault)
		qslog_err(ZEL->log, "%s: %s\n", q->progname, msg);
	else
		qslog_notice(ZEL->log, "%s: %s\n", q->progname, msg);
}

// The start summary and the warnings of the map and of the paths.
static void
say_start(struct zel *zel, const std::vector<std::string> &warnings)
{
	const struct zel_opts *opts = zel->opts;

	qslog_info(zel->log, "zel-agent: %s (rev %s), %s; log %s\n",
	    ZEL_VERSION, ZEL_REVISION, zel_map_summary(opts).c_str(),
	    qut->r_arg != nullptr ? qut->r_arg : QUT_LivePath(qut).c_str());
	zel_say_map_warnings(zel);
	for (const std::string &w : warnings)
		qslog_err(zel->log, "%s\n", w.c_str());
}

// Both live until the process ends, and so does what they hold.
static struct zel zel_state;
static struct zel_opts zel_settings;

int
main(int argc, char **argv)
{
	struct zel_opts *opts = &zel_settings;
	sigset_t toolkit_signals, oldmask;

	// Before anything holds the token: no core dump writes it to disk, users
	// other than root cannot ptrace the agent, and its /proc/PID files
	// (environ, mem) belong to root.
	if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
		char ebuf[256];

		fprintf(stderr, "Warning: Could not make the process "
		    "non-dumpable (%s)\n", strerror_r(errno, ebuf, sizeof ebuf));
	}
	new (opts) zel_opts();
	opts->magic = ZEL_OPTS_MAGIC;
	QUT_Signal(qut_sighandler);
	qut = QUT_Init(argv[0], argc, argv, &qopt_spec);
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	if (zel_parse_args(opts, argc, argv))
		zel_check_config(opts);
	// Found now, these would fail at every status write or request. What
	// ends the start is said here, before -D forks; the rest by the daemon.
	std::vector<std::string> warnings;
	if (zel_check_paths(opts, &warnings) != 0)
		exit(1);

	ZEL = &zel_state;
	qut->dispatch_f = zel_qsl_cb;
	qut->sighup_f = zel_conf_cb;
	qut->dispatch_priv = &zel_state;
	qut->g_arg = QSL_g_request;
	qut->tick_f = zel_pos_tick;
	if (opts->position_file != nullptr) {
		qut->start_f = zel_pos_start;
		qut->start_priv = &zel_state;
	}
	zel_init(&zel_state, opts);
	qut->say_f = say_toolkit;
	QUT_Setup(qut);
	// With -D this is the daemon: syslog filters on the PID of -P see it.
	say_start(&zel_state, warnings);
	// The threads inherit a mask without the toolkit's signals, so that the
	// handler only ever runs on this thread, the one that releases `qut`.
	sigemptyset(&toolkit_signals);
	sigaddset(&toolkit_signals, SIGHUP);
	sigaddset(&toolkit_signals, SIGINT);
	sigaddset(&toolkit_signals, SIGTERM);
	PTOK(pthread_sigmask(SIG_BLOCK, &toolkit_signals, &oldmask));
	(void)zel_htc_init(&zel_state);
	if (opts->stat_file != nullptr || opts->prom_file != nullptr)
		zel_stat_init(&zel_state);
	PTOK(pthread_sigmask(SIG_SETMASK, &oldmask, nullptr));
	qslog_notice(zel_state.log, "zel-agent: Started %u worker threads.\n",
	    opts->nthreads);
	// A log that could not be read to its end is a failure, not a stop.
	const int main_rc = QUT_Main(qut);

	// Before the stop cuts what is queued: that is read again next time.
	zel_pos_final(&zel_state, qut);
	QUT_Fini(&qut);
	qslog_notice(zel_state.log, "Exiting.\n");
	PTOK(pthread_mutex_lock(&zel_state.mtx));
	zel_state.do_exit = 1;
	PTOK(pthread_cond_broadcast(&zel_state.cond));
	PTOK(pthread_mutex_unlock(&zel_state.mtx));
	(void)zel_htc_wait(&zel_state);
	if (opts->stat_file != nullptr || opts->prom_file != nullptr) {
		zel_stat_wait(&zel_state);
		// What the stop did (exchanges finished or dropped in its
		// grace) is in the last report.
		zel_stat_report(&zel_state, (long long)QTIM_real());
	}
	zel_free(&zel_state);
	return (main_rc != 0 ? 1 : 0);
}
#endif
