// The live log and the access log.
//
// The live log is never truncated: a follower that has not read the end
// yet would lose it. It is replaced: a new file with the records is renamed
// over the path, and the follower, which reads a file to its end before it
// looks at the path again, moves on to the new one from its start. The old
// file takes no write during the quiet time before the rename, so the end
// the follower found is the old file's last record.
#include "znl_io.h"

#include "znl.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qtim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define READ_CHUNK	(256u * 1024u)
#define OLD_QUIET	5.0	// an old access log without a write for this long is done

bool
write_all(int fd, const void *p, size_t len, const std::string &path, std::string *err)
{
	const char *b = static_cast<const char *>(p);
	ssize_t r;

	while (len > 0) {
		r = write(fd, b, len);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			*err = path + ": write error: " + strerror(r < 0 ? errno : EIO);
			return false;
		}
		b += r;
		len -= (size_t)r;
	}
	return true;
}

// Watches the file about to be put in place (still at the temporary path,
// so that no open is missed) for a follower opening it. Without inotify
// every file counts as opened, as if followers were always quick.
void
watch_opens(znl_live *lv)
{
	if (lv->ifd < 0)
		lv->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (lv->ifd >= 0 && lv->wd >= 0)
		(void)inotify_rm_watch(lv->ifd, lv->wd);
	lv->wd = lv->ifd >= 0 ? inotify_add_watch(lv->ifd, lv->tmp.c_str(), IN_OPEN) : -1;
	lv->opened = lv->wd < 0;
	lv->placed_at = QTIM_mono();
}

// Whether a follower has opened the current file, or had the time to.
bool
follower_moved_on(znl_live *lv, double now)
{
	alignas(struct inotify_event) char buf[4096];
	ssize_t r;

	while (!lv->opened && (r = read(lv->ifd, buf, sizeof buf)) > 0)
		for (char *p = buf; p < buf + r;) {
			const auto *ev = reinterpret_cast<const struct inotify_event *>(p);
			if (ev->wd == lv->wd && (ev->mask & IN_OPEN))
				lv->opened = true;
			p += sizeof *ev + ev->len;
		}
	return lv->opened || now - lv->placed_at >= ZNL_FOLLOWER_WAIT;
}

// A new file beside the live log with the header and the records, renamed
// over it. The name is made when the file is created, so nobody can have
// put one there first.
bool
replace(znl_live *lv, std::string *err)
{
	static const unsigned char header[QSL_FILE_HEADER_LEN] = {
		'Q', 'S', 'L', 'F', QSL_FILE_VERSION, 0, 0, 0,
	};
	std::string tmpl = lv->dir + "/." + lv->path.substr(lv->path.rfind('/') + 1) + ".XXXXXX";
	int fd;

	fd = mkostemp(tmpl.data(), O_CLOEXEC);
	if (fd < 0) {
		*err = "Cannot create a file in " + lv->dir + ": " + strerror(errno);
		return false;
	}
	lv->tmp = tmpl;
	// The agent's user reads it through the group; nobody else.
	if (fchmod(fd, 0640) != 0) {
		*err = "Cannot set the mode of " + lv->tmp + ": " + strerror(errno);
		close(fd);
		(void)unlink(lv->tmp.c_str());
		return false;
	}
	if (!write_all(fd, header, sizeof header, lv->tmp, err) ||
	    !write_all(fd, lv->pend.data(), lv->pend.size() * 4, lv->tmp, err)) {
		close(fd);
		(void)unlink(lv->tmp.c_str());
		return false;
	}
	watch_opens(lv);
	if (rename(lv->tmp.c_str(), lv->path.c_str()) != 0) {
		*err = "Cannot rename " + lv->tmp + " to " + lv->path + ": " + strerror(errno);
		close(fd);
		(void)unlink(lv->tmp.c_str());
		return false;
	}
	if (lv->fd >= 0)
		close(lv->fd);
	lv->fd = fd;
	struct stat st;
	if (fstat(fd, &st) == 0) {
		lv->dev = st.st_dev;
		lv->ino = st.st_ino;
	}
	lv->size = sizeof header + lv->pend.size() * 4;
	lv->pend.clear();
	lv->reqs.clear();
	lv->marked = 0;
	return true;
}

// Drops what is in the file from the front of pend: whole requests, and
// the bytes of one cut by the error are kept count of.
void
written(znl_live *lv, size_t n)
{
	size_t words = 0;

	lv->size += n;
	lv->pend_done += n;
	if (lv->pend_done == lv->pend.size() * 4) {
		lv->pend.clear();
		lv->reqs.clear();
		lv->marked = 0;
		lv->pend_done = 0;
		return;
	}
	while (!lv->reqs.empty() && lv->pend_done >= lv->reqs.front() * 4) {
		lv->pend_done -= lv->reqs.front() * 4;
		words += lv->reqs.front();
		lv->reqs.pop_front();
	}
	lv->pend.erase(lv->pend.begin(), lv->pend.begin() + (ptrdiff_t)words);
	lv->marked -= words;
}

