// The live log's read position, kept on disk so that a restart, a crash
// or an upgrade repeats what may not have reached the peers instead of
// losing it; and the live log that stands still.
//
// The position written is the first record whose requests may still be
// queued or in flight (a crash loses the queues), else the first record
// not delivered yet. Everything here runs on the main thread.

#include "zel_pos.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel_queue.h"
#include "zel_req.h"

#define POS_HEAD	"zel-agent position 1"
#define POS_MAX		1024	// bytes; a position file is far smaller
#define PREFIX_MAX	4096	// bytes of the log that tell it apart
#define POS_INTVL	1.0	// s between two writes

static std::string
errtext(int e)
{
	char buf[256];

	return strerror_r(e, buf, sizeof buf);
}

static uint64_t
fnv1a(const unsigned char *p, size_t n)
{
	uint64_t h = 0xcbf29ce484222325ull;

	while (n-- > 0) {
		h ^= *p++;
		h *= 0x100000001b3ull;
	}
	return h;
}

// Hash of the first n bytes of fd; false when fewer are there.
static bool
prefix_hash(int fd, uint64_t n, uint64_t *h)
{
	unsigned char buf[PREFIX_MAX];
	ssize_t r;

	if (n > sizeof buf)
		return false;
	r = pread(fd, buf, (size_t)n, 0);
	if (r < 0 || (uint64_t)r != n)
		return false;
	*h = fnv1a(buf, (size_t)n);
	return true;
}

bool
zel_pos_ident(int fd, struct zel_pos_rec *r, std::string &err)
{
	struct stat st;

	AN(r);
	if (fstat(fd, &st) != 0) {
		err = errtext(errno);
		return false;
	}
	r->dev = (uint64_t)st.st_dev;
	r->ino = (uint64_t)st.st_ino;
	r->prefix_len = (uint64_t)st.st_size < PREFIX_MAX ?
	    (uint64_t)st.st_size : PREFIX_MAX;
	if (!prefix_hash(fd, r->prefix_len, &r->prefix_hash)) {
		err = "cannot read its first bytes";
		return false;
	}
	return true;
}

// "name=" and a decimal number up to the line's end.
static bool
num_line(std::string_view &text, const char *name, uint64_t *v, bool hex = false)
{
	size_t nl = text.find('\n'), n = strlen(name);
	std::string_view line;
	uint64_t x = 0;

	if (nl == std::string_view::npos)
		return false;
	line = text.substr(0, nl);
	text.remove_prefix(nl + 1);
	if (line.size() <= n || line.substr(0, n) != name)
		return false;
	line.remove_prefix(n);
	if (line.size() > (hex ? 16u : 20u))
		return false;
	for (char c : line) {
		int d = hex ? QSL_HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);

		if (d < 0 || (!hex && x > (UINT64_MAX - (uint64_t)d) / 10))
			return false;
		x = x * (hex ? 16 : 10) + (uint64_t)d;
	}
	*v = x;
	return true;
}

enum zel_pos_load_e
zel_pos_load(const char *path, struct zel_pos_rec *r, std::string &err)
{
	char buf[POS_MAX + 1];
	struct stat st;
	ssize_t n;
	int fd;

	AN(path);
	AN(r);
	// Not followed: a link planted there would choose what we read.
	fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0 && errno == ENOENT)
		return ZEL_POS_NONE;
	if (fd < 0) {
		err = errno == ELOOP ? "is a symbolic link" : errtext(errno);
		return ZEL_POS_REFUSED;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		err = "not a regular file";
		return ZEL_POS_REFUSED;
	}
	n = read(fd, buf, sizeof buf);
	if (n < 0) {
		err = errtext(errno);
		close(fd);
		return ZEL_POS_REFUSED;
	}
	close(fd);
	if (n > POS_MAX) {
		err = "longer than a position file";
		return ZEL_POS_CORRUPT;
	}
	std::string_view text(buf, (size_t)n);
	size_t nl = text.find('\n');
	if (nl == std::string_view::npos || text.substr(0, nl) != POS_HEAD) {
		err = "not a position file";
		return ZEL_POS_CORRUPT;
	}
	text.remove_prefix(nl + 1);
	struct zel_pos_rec x {};
	if (!num_line(text, "dev=", &x.dev) || !num_line(text, "ino=", &x.ino) ||
	    !num_line(text, "prefix_len=", &x.prefix_len) ||
	    !num_line(text, "prefix_hash=", &x.prefix_hash, true) ||
	    !num_line(text, "offset=", &x.offset) ||
	    !num_line(text, "read=", &x.read) || !text.empty() ||
	    x.prefix_len > PREFIX_MAX || x.offset > x.read) {
		err = "a line is missing or malformed";
		return ZEL_POS_CORRUPT;
	}
	*r = x;
	return ZEL_POS_OK;
}

