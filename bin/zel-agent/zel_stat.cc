// Status thread: an ini-style report of the counters, replaced atomically.

#include "zel_stat.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "quarryapi/qsb.h"
#include "quarryapi/qtim.h"
#include "zel_queue.h"
#include "zel_req.h"

// Publishes the agent's counters from a background thread, as key=value lines and, when a metrics
// file is set, in the Prometheus text format. stat_task wakes about twice a second and calls
// zel_stat_report once the interval has passed; that builds both texts under zel.mtx and writes
// them after releasing it. zel_slow_note and zel_conf_stats feed the figures: the first sorts
// answer times into histogram slots and judges a peer's recent speed, the second records reloads.
// zel_stat_init must run before zel_stat_wait, which joins the thread and needs do_exit set
// beforehand.
static pthread_t stat_thread;
double zel_stat_t0;

// The path last, as the rename message has it: the operator looks for
// the file.
static void
log_errno(struct zel *zel, const char *what, int e, const char *path)
{
	char buf[512];

	// The returned pointer is what counts: the GNU strerror_r may hand back a constant string and
	// leave buf untouched.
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
			// A write that returns 0 sets no errno, so one is supplied for the caller's message;
			// this also keeps the loop from spinning.
			errno = EIO;
			return false;
		}
		p += n;
		len -= (size_t)n;
	}
	return true;
}

static void write_file(struct zel *zel, const struct qsb *s, const char *path);

void
zel_stat_write_status(struct zel *zel, const struct qsb *s)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	// Callers check stat_file first: the file is optional for zel_stat_report, but not here.
	AN(zel->opts->stat_file);
	write_file(zel, s, zel->opts->stat_file);
}

