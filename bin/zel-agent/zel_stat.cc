// Status thread: an ini-style report of the counters, replaced atomically.

#include "zel_stat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "quarryapi/qtim.h"

static pthread_t stat_thread;
double uptime_t0;

// The path last, as the rename message has it: the operator looks for
// the file.
static void
log_errno(struct zel *zel, const char *what, int e, const char *path)
{
	char buf[512];

	qslog_err(zel->log, "Error: %s: %s: %s\n", what,
	    strerror_r(e, buf, sizeof buf), path);
}

// A short write on a regular file means the next one fails with the real
// cause (no space, file size limit); go on until then so that the message
// names it instead of a stale errno.
static bool
write_all(int fd, const char *p, size_t len)
{
	ssize_t n;

	while (len > 0) {
		n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0) {
			errno = EIO;
			return false;
		}
		p += n;
		len -= (size_t)n;
	}
	return true;
}

void
do_write(struct zel *zel, const struct qsb *s)
{
	const char *path;
	char *tmp, buf[512];
	size_t len;
	int fd, e;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	path = zel->opts->stat_file;
	AN(path);
	AN(s);

	len = strlen(path) + 8;
	tmp = static_cast<char *>(malloc(len));
	AN(tmp);
	snprintf(tmp, len, "%s.XXXXXX", path);

	fd = mkstemp(tmp);
	if (fd < 0) {
		log_errno(zel, "mkstemp", errno, path);
		free(tmp);
		return;
	}
	if (!write_all(fd, QSB_data(s), (size_t)QSB_len(s))) {
		e = errno;
		(void)unlink(tmp);
		(void)close(fd);
		log_errno(zel, "write", e, path);
		free(tmp);
		return;
	}
	if (close(fd) != 0) {
		e = errno;
		(void)unlink(tmp);
		log_errno(zel, "close", e, path);
		free(tmp);
		return;
	}
	if (rename(tmp, path) != 0) {
		e = errno;
		(void)unlink(tmp);
		qslog_err(zel->log, "Error: rename: %s: %s\n",
		    strerror_r(e, buf, sizeof buf), path);
	}
	free(tmp);
}

void
stats(struct zel *zel, long long ts)
{
	struct zel_opts *opts;
	struct zel_cluster *cl;
	struct zel_node *nd;
	struct qsb *s;
	uint64_t backlog = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	s = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	AN(s);

	PTOK(pthread_mutex_lock(&zel->mtx));
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(opts->self->name);

	QSB_printf(s, "time=%lld\n", ts);
	QSB_printf(s, "uptime=%lld\n", (long long)((double)ts - uptime_t0));
	QSB_printf(s, "last_reload_time=%lld\n",
	    (long long)zel->last_reload_time);
	QSB_printf(s, "nodename=%s\n", opts->self->name);
	QSB_printf(s, "n_trans=%lu\n", zel->n_trans);
	QSB_printf(s, "n_insert=%lu\n", zel->n_insert);
	QSB_printf(s, "n_dropped=%lu\n", zel->n_dropped);
	QSB_printf(s, "n_req_total=%lu\n", zel->n_req_total);
	QSB_printf(s, "n_req_failed=%lu\n", zel->n_req_failed);
	QSB_printf(s, "n_reload_total=%lu\n", zel->n_reload_total);
	QSB_printf(s, "n_reload_failed=%lu\n", zel->n_reload_failed);
	for (cl = opts->clusters.first; cl != nullptr; cl = cluster_s::next(cl)) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (nd = cl->nodes.first; nd != nullptr; nd = node_s::next(nd)) {
			CHECK_OBJ(nd, ZEL_NODE_MAGIC);
			QSB_printf(s, "n_backlog_%s=%u\n", nd->name,
			    nd->n_backlog);
			backlog += nd->n_backlog;
		}
	}
	QSB_printf(s, "n_backlog=%lu\n", backlog);
	PTOK(pthread_mutex_unlock(&zel->mtx));

	AZ(QSB_finish(s));
	do_write(zel, s);
	QSB_delete(s);
}

static void *
stat_task(void *p)
{
	struct zel *zel;
	double t, tprev = 0;

	zel = static_cast<struct zel *>(p);
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);

	while (!zel->do_exit) {
		QTIM_sleep(0.5);
		if (zel->do_exit)
			break;
		t = QTIM_real();
		if (t - tprev < zel->opts->stat_intvl)
			continue;
		tprev = t;
		stats(zel, (long long)t);
	}
	return nullptr;
}

void
zel_stat_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	uptime_t0 = QTIM_real();
	PTOK(pthread_create(&stat_thread, nullptr, stat_task, zel));
}

void
zel_stat_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	AN(zel->do_exit);
	PTOK(pthread_join(stat_thread, nullptr));
}

void
zel_conf_stats(struct zel *zel, int failed)
{
	double t;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	QAS_assert(failed == 0 || failed == 1);
	t = QTIM_real();
	PTOK(pthread_mutex_lock(&zel->mtx));
	zel->last_reload_time = t;
	zel->n_reload_total++;
	zel->n_reload_failed += (uint64_t)failed;
	PTOK(pthread_mutex_unlock(&zel->mtx));
}