bool
zel_pos_save(const char *path, const struct zel_pos_rec *r, std::string &err)
{
	std::string tmp = std::string(path) + ".XXXXXX", dir;
	char text[256];
	const char *sl;
	int fd, len;

	AN(path);
	AN(r);
	len = snprintf(text, sizeof text, POS_HEAD "\ndev=%" PRIu64 "\nino=%"
	    PRIu64 "\nprefix_len=%" PRIu64 "\nprefix_hash=%016" PRIx64
	    "\noffset=%" PRIu64 "\nread=%" PRIu64 "\n", r->dev, r->ino,
	    r->prefix_len, r->prefix_hash, r->offset, r->read);
	QAS_assert(len > 0 && (size_t)len < sizeof text);
	fd = mkstemp(tmp.data());
	if (fd < 0) {
		err = errtext(errno);
		return false;
	}
	errno = 0;
	if (write(fd, text, (size_t)len) != len || fsync(fd) != 0) {
		err = errno != 0 ? errtext(errno) : "short write";
		(void)unlink(tmp.c_str());
		(void)close(fd);
		return false;
	}
	if (close(fd) != 0 || rename(tmp.c_str(), path) != 0) {
		err = errtext(errno);
		(void)unlink(tmp.c_str());
		return false;
	}
	// The rename itself lasts only once the directory is written.
	sl = strrchr(path, '/');
	dir = sl == nullptr ? "." : sl == path ? "/" : std::string(path, sl);
	fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd >= 0) {
		(void)fsync(fd);
		(void)close(fd);
	}
	return true;
}

uint64_t
zel_pos_resume(const struct zel_pos_rec *r, int fd, const char *path,
    std::string &why)
{
	struct stat st;
	uint64_t h;
	char buf[256];

	AN(r);
	AN(path);
	if (fstat(fd, &st) != 0) {
		why = errtext(errno);
		return 0;
	}
	if ((uint64_t)st.st_dev != r->dev || (uint64_t)st.st_ino != r->ino ||
	    !prefix_hash(fd, r->prefix_len, &h) || h != r->prefix_hash) {
		snprintf(buf, sizeof buf, "device %" PRIu64 " inode %" PRIu64,
		    r->dev, r->ino);
		why = std::string("it names a log that is gone (") + buf +
		    "), not " + path;
		snprintf(buf, sizeof buf, " (device %" PRIu64 " inode %" PRIu64 ")",
		    (uint64_t)st.st_dev, (uint64_t)st.st_ino);
		why += buf;
		return 0;
	}
	if ((uint64_t)st.st_size < r->read) {
		snprintf(buf, sizeof buf, "it names offset %" PRIu64 " read to %"
		    PRIu64 ", but %s holds %" PRIu64 " bytes", r->offset, r->read,
		    path, (uint64_t)st.st_size);
		why = buf;
		return 0;
	}
	return r->offset;
}

/* The agent's position -----------------------------------------------------*/

static struct {
	enum zel_pos_load_e loaded;
	struct zel_pos_rec saved;
	std::string fault;		// why the file was not taken
	double next_write;
	struct zel_pos_rec written;	// the last one in the file
	bool have_written, failing;
	// The live log standing still.
	bool seen, stall_said;
	uint64_t last_read;
	double moved;
} pos;

bool
zel_pos_prepare(const struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	if (opts->position_file == nullptr)
		return true;
	pos.loaded = zel_pos_load(opts->position_file, &pos.saved, pos.fault);
	if (pos.loaded == ZEL_POS_REFUSED) {
		fprintf(stderr, "Error: position file %s: %s\n",
		    opts->position_file, pos.fault.c_str());
		return false;
	}
	return true;
}