// Written beside the file and renamed over it: a reader sees the whole old
// text or the whole new one.
static void
write_file(struct zel *zel, const struct qsb *s, const char *path)
{
	char *tmp, buf[512];
	size_t len;
	int fd, e;

	AN(path);
	AN(s);

	// Room for the seven characters of ".XXXXXX" and the terminating NUL.
	len = strlen(path) + 8;
	tmp = static_cast<char *>(malloc(len));
	AN(tmp);
	snprintf(tmp, len, "%s.XXXXXX", path);

	// The temporary file shares the target's directory, so the rename stays within one file
	// system, where it is atomic.
	fd = mkstemp(tmp);
	if (fd < 0) {
		log_errno(zel, "mkstemp", errno, path);
		free(tmp);
		return;
	}
	// Counters only, no secret: a scraper running as its own user reads them.
	if (fchmod(fd, 0644) != 0) {
		// errno is saved before the cleanup, since unlink and close may overwrite it.
		e = errno;
		(void)unlink(tmp);
		(void)close(fd);
		log_errno(zel, "fchmod", e, path);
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
	// Some file systems report a failed write only at close, so the old file is not replaced until
	// close has succeeded.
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

// A label value in the text exposition format.
static void
prom_label(struct qsb *s, const char *v)
{
	for (; *v != '\0'; v++) {
		// A value a"b comes out as a\"b. A line feed becomes a backslash and the letter n, as a
		// raw one would end the sample's line.
		if (*v == '\\' || *v == '"')
			QSB_putc(s, '\\');
		if (*v == '\n')
			QSB_cat(s, "\\n");
		else
			QSB_putc(s, *v);
	}
}

// Called once per metric, ahead of its samples. The help text goes out unescaped, so it must hold
// no backslash or line feed.
static void
prom_head(struct qsb *s, const char *name, const char *type, const char *help)
{
	QSB_printf(s, "# HELP zel_agent_%s %s\n# TYPE zel_agent_%s %s\n", name,
	    help, name, type);
}

// A series of the peer, open for more labels.
static void
prom_peer(struct qsb *s, const char *name, const zel_node *nd)
{
	// The brace stays open: the caller adds further labels such as le, or closes it at once.
	QSB_printf(s, "zel_agent_%s{node=\"", name);
	prom_label(s, nd->name);
	QSB_cat(s, "\",cluster=\"");
	prom_label(s, nd->cluster);
	QSB_putc(s, '"');
}

// Whole numbers as such, the rest to the microsecond.
static void
prom_value(struct qsb *s, double v)
{
	// 3 prints as 3 and 0.0625 as 0.062500. The cast is defined only for values from 0 to below
	// 2^64.
	if (v == (double)(uint64_t)v)
		QSB_printf(s, " %.0f\n", v);
	else
		QSB_printf(s, " %.6f\n", v);
}

// d->n[i] counts only the answers of its own slot, while the format wants each bucket to include
// all smaller ones, hence the running sum: slots 2, 1, 0 print as 2, 3, 3. The slot after the last
// bound takes the longer answers and becomes +Inf.
static void
prom_histogram(struct qsb *s, const zel_node *nd)
{
	const struct zel_durations *d = &nd->peer->health.dur;
	uint64_t n = 0;

	for (size_t i = 0; i <= ZEL_DUR_BOUNDS; i++) {
		n += d->n[i];
		prom_peer(s, "exchange_duration_seconds_bucket", nd);
		if (i < ZEL_DUR_BOUNDS)
			QSB_printf(s, ",le=\"%g\"}", zel_dur_bound[i]);
		else
			QSB_cat(s, ",le=\"+Inf\"}");
		QSB_printf(s, " %" PRIu64 "\n", n);
	}
	// The +Inf bucket must equal the count; zel_slow_note raises a slot and the count together
	// under the mutex, so a mismatch means corrupted counters.
	QAS_assert(n == d->count);
	prom_peer(s, "exchange_duration_seconds_sum", nd);
	QSB_putc(s, '}');
	prom_value(s, d->sum);
	prom_peer(s, "exchange_duration_seconds_count", nd);
	QSB_printf(s, "} %" PRIu64 "\n", d->count);
}

// The counters for a textfile collector; called with zel.mtx held, at
// monotonic time now.
static struct qsb *
prom_text(struct zel *zel, double now)
{
	static const struct {
		const char *name, *type, *help;
		// False keeps the fraction of a value; with the default it is cut to a whole number before
		// printing.
		bool whole = true;
	} per_node[] = {
		{"requests_total", "counter",
		    "Exchanges with the peer taken from its queue."},
		{"requests_failed_total", "counter",
		    "Exchanges with the peer that failed."},
		{"dropped_total", "counter",
		    "Requests pushed out of the peer's full queue or cut by a "
		    "stop."},
		{"backlog", "gauge", "Requests waiting in the peer's queue."},
		{"last_success_timestamp_seconds", "gauge",
		    "When the peer last answered as expected (0: never)."},
		{"inflight", "gauge", "Exchanges with the peer in flight."},
		{"inflight_limit", "gauge",
		    "Most exchanges the peer may hold now."},
		{"oldest_queued_age_seconds", "gauge",
		    "How long the next request of the peer's queue has waited "
		    "(0: none queued).", false},
		{"queued_bytes", "gauge",
		    "Bytes of the requests in the peer's queue."},
	};
	struct qsb *s = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	const struct zel_opts *opts = zel->opts;

	AN(s);
	const struct {
		const char *name, *type, *help;
		double v;
	} global[] = {
		{"start_time_seconds", "gauge", "When the agent started.",
		    zel_stat_t0},
		{"transactions_total", "counter", "Log groups read.",
		    (double)zel->n_trans},
		{"inserted_total", "counter", "Requests queued for replication.",
		    (double)zel->n_insert},
		{"oversized_total", "counter",
		    "Requests not queued: larger alone than backlog_bytes.",
		    (double)zel->n_oversized},
		{"unreachable_total", "counter",
		    "Requests that no node of a cluster took.",
		    (double)zel->n_unreachable},
		{"reloads_total", "counter", "Reloads of the node file.",
		    (double)zel->n_reload_total},
		{"reloads_failed_total", "counter", "Reloads refused.",
		    (double)zel->n_reload_failed},
		{"last_reload_time_seconds", "gauge",
		    "When the node file was last reloaded (0: never).",
		    zel->last_reload_time},
		{"last_reload_success", "gauge",
		    "1 when the last reload (or the start's load) was taken, "
		    "0 when refused.",
		    zel->last_reload_failed ? 0.0 : 1.0},
		{"last_record_timestamp_seconds", "gauge",
		    "When the last log group was read (0: never).",
		    zel->last_record_time},
	};
	prom_head(s, "build_info", "gauge",
	    "The agent's version and revision, as labels.");
	QSB_cat(s, "zel_agent_build_info{version=\"");
	prom_label(s, ZEL_VERSION);
	QSB_cat(s, "\",revision=\"");
	prom_label(s, ZEL_REVISION);
	QSB_cat(s, "\"} 1\n");
	for (const auto &g : global) {
		prom_head(s, g.name, g.type, g.help);
		QSB_printf(s, "zel_agent_%s %.0f\n", g.name, g.v);
	}
	// Without a position file nothing is read again, so the metric is left out rather than shown
	// as 0.
	if (opts->position_file != nullptr) {
		prom_head(s, "replayed_total", "counter",
		    "Log groups read again after a restart.");
		QSB_printf(s, "zel_agent_replayed_total %" PRIu64 "\n",
		    zel->n_replayed);
	}
	// Metrics outside, peers inside: the format wants all samples of a metric in one group under
	// its head.
	for (size_t i = 0; i < sizeof per_node / sizeof per_node[0]; i++) {
		prom_head(s, per_node[i].name, per_node[i].type, per_node[i].help);
		for (const zel_cluster *cl : opts->clusters)
			for (const zel_node *nd : cl->nodes) {
				const struct zel_health *h = &nd->peer->health;
				// The tail is the request that leaves the queue next; null when the queue is
				// empty, which gives an age of 0.
				const zel_req_hdl *next = nd->peer->reqs.tail();
				// Matched to per_node by position: a new metric needs its entry at the same place
				// in both.
				double v[] = {(double)h->n_req_total,
				    (double)h->n_req_failed, (double)h->n_dropped,
				    (double)nd->peer->n_backlog, h->last_ok,
				    (double)nd->peer->n_task,
				    (double)zel_node_limit(opts, nd),
				    next != nullptr ? now - next->req->t_queued : 0,
				    (double)nd->peer->q_bytes};

				// Catches a missing entry only; two swapped ones would still compile.
				static_assert(sizeof v / sizeof v[0] ==
				    sizeof per_node / sizeof per_node[0]);
				prom_peer(s, per_node[i].name, nd);
				QSB_putc(s, '}');
				prom_value(s, per_node[i].whole ?
				    (double)(uint64_t)v[i] : v[i]);
			}
	}
	prom_head(s, "exchange_duration_seconds", "histogram",
	    "How long the peer took to answer, from the request's first byte "
	    "to the answer's last.");
	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *nd : cl->nodes)
			prom_histogram(s, nd);
	AZ(QSB_finish(s));
	return s;
}

// Upper bounds in seconds, each inclusive. They must ascend, as zel_slow_note stops at the first
// bound that is not below the time.
const double zel_dur_bound[ZEL_DUR_BOUNDS] = {0.001, 0.0025, 0.005, 0.01,
    0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20};

double
zel_slow_limit(const struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	// req_timeout is in milliseconds, so dividing by 2000 gives half of it in seconds: 1500 gives
	// 0.75 s. From 2000 up, or when it is 0 or less, the limit is 1 s.
	if (opts->req_timeout > 0 && opts->req_timeout < 2000)
		return (double)opts->req_timeout / 2000.0;
	return 1.0;
}

void
zel_slow_note(struct zel *zel, zel_node *nd, double took, double now)
{
	struct zel_health *h;
	struct zel_durations *d;
	double limit, span;
	size_t i;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	QAS_assert(took >= 0);
	h = &nd->peer->health;
	d = &h->dur;
	// 0.03 s passes the five bounds up to 0.025 and lands in slot 5; a time above every bound ends
	// at slot ZEL_DUR_BOUNDS.
	for (i = 0; i < ZEL_DUR_BOUNDS && took > zel_dur_bound[i]; i++)
		continue;
	d->n[i]++;
	d->count++;
	d->sum += took;

	limit = zel_slow_limit(zel->opts);
	// 0 means no window has begun; the peer's first answer starts it.
	if (h->slow_since == 0)
		h->slow_since = now;
	h->slow_n++;
	if (took > limit)
		h->slow_over++;
	if (took > h->slow_max)
		h->slow_max = took;
	// The window is judged only when an answer arrives, so with a quiet peer it runs longer than
	// ZEL_SLOW_INTVL; the messages give the real span.
	span = now - h->slow_since;
	if (span < ZEL_SLOW_INTVL)
		return;
	// The 99th percentile (nearest rank) is over the limit when fewer
	// than 99% of the answers came within it.
	bool slow = 100 * (h->slow_n - h->slow_over) < 99 * h->slow_n;
	// said_slow holds the last verdict, so a message appears only when it changes, not after every
	// window.
	if (slow && !h->said_slow)
		qslog_err(zel->log, "zel_htc: %s: slow: %" PRIu64 " of %" PRIu64
		    " answers in the last %.0f s took over %g s (longest "
		    "%.3f s)\n", nd->name, h->slow_over, h->slow_n, span, limit,
		    h->slow_max);
	else if (!slow && h->said_slow)
		qslog_notice(zel->log, "zel_htc: %s: answering in time again: "
		    "%" PRIu64 " of %" PRIu64 " answers in the last %.0f s "
		    "within %g s\n", nd->name, h->slow_n - h->slow_over,
		    h->slow_n, span, limit);
	h->said_slow = slow;
	h->slow_since = now;
	h->slow_n = h->slow_over = 0;
	h->slow_max = 0;
}

// ts is real time, as zel_stat_t0 is, since uptime is their difference.
void
zel_stat_report(struct zel *zel, long long ts)
{
	struct zel_opts *opts;
	struct qsb *s, *prom = nullptr;
	uint64_t backlog = 0;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	s = QSB_new(nullptr, nullptr, 0, QSB_AUTOEXTEND);
	AN(s);

	// Held until both texts are built, so their counters belong to the same moment; the file
	// writes come after the unlock, so a slow disk does not hold up other users of the mutex.
	PTOK(pthread_mutex_lock(&zel->mtx));
	opts = zel->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(opts->self->name);

	QSB_printf(s, "time=%lld\n", ts);
	QSB_printf(s, "uptime=%lld\n", (long long)((double)ts - zel_stat_t0));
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
	for (zel_cluster *cl : opts->clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes) {
			CHECK_OBJ(nd, ZEL_NODE_MAGIC);
			QSB_printf(s, "n_backlog_%s=%u\n", nd->name,
			    nd->peer->n_backlog);
			backlog += nd->peer->n_backlog;
		}
	}
	// The sum of the per-node lines above, taken under the same lock, so it always agrees with
	// them.
	QSB_printf(s, "n_backlog=%lu\n", backlog);
	// Which peer fails: since the start, kept over reloads by name.
	for (zel_cluster *cl : opts->clusters)
		for (zel_node *nd : cl->nodes) {
			const struct zel_health *h = &nd->peer->health;

			QSB_printf(s, "n_req_total_%s=%" PRIu64 "\n", nd->name,
			    h->n_req_total);
			QSB_printf(s, "n_req_failed_%s=%" PRIu64 "\n", nd->name,
			    h->n_req_failed);
			QSB_printf(s, "n_dropped_%s=%" PRIu64 "\n", nd->name,
			    h->n_dropped);
			QSB_printf(s, "last_ok_%s=%lld\n", nd->name,
			    (long long)h->last_ok);
			QSB_printf(s, "last_cause_%s=%s\n", nd->name,
			    h->last_cause);
			QSB_printf(s, "n_inflight_%s=%u\n", nd->name,
			    nd->peer->n_task);
			QSB_printf(s, "inflight_limit_%s=%u\n", nd->name,
			    zel_node_limit(opts, nd));
		}
	QSB_printf(s, "last_record_time=%lld\n",
	    (long long)zel->last_record_time);
	QSB_printf(s, "n_unreachable=%" PRIu64 "\n", zel->n_unreachable);
	// Only an agent that keeps its position reads anything again.
	if (opts->position_file != nullptr)
		QSB_printf(s, "n_replayed=%" PRIu64 "\n", zel->n_replayed);
	// Queue ages are measured against t_queued, which is monotonic, so ts would not do here.
	if (opts->prom_file != nullptr)
		prom = prom_text(zel, QTIM_mono());
	PTOK(pthread_mutex_unlock(&zel->mtx));

	AZ(QSB_finish(s));
	if (opts->stat_file != nullptr)
		zel_stat_write_status(zel, s);
	QSB_delete(s);
	// Set only when prom_file is, so the path given to write_file is not null.
	if (prom != nullptr) {
		write_file(zel, prom, opts->prom_file);
		QSB_delete(prom);
	}
}