// Appends pend to the file. A short write is kept: the next write goes on
// from the byte it stopped at, so the file holds each record whole once.
bool
append(znl_live *lv, double now, std::string *err)
{
	const char *b = reinterpret_cast<const char *>(lv->pend.data());
	size_t len = lv->pend.size() * 4;
	ssize_t r;

	while (lv->pend_done < len) {
		r = write(lv->fd, b + lv->pend_done, len - lv->pend_done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			*err = lv->path + ": write error: " + strerror(r < 0 ? errno : EIO);
			lv->fault = *err;
			lv->retry_at = now + ZNL_RETRY;
			return false;
		}
		// written() may move the front of pend.
		written(lv, (size_t)r);
		b = reinterpret_cast<const char *>(lv->pend.data());
		len = lv->pend.size() * 4;
	}
	written(lv, 0);
	lv->fault.clear();
	return true;
}

}  // namespace

znl_open_e
znl_open_file(const std::string &path, bool nofollow, int *fd, struct stat *st,
    std::string *why)
{
	const char *kind;

	AN(fd);
	*fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
	    (nofollow ? O_NOFOLLOW : 0));
	if (*fd < 0) {
		*why = strerror(errno);
		if (errno == ELOOP && nofollow) {
			*why = "not a regular file (a symbolic link)";
			return open_not_file;
		}
		return errno == ENOENT || errno == ENOTDIR ? open_missing : open_error;
	}
	if (fstat(*fd, st) != 0) {
		*why = strerror(errno);
		close(*fd);
		*fd = -1;
		return open_error;
	}
	if (S_ISREG(st->st_mode))
		return open_ok;
	kind = S_ISFIFO(st->st_mode) ? "a FIFO" : S_ISCHR(st->st_mode) ? "a character device" :
	    S_ISBLK(st->st_mode) ? "a block device" : S_ISDIR(st->st_mode) ? "a directory" :
	    "not a file";
	*why = std::string("not a regular file (") + kind + ")";
	close(*fd);
	*fd = -1;
	return open_not_file;
}

bool
znl_live_dir_ok(const std::string &dir, uid_t uid, std::string *err)
{
	struct stat st;
	char mode[8];

	if (stat(dir.c_str(), &st) != 0) {
		*err = "live log directory " + dir + ": " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		*err = "live log directory " + dir + ": not a directory";
		return false;
	}
	if (st.st_uid != uid && st.st_uid != 0) {
		*err = "live log directory " + dir + ": owned by user " + std::to_string(st.st_uid) +
		    ", neither by the user zel-nginx-log runs as (" + std::to_string(uid) +
		    ") nor by root";
		return false;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
		*err = "live log directory " + dir + ": writable by its group or others (mode " +
		    mode + "): another user could put his own file in the live log's place";
		return false;
	}
	return true;
}

bool
znl_live_open(znl_live *lv, const std::string &path, uint64_t max, std::string *err)
{
	size_t slash;

	AN(lv);
	lv->path = path;
	slash = path.rfind('/');
	lv->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	if (!znl_live_dir_ok(lv->dir, geteuid(), err))
		return false;
	lv->max = max;
	lv->pend.clear();
	lv->reqs.clear();
	lv->marked = lv->pend_done = 0;
	lv->rotating = false;
	// Whatever was there is complete: its writer has gone.
	return replace(lv, err);
}

void
znl_live_mark(znl_live *lv)
{
	size_t at;

	AN(lv);
	if (lv->pend.size() == lv->marked)
		return;
	lv->reqs.push_back(lv->pend.size() - lv->marked);
	lv->marked = lv->pend.size();
	while (lv->pend.size() * 4 - lv->pend_done > lv->pend_max) {
		// The oldest request not cut by a short write.
		at = lv->pend_done > 0 ? 1 : 0;
		if (lv->reqs.size() <= at + 1)
			break;	// the newest alone, over the bound: kept all the same
		size_t from = at == 0 ? 0 : lv->reqs[0];
		size_t words = lv->reqs[at];
		lv->pend.erase(lv->pend.begin() + (ptrdiff_t)from,
		    lv->pend.begin() + (ptrdiff_t)(from + words));
		lv->reqs.erase(lv->reqs.begin() + (ptrdiff_t)at);
		lv->marked -= words;
		lv->dropped++;
	}
}