uint64_t
zel_pos_start(void *priv, int fd, const char *path)
{
	struct zel *zel = static_cast<struct zel *>(priv);
	const char *file;
	std::string why;
	uint64_t at;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	CHECK_OBJ_NOTNULL(zel->opts, ZEL_OPTS_MAGIC);
	file = zel->opts->position_file;
	AN(file);
	switch (pos.loaded) {
	case ZEL_POS_NONE:
		qslog_info(zel->log, "zel-agent: no position in %s yet: reading "
		    "%s from its end\n", file, path);
		return QSL_START_END;
	case ZEL_POS_OK:
		at = zel_pos_resume(&pos.saved, fd, path, why);
		if (why.empty()) {
			zel->replay_below = pos.saved.read;
			qslog_info(zel->log, "zel-agent: reading %s from offset %"
			    PRIu64 " (position file %s)\n", path, at, file);
			return at;
		}
		break;
	default:
		why = pos.fault;
		break;
	}
	// Rather again than never.
	qslog_err(zel->log, "zel-agent: position file %s: %s; reading %s from "
	    "its start\n", file, why.c_str(), path);
	return 0;
}

// The first record not done with, in the current file.
static bool
current(struct zel *zel, const struct QSL_where *w, struct zel_pos_rec *r,
    std::string &err)
{
	uint64_t low = w->held_pos, q;

	if (zel_req_low_water(zel, &q) && q < low)
		low = q;
	if (!zel_pos_ident(w->fd, r, err))
		return false;
	// Of a file that was replaced since: this one from its start.
	r->offset = low >= w->file_pos ? low - w->file_pos : 0;
	r->read = w->read_pos - w->file_pos;
	return true;
}

static void
write_pos(struct zel *zel, const struct QSL_where *w)
{
	const char *file = zel->opts->position_file;
	struct zel_pos_rec r {};
	std::string err;

	if (current(zel, w, &r, err) && pos.have_written &&
	    memcmp(&r, &pos.written, sizeof r) == 0)
		return;
	if (err.empty() && zel_pos_save(file, &r, err)) {
		pos.written = r;
		pos.have_written = true;
		if (pos.failing)
			qslog_notice(zel->log, "zel-agent: position file %s written "
			    "again\n", file);
		pos.failing = false;
		return;
	}
	// Said once until it works again: it is tried every second.
	if (!pos.failing)
		qslog_err(zel->log, "Error: position file %s: %s\n", file,
		    err.c_str());
	pos.failing = true;
}

static void
watch_stall(struct zel *zel, struct QUT *qut, const struct QSL_where *w,
    double now)
{
	uint32_t limit = zel->opts->log_stall;

	if (!pos.seen || w->read_pos != pos.last_read) {
		if (pos.stall_said)
			qslog_notice(zel->log, "zel-agent: Live log %s: records "
			    "again after %.0f s\n", QUT_LivePath(qut).c_str(),
			    now - pos.moved);
		pos.seen = true;
		pos.stall_said = false;
		pos.last_read = w->read_pos;
		pos.moved = now;
		return;
	}
	if (limit != 0 && !pos.stall_said && now - pos.moved >= limit) {
		qslog_err(zel->log, "zel-agent: Live log %s: no new records for "
		    "%.0f s\n", QUT_LivePath(qut).c_str(), now - pos.moved);
		pos.stall_said = true;
	}
}

void
zel_pos_tick(struct QUT *qut)
{
	struct zel *zel = ZEL;
	struct QSL_where w;
	double now;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	if (!QUT_Where(qut, &w))
		return;
	now = QTIM_mono();
	watch_stall(zel, qut, &w, now);
	if (zel->opts->position_file == nullptr || now < pos.next_write)
		return;
	pos.next_write = now + POS_INTVL;
	write_pos(zel, &w);
}

void
zel_pos_final(struct zel *zel, struct QUT *qut)
{
	struct QSL_where w;

	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	if (zel->opts->position_file != nullptr && QUT_Where(qut, &w))
		write_pos(zel, &w);
}
