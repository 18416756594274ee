// Binary log reading in large blocks, and the live log follower.
//
// Every source (a file, a pipe or FIFO, standard input, the live log) is
// read into a block buffer, not mapped: a file that shrinks while it is read
// ends in a message, where a mapping would fault past its new end. The
// grouping checks and reads the records in place; only a record cut by the
// end of a block is moved, to the front of the buffer, before the next read.
#include "quarryapi/qsl_reader.h"

#include "quarryapi/qas.h"
#include "quarryapi/qtim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum { k_file, k_stream, k_live };

#define BUF_BYTES	(1u << 20)
#define RETRY_MS	500	// looking for a live log that is not there
#define FOLLOW_MS	500	// safety net when inotify reports changes
#define FOLLOW_FAST_MS	40	// without inotify, or while a new log settles
#define HEAD_TAIL_WAIT	1.0	// -d: a cut record at the end may still grow

static_assert(BUF_BYTES >= 4 * (2 + QSL_WORDS(QSL_LENMAX)) * 2,
    "a block holds the longest record");

}  // namespace

struct QSL_reader {
	unsigned magic;
#define QSL_READER_MAGIC	0x7e1d5b02u
	int kind;
	std::string prog, path, dir;
	int fd;
	uint32_t *buf;		// the block buffer
	const uint32_t *data;	// buf
	size_t head, tail;	// bytes in data
	uint64_t base_off;	// file offset of data[0]
	bool header_ok;
	std::string notlog;	// why the header was refused
	uint64_t size;		// a file's size when opened

	// Live log.
	int head_mode;		// -d
	bool attached;
	bool damaged;		// wait for the log to be replaced or truncated
	bool settling;		// a replacement is not readable yet
	std::string refused;	// why the file at the path is not read
	bool told;		// that was said while following
	uint64_t skip_before;	// records that start below are not delivered
	uint64_t file_pos;	// the position of the current file's offset 0
	QSL_start_f *start_f;	// where the first attach starts
	void *start_priv;
	dev_t dev;
	ino_t ino;
	int ifd, wd_dir, wd_file;
};