static void *
stat_task(void *p)
{
	struct zel *zel;
	// Starting from 0 makes the first report due after the first sleep, not after a whole
	// interval.
	double t, tprev = 0;

	zel = static_cast<struct zel *>(p);
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);

	while (!zel->do_exit) {
		// Short sleeps let a stop be noticed within about half a second, however long stat_intvl
		// is.
		QTIM_sleep(0.5);
		if (zel->do_exit)
			break;
		t = QTIM_real();
		if (t - tprev < zel->opts->stat_intvl)
			continue;
		tprev = t;
		zel_stat_report(zel, (long long)t);
	}
	return nullptr;
}

void
zel_stat_init(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	// Set before the thread exists, as its reports read it without a lock.
	zel_stat_t0 = QTIM_real();
	PTOK(pthread_create(&stat_thread, nullptr, stat_task, zel));
}

void
zel_stat_wait(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	// Without the flag stat_task would loop on and the join would never return.
	AN(zel->do_exit);
	PTOK(pthread_join(stat_thread, nullptr));
}

void
zel_conf_stats(struct zel *zel, int failed)
{
	double t;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	// The value is both added to the failure counter and stored as the flag for
	// last_reload_success, so only 0 and 1 make sense.
	QAS_assert(failed == 0 || failed == 1);
	t = QTIM_real();
	PTOK(pthread_mutex_lock(&zel->mtx));
	// A refused reload also moves the time and the total; only n_reload_failed and the flag tell
	// it apart.
	zel->last_reload_time = t;
	zel->n_reload_total++;
	zel->n_reload_failed += (uint64_t)failed;
	zel->last_reload_failed = (uint32_t)failed;
	PTOK(pthread_mutex_unlock(&zel->mtx));
}