bool
znl_live_flush(znl_live *lv, double now, std::string *err)
{
	AN(lv);
	QAS_assert(lv->fd >= 0);
	if (!lv->fault.empty() && now < lv->retry_at)
		return true;
	if (lv->rotating) {
		if (now < lv->rotate_at)
			return true;
		// The old file took no write since: a failed replacement is
		// tried again later with the same guarantee.
		if (!replace(lv, err)) {
			lv->fault = *err;
			lv->retry_at = lv->rotate_at = now + ZNL_RETRY;
			return false;
		}
		lv->fault.clear();
		lv->rotating = false;
		lv->rotations++;
		return true;
	}
	if (lv->pend.empty()) {
		lv->fault.clear();
		return true;
	}
	// Until a follower has opened the file, it grows past the size
	// instead: appending is always safe. A request cut by a short write
	// is finished in the file that has its start.
	if (lv->pend_done == 0 && lv->size > QSL_FILE_HEADER_LEN &&
	    lv->size + lv->pend.size() * 4 > lv->max && follower_moved_on(lv, now)) {
		lv->rotating = true;
		lv->rotate_at = now + ZNL_QUIET;
		return true;
	}
	return append(lv, now, err);
}

bool
znl_live_close(znl_live *lv, std::string *err)
{
	bool ok = true;

	AN(lv);
	if (lv->fd < 0)
		return true;
	// A replacement cut short by the end: appending is always safe.
	if (!lv->pend.empty())
		ok = append(lv, QTIM_mono(), err);
	lv->rotating = false;
	if (lv->ifd >= 0)
		close(lv->ifd);
	lv->ifd = lv->wd = -1;
	if (close(lv->fd) != 0 && ok) {
		*err = lv->path + ": write error: " + strerror(errno);
		ok = false;
	}
	lv->fd = -1;
	return ok;
}

namespace {

void
src_close(znl_src *s)
{
	if (s->fd >= 0)
		close(s->fd);
	s->fd = -1;
	s->head = s->tail = 0;
	s->skipping = false;
}

// Opens the file at path into s; at its end unless from_start. A path that
// is no regular file is said in f->not_file.
znl_open_e
src_open(znl_follow *f, znl_src *s, const std::string &path, bool from_start, double now,
    std::string *why)
{
	struct stat st;
	znl_open_e o;
	int fd;

	o = znl_open_file(path, false, &fd, &st, why);
	f->not_file = o == open_not_file ? *why : std::string();
	if (o != open_ok)
		return o;
	src_close(s);
	s->fd = fd;
	s->dev = st.st_dev;
	s->ino = st.st_ino;
	s->off = from_start ? 0 : (uint64_t)st.st_size;
	if (lseek(fd, (off_t)s->off, SEEK_SET) < 0) {
		*why = strerror(errno);
		close(fd);
		s->fd = -1;
		return open_error;
	}
	if (s->buf.empty())
		s->buf.resize(ZNL_LINE_MAX + READ_CHUNK);
	s->last_data = now;
	return open_ok;
}

void
src_move(znl_src *to, znl_src *from)
{
	src_close(to);
	std::swap(*to, *from);
}

}  // namespace

znl_open_e
znl_follow_init(znl_follow *f, const std::string &path, bool from_start, std::string *why)
{
	size_t slash;

	AN(f);
	f->path = path;
	slash = path.rfind('/');
	f->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	f->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (f->ifd >= 0)
		(void)inotify_add_watch(f->ifd, f->dir.c_str(), IN_MODIFY | IN_CREATE |
		    IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB);
	return src_open(f, &f->cur, path, from_start, 0, why);
}

ssize_t
znl_follow_read(znl_follow *f, znl_src *s, size_t max_bytes, znl_line_f *cb, void *priv,
    std::string *err)
{
	size_t total = 0, len;
	const char *b, *nl, *p;
	ssize_t r;

	AN(f);
	if (s->fd < 0)
		return 0;
	while (total < max_bytes) {
		if (s->head > 0) {
			memmove(s->buf.data(), s->buf.data() + s->head, s->tail - s->head);
			s->tail -= s->head;
			s->head = 0;
		}
		// A chunk at a time: the lines are parsed while still in the cache.
		r = read(s->fd, s->buf.data() + s->tail, std::min<size_t>(READ_CHUNK,
		    s->buf.size() - s->tail));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 && errno == EAGAIN)
			break;
		if (r < 0) {
			*err = f->path + ": read error: " + strerror(errno);
			return -1;
		}
		if (r == 0)
			break;
		s->tail += (size_t)r;
		total += (size_t)r;
		b = s->buf.data();
		p = b + s->head;
		while ((nl = static_cast<const char *>(memchr(p, '\n', (size_t)(b + s->tail - p)))) != nullptr) {
			len = (size_t)(nl - p);
			uint64_t at = s->off;
			// Past the line before it is handed out: the position kept
			// after its records are written is the next line's.
			s->off += len + 1;
			if (s->skipping)
				s->skipping = false;
			else
				cb(priv, std::string_view(p, len), at, false);
			p = nl + 1;
		}
		s->head = (size_t)(p - b);
		if (s->tail - s->head >= ZNL_LINE_MAX) {
			// Keep only the place: the rest of the line goes unread.
			if (!s->skipping) {
				s->skipping = true;
				s->skip_from = s->off;
				cb(priv, std::string_view(), s->off, true);
			}
			s->off += s->tail - s->head;
			s->head = s->tail;
		}
	}
	return (ssize_t)total;
}