namespace {

QSL_reader *
reader_new(const char *progname, const char *path, int kind)
{
	QSL_reader *rd = new QSL_reader();
	const char *slash;

	rd->magic = QSL_READER_MAGIC;
	rd->kind = kind;
	rd->prog = progname;
	rd->path = path;
	slash = strrchr(path, '/');
	rd->dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
	rd->fd = -1;
	rd->ifd = -1;
	rd->wd_dir = -1;
	rd->wd_file = -1;
	rd->buf = static_cast<uint32_t *>(malloc(BUF_BYTES));
	AN(rd->buf);
	rd->data = rd->buf;
	return rd;
}

void
reset_buffer(QSL_reader *rd)
{
	rd->head = rd->tail = 0;
	rd->base_off = 0;
	rd->header_ok = false;
}

// >0 bytes read, 0 end of file, -1 nothing now (EAGAIN/EINTR), -2 error.
ssize_t
fill(QSL_reader *rd)
{
	char *b = reinterpret_cast<char *>(rd->buf);
	ssize_t r;

	if (rd->head > 0) {
		memmove(b, b + rd->head, rd->tail - rd->head);
		rd->base_off += rd->head;
		rd->tail -= rd->head;
		rd->head = 0;
	}
	QAS_assert(rd->tail < BUF_BYTES);
	r = read(rd->fd, b + rd->tail, BUF_BYTES - rd->tail);
	if (r > 0) {
		rd->tail += (size_t)r;
		return r;
	}
	if (r == 0)
		return 0;
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
		return -1;
	return -2;
}

// Records that were in the live log before attaching: checked, not fed.
const uint32_t *
skip(QSL_reader *rd, const uint32_t *p, const uint32_t *end, const char **why)
{
	unsigned len;
	size_t n;

	while (end - p >= 2) {
		len = QSL_LEN(p);
		if (len == 0) {
			*why = "record without payload NUL";
			break;
		}
		n = 2 + QSL_WORDS(len);
		if (n > (size_t)(end - p))
			break;
		if (QSL_CDATA(p)[len - 1] != '\0') {
			*why = "record without payload NUL";
			break;
		}
		if (rd->base_off + (uint64_t)(p - rd->data) * 4 >= rd->skip_before) {
			rd->skip_before = 0;
			break;
		}
		p += n;
	}
	return p;
}

// Checks and feeds the complete records in the buffer. Returns 0 when more
// data is needed, QSL_READ_DAMAGED/QSL_READ_NOTLOG, or a dispatch result.
int
process(QSL_reader *rd, QSL_group *g)
{
	const unsigned char *b = reinterpret_cast<const unsigned char *>(rd->data);
	const uint32_t *p, *end;
	const char *why = nullptr;
	int rc = 0;

	if (!rd->header_ok) {
		if (rd->tail - rd->head < QSL_FILE_HEADER_LEN)
			return 0;
		rd->notlog = QSL_FileHeaderFault(b + rd->head);
		if (!rd->notlog.empty())
			return QSL_READ_NOTLOG;
		rd->head += QSL_FILE_HEADER_LEN;
		rd->header_ok = true;
	}
	QAS_assert(rd->head % 4 == 0);
	p = rd->data + rd->head / 4;
	end = rd->data + rd->tail / 4;
	if (rd->skip_before != 0)
		p = skip(rd, p, end, &why);
	if (why == nullptr && rd->skip_before == 0) {
		QSL_GroupSetPos(g, rd->data, rd->file_pos + rd->base_off);
		rc = QSL_GroupScan(g, p, end, &p, &why);
	}
	rd->head = (size_t)(p - rd->data) * 4;
	if (rc != 0)
		return rc;
	if (why != nullptr) {
		fprintf(stderr, "%s: %s: corrupt record at offset %llu (%s)\n",
		    rd->prog.c_str(), rd->path.c_str(),
		    (unsigned long long)(rd->base_off + rd->head), why);
		return QSL_READ_DAMAGED;
	}
	return 0;
}

// Bytes left over at the end of the input: a cut record, or a cut header.
int
at_end(QSL_reader *rd, QSL_group *g)
{
	int rc;

	if (!rd->header_ok) {
		rd->notlog = "not a log file";
		return QSL_READ_NOTLOG;
	}
	if (rd->tail > rd->head) {
		fprintf(stderr, "%s: %s: truncated record at offset %llu\n",
		    rd->prog.c_str(), rd->path.c_str(),
		    (unsigned long long)(rd->base_off + rd->head));
		rc = QSL_GroupFlush(g);
		return rc != 0 ? rc : QSL_READ_DAMAGED;
	}
	return QSL_GroupFlush(g);
}

// Waits until fd is readable (fd < 0: only wake_fd), timeout_ms passes
// (-1: no limit) or wake_fd is written to. True when fd is ready.
bool
wait_input(int fd, int wake_fd, int timeout_ms)
{
	struct pollfd pfd[2];
	int n = 0;

	if (fd >= 0) {
		pfd[n].fd = fd;
		pfd[n].events = POLLIN;
		n++;
	}
	if (wake_fd >= 0) {
		pfd[n].fd = wake_fd;
		pfd[n].events = POLLIN;
		n++;
	}
	if (poll(pfd, (nfds_t)n, timeout_ms) <= 0)
		return false;
	if (wake_fd >= 0 && (pfd[n - 1].revents & POLLIN))
		QSL_Drain(wake_fd);
	return fd >= 0 && pfd[0].revents != 0;
}

void
read_error(QSL_reader *rd)
{
	fprintf(stderr, "%s: %s: read error: %s\n", rd->prog.c_str(),
	    rd->path.c_str(), strerror(errno));
}

// A file that ends before the size it had when opened was cut meanwhile:
// what is gone, and what may have been written over it, is not the log.
bool
shrank(const QSL_reader *rd)
{
	return rd->kind == k_file && rd->base_off + rd->tail < rd->size;
}

int
run_stream(QSL_reader *rd, QSL_group *g, int wake_fd, QSL_check_f *check,
    void *priv)
{
	ssize_t r;
	int rc;

	for (;;) {
		if (check != nullptr && (rc = check(priv)) != 0)
			return rc;
		if (rd->kind == k_stream && !wait_input(rd->fd, wake_fd, -1))
			continue;
		r = fill(rd);
		if (r == -1)
			continue;
		if (r == -2) {
			read_error(rd);
			rc = QSL_GroupFlush(g);
			return rc != 0 ? rc : QSL_READ_DAMAGED;
		}
		if (r == 0 && shrank(rd)) {
			fprintf(stderr, "%s: %s: file shrank while read\n",
			    rd->prog.c_str(), rd->path.c_str());
			rc = QSL_GroupFlush(g);
			return rc != 0 ? rc : QSL_READ_DAMAGED;
		}
		rc = r == 0 ? at_end(rd, g) : process(rd, g);
		if (rc == QSL_READ_NOTLOG) {
			fprintf(stderr, "%s: %s: %s\n", rd->prog.c_str(),
			    rd->path.c_str(), rd->notlog.c_str());
			return rc;
		}
		if (r == 0)
			return rc;
		if (rc == QSL_READ_DAMAGED) {
			rc = QSL_GroupFlush(g);
			return rc != 0 ? rc : QSL_READ_DAMAGED;
		}
		if (rc != 0)
			return rc;
	}
}

void
watch_file(QSL_reader *rd)
{
	if (rd->ifd < 0)
		return;
	if (rd->wd_dir < 0)
		rd->wd_dir = inotify_add_watch(rd->ifd, rd->dir.c_str(),
		    IN_CREATE | IN_MOVED_TO);
	if (rd->wd_file >= 0)
		(void)inotify_rm_watch(rd->ifd, rd->wd_file);
	rd->wd_file = inotify_add_watch(rd->ifd, rd->path.c_str(), IN_MODIFY | IN_ATTRIB);
}

// Why a live log file may hold records that its writer did not write, or
// nothing when it cannot: only its owner writes it, and that is root, our
// own user or the owner of its directory (who could replace it anyway).
// Records of another user's choosing would leave with the token.
std::string
live_fault(const QSL_reader *rd, const struct stat &st)
{
	struct stat dst;
	char mode[8];

	if ((st.st_mode & 022) != 0) {
		snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
		return std::string("group or others may write it (mode ") + mode + ")";
	}
	if (st.st_uid == 0 || st.st_uid == geteuid())
		return "";
	if (stat(rd->dir.c_str(), &dst) == 0 && dst.st_uid == st.st_uid)
		return "";
	return "owned by uid " + std::to_string(st.st_uid) +
	    ", neither root, this user nor the owner of its directory";
}

// Opens the file at the path: 1 a log, 0 not there, its header not written
// yet or refused (rd->refused says why), -1 not a log file (opened all the
// same).
int
open_live(QSL_reader *rd, const char **why)
{
	unsigned char hb[QSL_FILE_HEADER_LEN];
	struct stat st;
	ssize_t r;
	int fd;

	watch_file(rd);
	rd->refused.clear();
	// The writer renames a regular file into place: a link may point at
	// anything.
	fd = open(rd->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
	if (fd < 0 && errno == ELOOP) {
		rd->refused = "is a symbolic link";
		*why = rd->refused.c_str();
		return 0;
	}
	if (fd < 0) {
		*why = strerror(errno);
		return 0;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		rd->refused = "not a regular file";
	else
		rd->refused = live_fault(rd, st);
	if (!rd->refused.empty()) {
		*why = rd->refused.c_str();
		close(fd);
		return 0;
	}
	r = pread(fd, hb, sizeof hb, 0);
	if (r >= 0 && r < (ssize_t)sizeof hb) {
		*why = "log header not written yet";
		close(fd);
		return 0;
	}
	if (r < 0) {
		*why = strerror(errno);
		close(fd);
		return 0;
	}
	if (rd->fd >= 0)
		close(rd->fd);
	// Past all that was read of the file before.
	rd->file_pos += rd->base_off + rd->tail;
	rd->fd = fd;
	rd->dev = st.st_dev;
	rd->ino = st.st_ino;
	rd->attached = true;
	rd->settling = false;
	rd->told = false;
	reset_buffer(rd);
	rd->notlog = QSL_FileHeaderFault(hb);
	if (!rd->notlog.empty()) {
		*why = rd->notlog.c_str();
		rd->damaged = true;
		return -1;
	}
	rd->damaged = false;
	return 1;
}

// 2: truncated below what was read, 1: the path names another file.
int
live_changed(QSL_reader *rd)
{
	struct stat st;

	if (fstat(rd->fd, &st) == 0 && (uint64_t)st.st_size < rd->base_off + rd->tail)
		return 2;
	if (stat(rd->path.c_str(), &st) == 0 && (st.st_dev != rd->dev || st.st_ino != rd->ino))
		return 1;
	return 0;
}

void
live_wait(QSL_reader *rd, int wake_fd)
{
	int ms = rd->ifd >= 0 && !rd->settling ? FOLLOW_MS : FOLLOW_FAST_MS;

	wait_input(rd->ifd, wake_fd, ms);
	QSL_Drain(rd->ifd);
}

// The current file is over: what is left of it, then the groups.
int
live_leave(QSL_reader *rd, QSL_group *g)
{
	if (rd->header_ok && rd->tail > rd->head)
		fprintf(stderr, "%s: %s: truncated record at offset %llu\n",
		    rd->prog.c_str(), rd->path.c_str(),
		    (unsigned long long)(rd->base_off + rd->head));
	return QSL_GroupFlush(g);
}

void
report_damaged(QSL_reader *rd)
{
	fprintf(stderr, "%s: %s: waiting for the log to be replaced\n",
	    rd->prog.c_str(), rd->path.c_str());
}

int
run_live(QSL_reader *rd, QSL_group *g, int wake_fd, QSL_check_f *check,
    void *priv)
{
	const char *why = nullptr;
	double still_since = 0;
	ssize_t r;
	int rc, ch;

	for (;;) {
		if (check != nullptr && (rc = check(priv)) != 0)
			return rc;
		if (!rd->attached) {
			rc = QSL_ReaderAttach(rd, &why);
			if (rc < 0)
				return QSL_READ_NOTLOG;
			if (rc == 0) {
				wait_input(-1, wake_fd, RETRY_MS);
				continue;
			}
		}
		r = rd->damaged ? 0 : fill(rd);
		if (r == -2) {
			read_error(rd);
			r = 0;
			rd->damaged = true;
		}
		if (r > 0) {
			still_since = 0;
			rc = process(rd, g);
			if (rc == QSL_READ_NOTLOG || rc == QSL_READ_DAMAGED) {
				if (rc == QSL_READ_NOTLOG)
					fprintf(stderr, "%s: %s: %s\n", rd->prog.c_str(),
					    rd->path.c_str(), rd->notlog.c_str());
				rc = QSL_GroupFlush(g);
				if (rc != 0)
					return rc;
				if (rd->head_mode)
					return QSL_READ_DAMAGED;
				rd->damaged = true;
				report_damaged(rd);
			} else if (rc != 0) {
				return rc;
			}
			continue;
		}
		if (r == -1)
			continue;

		// At the end of what is written.
		if (rd->head_mode) {
			if (rd->tail == rd->head && rd->header_ok)
				return QSL_GroupFlush(g);
			if (still_since == 0)
				still_since = QTIM_mono();
			else if (QTIM_mono() - still_since >= HEAD_TAIL_WAIT)
				return at_end(rd, g);
			wait_input(rd->ifd, wake_fd, FOLLOW_FAST_MS);
			QSL_Drain(rd->ifd);
			continue;
		}
		ch = live_changed(rd);
		if (ch == 2) {
			// Truncated: the same file starts again.
			if ((rc = live_leave(rd, g)) != 0)
				return rc;
			if (lseek(rd->fd, 0, SEEK_SET) != 0) {
				read_error(rd);
				rd->damaged = true;
			} else {
				rd->file_pos += rd->base_off + rd->tail;
				reset_buffer(rd);
				rd->damaged = false;
				rd->skip_before = 0;
			}
			continue;
		}
		if (ch == 1) {
			// Replaced: the old file is read to its end already.
			if (!rd->damaged && (rc = live_leave(rd, g)) != 0)
				return rc;
			rc = open_live(rd, &why);
			if (rc == 0) {
				rd->settling = true;
				rd->damaged = true;
				// Looked at again until it will do: said once.
				if (!rd->refused.empty() && !rd->told) {
					fprintf(stderr, "%s: %s: %s\n", rd->prog.c_str(),
					    rd->path.c_str(), why);
					report_damaged(rd);
					rd->told = true;
				}
				live_wait(rd, wake_fd);
			} else {
				rd->skip_before = 0;
				if (rc < 0) {
					fprintf(stderr, "%s: %s: %s\n", rd->prog.c_str(),
					    rd->path.c_str(), why);
					report_damaged(rd);
				}
			}
			continue;
		}
		live_wait(rd, wake_fd);
	}
}

}  // namespace

void
QSL_Drain(int fd)
{
	char tmp[4096];

	if (fd < 0)
		return;
	while (read(fd, tmp, sizeof tmp) > 0)
		continue;
}

struct QSL_reader *
QSL_ReaderFile(const char *progname, const char *path)
{
	unsigned char hb[QSL_FILE_HEADER_LEN];
	struct stat st;
	QSL_reader *rd;
	int fd, fl;

	AN(progname);
	AN(path);
	if (strcmp(path, "-") == 0) {
		// A private copy: daemonising points 0 at /dev/null.
		fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
		if (fd < 0) {
			fprintf(stderr, "%s: Cannot read standard input: %s\n",
			    progname, strerror(errno));
			return nullptr;
		}
	} else {
		// Non-blocking, so that opening a FIFO does not wait for a writer.
		fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (fd < 0) {
			fprintf(stderr, "%s: Cannot open %s: %s\n", progname, path,
			    strerror(errno));
			return nullptr;
		}
	}
	if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) && (errno = EISDIR) != 0)) {
		fprintf(stderr, "%s: Cannot open %s: %s\n", progname, path,
		    strerror(errno));
		close(fd);
		return nullptr;
	}
	if (S_ISREG(st.st_mode) && strcmp(path, "-") != 0) {
		std::string fault = pread(fd, hb, sizeof hb, 0) != (ssize_t)sizeof hb ?
		    "not a log file" : QSL_FileHeaderFault(hb);
		if (!fault.empty()) {
			fprintf(stderr, "%s: %s: %s\n", progname, path, fault.c_str());
			close(fd);
			return nullptr;
		}
	}
	if (S_ISREG(st.st_mode)) {
		fl = fcntl(fd, F_GETFL);
		if (fl >= 0 && (fl & O_NONBLOCK))
			(void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
		(void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
	}
	rd = reader_new(progname, strcmp(path, "-") == 0 ? "(stdin)" : path,
	    S_ISREG(st.st_mode) ? k_file : k_stream);
	rd->fd = fd;
	// Standard input is read from where it stands: its size says nothing.
	if (S_ISREG(st.st_mode) && strcmp(path, "-") != 0)
		rd->size = (uint64_t)st.st_size;
	rd->attached = true;
	return rd;
}

struct QSL_reader *
QSL_ReaderLive(const char *progname, const char *path, int head)
{
	QSL_reader *rd;

	AN(progname);
	AN(path);
	rd = reader_new(progname, path, k_live);
	rd->head_mode = head;
	rd->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	return rd;
}

int
QSL_ReaderAttach(struct QSL_reader *rd, const char **why)
{
	struct stat st;
	int rc;

	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	AN(why);
	if (rd->attached)
		return 1;
	rc = open_live(rd, why);
	if (rc == 0)
		return 0;
	if (rc < 0) {
		fprintf(stderr, "%s: %s: %s\n", rd->prog.c_str(), rd->path.c_str(), *why);
		close(rd->fd);
		rd->fd = -1;
		rd->attached = false;
		return -1;
	}
	rd->skip_before = 0;
	if (!rd->head_mode) {
		uint64_t at = rd->start_f == nullptr ? QSL_START_END :
		    rd->start_f(rd->start_priv, rd->fd, rd->path.c_str());

		if (at == QSL_START_END && fstat(rd->fd, &st) == 0)
			at = (uint64_t)st.st_size;
		rd->skip_before = at == QSL_START_END ? 0 : at;
	}
	return 1;
}

void
QSL_ReaderStartAt(struct QSL_reader *rd, QSL_start_f *f, void *priv)
{
	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	QAS_assert(rd->kind == k_live && !rd->attached);
	rd->start_f = f;
	rd->start_priv = priv;
}

int
QSL_ReaderWhere(const struct QSL_reader *rd, struct QSL_where *w)
{
	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	AN(w);
	if (rd->kind != k_live || !rd->attached || rd->fd < 0)
		return 0;
	w->fd = rd->fd;
	w->dev = (uint64_t)rd->dev;
	w->ino = (uint64_t)rd->ino;
	w->file_pos = rd->file_pos;
	w->read_pos = rd->file_pos + rd->base_off + rd->head;
	return 1;
}

int
QSL_ReaderAttached(const struct QSL_reader *rd)
{
	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	return rd->attached;
}

void
QSL_ReaderDelete(struct QSL_reader **rdp)
{
	QSL_reader *rd;

	AN(rdp);
	rd = *rdp;
	*rdp = nullptr;
	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	if (rd->fd >= 0)
		close(rd->fd);
	if (rd->ifd >= 0)
		close(rd->ifd);
	free(rd->buf);
	rd->magic = 0;
	delete rd;
}

int
QSL_ReaderRun(struct QSL_reader *rd, struct QSL_group *g, int wake_fd,
    QSL_check_f *check, void *priv)
{
	CHECK_OBJ_NOTNULL(rd, QSL_READER_MAGIC);
	AN(g);
	if (rd->kind == k_live)
		return run_live(rd, g, wake_fd, check, priv);
	return run_stream(rd, g, wake_fd, check, priv);
}