namespace {

int
saved_as(const znl_pos &p, const znl_src &s, const std::vector<bool> &used)
{
	for (size_t i = 0; i < p.files.size(); i++)
		if (!used[i] && p.files[i].dev == (uint64_t)s.dev && p.files[i].ino == (uint64_t)s.ino)
			return (int)i;
	return -1;
}

// Whether s, opened at its start, could be moved to off: a line's start
// (a file of a reused inode number could have anything there).
bool
seek_to(znl_src *s, uint64_t off)
{
	struct stat st;
	char c = '\n';

	if (fstat(s->fd, &st) != 0 || (uint64_t)st.st_size < off ||
	    (off > 0 && pread(s->fd, &c, 1, (off_t)off - 1) != 1) || c != '\n' ||
	    lseek(s->fd, (off_t)off, SEEK_SET) < 0)
		return false;
	s->off = off;
	return true;
}

std::string
saved_name(const znl_pos_file &pf)
{
	return "(device " + std::to_string(pf.dev) + ", inode " + std::to_string(pf.ino) + ")";
}

}  // namespace

znl_open_e
znl_follow_resume(znl_follow *f, const std::string &path, const znl_pos &p,
    std::vector<std::string> *said, std::string *why)
{
	std::vector<bool> used(p.files.size());
	std::string not_file, w;
	znl_open_e o;
	int i;

	AN(said);
	o = znl_follow_init(f, path, true, why);
	if (o == open_ok) {
		i = saved_as(p, f->cur, used);
		if (i >= 0) {
			used[(size_t)i] = true;
			if (!seek_to(&f->cur, p.files[(size_t)i].off))
				said->push_back(path + ": shorter than the saved offset " +
				    std::to_string(p.files[(size_t)i].off) + ", or no line starts "
				    "there: read from its start");
		} else {
			said->push_back(path + ": not the file of the saved position: read from "
			    "its start");
		}
	}
	// The log renamed away while the program was down: its rest first.
	not_file = f->not_file;
	for (i = 0; i < (int)p.files.size(); i++) {
		if (used[(size_t)i])
			continue;
		znl_src s;
		int j = -1;
		if (f->old.fd < 0 && src_open(f, &s, path + ".1", true, QTIM_mono(), &w) == open_ok)
			j = saved_as(p, s, used);
		if (j == i && seek_to(&s, p.files[(size_t)i].off)) {
			used[(size_t)i] = true;
			src_move(&f->old, &s);
			continue;
		}
		src_close(&s);
		said->push_back(path + ": the saved access log " + saved_name(p.files[(size_t)i]) +
		    " is not there any more, nor at " + path + ".1: its lines after offset " +
		    std::to_string(p.files[(size_t)i].off) + " are not read");
	}
	f->not_file = not_file;
	return o;
}

int
znl_follow_check(znl_follow *f, double now)
{
	struct stat st;
	std::string why;

	AN(f);
	if (f->old.fd >= 0 && now - f->old.last_data >= OLD_QUIET)
		src_close(&f->old);
	if (f->cur.fd < 0) {
		// Not there at the start, or gone: a new file, from its start.
		return src_open(f, &f->cur, f->path, true, now, &why) == open_ok ? 3 : 0;
	}
	if (stat(f->path.c_str(), &st) != 0)
		return 0;	// renamed, and nginx has not made the new one yet
	if (st.st_dev != f->cur.dev || st.st_ino != f->cur.ino) {
		znl_src next;
		if (src_open(f, &next, f->path, true, now, &why) != open_ok)
			return 0;
		// nginx writes to the old file until it reopens its logs.
		src_move(&f->old, &f->cur);
		f->old.last_data = now;
		src_move(&f->cur, &next);
		return 1;
	}
	if (fstat(f->cur.fd, &st) == 0 && (uint64_t)st.st_size < f->cur.off) {
		// Truncated (copytruncate): the same file starts again.
		if (lseek(f->cur.fd, 0, SEEK_SET) != 0)
			return 0;
		f->cur.off = 0;
		f->cur.head = f->cur.tail = 0;
		f->cur.skipping = false;
		return 2;
	}
	return 0;
}

void
znl_follow_close(znl_follow *f)
{
	AN(f);
	src_close(&f->cur);
	src_close(&f->old);
	if (f->ifd >= 0)
		close(f->ifd);
	f->ifd = -1;
}
