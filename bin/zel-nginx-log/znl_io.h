// The two files: nginx's access log, followed across its rotations, and
// the live log, kept within a size by replacing it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <sys/stat.h>

// Files another user may put in place.

enum znl_open_e {
	open_ok,
	open_missing,	// not there (ENOENT, ENOTDIR)
	open_not_file,	// a FIFO, a device, a directory, or a symlink with nofollow
	open_error,
};

// Opens a file for reading without blocking, so that a FIFO or a device
// cannot hang the program, and keeps it only if it is a regular file; a
// last symlink is refused with nofollow. With open_ok, *fd and *st are the
// file's; otherwise *fd is -1 and *why says the cause.
znl_open_e znl_open_file(const std::string &path, bool nofollow, int *fd, struct stat *st,
    std::string *why);

// Whether dir may hold the live log of a program running as uid: a
// directory owned by uid or root, writable by its owner alone (another
// user could otherwise put a file of his in the live log's place). False
// with *err naming the directory and the cause.
bool znl_live_dir_ok(const std::string &dir, uid_t uid, std::string *err);

// The live log.

// The quiet time between the last write to a live log and its replacement:
// the follower only looks at the path after it found the end of the old
// file, and that end must not grow meanwhile.
#define ZNL_QUIET	0.2

// How long a live log that no follower has opened yet is kept: a file
// replaced before the follower opened it would be lost to it whole.
#define ZNL_FOLLOWER_WAIT	10.0

// While the live log cannot be written (a full disk), how often writing
// is tried again.
#define ZNL_RETRY	1.0

struct znl_live {
	std::string path;
	std::string dir;		// where it is, checked at the start
	std::string tmp;		// the replacement's name, made by mkstemp
	int fd = -1;
	uint64_t size = 0;		// bytes in the current file
	uint64_t max = 0;		// replaced before it grows past this
	dev_t dev = 0;			// the current file's identity
	ino_t ino = 0;
	std::vector<uint32_t> pend;	// records not written yet
	size_t pend_done = 0;		// bytes of pend already in the file
	std::deque<size_t> reqs;	// words of each request in pend, oldest first
	size_t marked = 0;		// words of pend that reqs covers
	uint64_t pend_max = UINT64_MAX;	// bytes held while the file cannot be written
	unsigned long long dropped = 0;	// requests dropped past pend_max
	std::string fault;		// the write error while it lasts, else ""
	double retry_at = 0;
	bool rotating = false;		// holding records for the replacement
	double rotate_at = 0;
	unsigned long long rotations = 0;
	int ifd = -1;			// inotify: a follower opens the file
	int wd = -1;			// the current file's watch
	bool opened = false;		// by a follower since it was put in place
	double placed_at = 0;
};

// Puts a new live log (the header only) in place of whatever is at path.
bool znl_live_open(znl_live *lv, const std::string &path, uint64_t max, std::string *err);
// The records appended to pend since the last call are one request's: the
// unit that is dropped, oldest first, once pend holds more than pend_max
// bytes (a request partly in the file already is kept).
void znl_live_mark(znl_live *lv);
// Writes the pending records, or holds them while a replacement waits
// for its quiet time, and replaces the file when it is due. A write error
// keeps the records (what went into the file is not written again), sets
// lv->fault and is tried again ZNL_RETRY later; false with *err when it
// happened in this call.
bool znl_live_flush(znl_live *lv, double now, std::string *err);
// At the end: what is pending goes into the current file.
bool znl_live_close(znl_live *lv, std::string *err);

// The access log.

struct znl_src {
	int fd = -1;
	dev_t dev = 0;
	ino_t ino = 0;
	uint64_t off = 0;		// file offset of buf[head]
	std::vector<char> buf;
	size_t head = 0, tail = 0;
	bool skipping = false;		// inside a line that is too long
	uint64_t skip_from = 0;		// where that line starts
	double last_data = 0;		// when it last gave bytes
};

struct znl_follow {
	std::string path, dir;
	znl_src cur;
	znl_src old;			// the file before a rotation, until it is quiet
	int ifd = -1;			// inotify on the directory
	std::string not_file;		// why the path, when it is no regular file, is not read
};

// Called for each whole line (without its line feed) and its offset; with
// too_long for a line longer than ZNL_LINE_MAX, which is skipped.
typedef void znl_line_f(void *priv, std::string_view line, uint64_t off, bool too_long);

// Opens the access log: from its start with from_start, else from its end.
// A log that is not there yet is waited for, and read from its start. What
// opening it gave, with *why the cause.
znl_open_e znl_follow_init(znl_follow *f, const std::string &path, bool from_start,
    std::string *why);
// Reads what is there, at most max_bytes of it, and hands out the lines.
// The number of bytes read; -1 after a read error, said in *err.
ssize_t znl_follow_read(znl_follow *f, znl_src *s, size_t max_bytes, znl_line_f *cb,
    void *priv, std::string *err);
// At the end of the current file: a log renamed away is drained while a
// new one is read (1 when that started), a truncated one is read again from
// its start (2), one that appeared is opened (3); 0 nothing changed.
int znl_follow_check(znl_follow *f, double now);
void znl_follow_close(znl_follow *f);

// The offset of the first line of s not handed out yet: a line being
// skipped is read again from its start.
inline uint64_t znl_src_pos(const znl_src &s) { return s.skipping ? s.skip_from : s.off; }

// The read position, kept in a state file across restarts.

struct znl_pos_file {
	uint64_t dev = 0, ino = 0;	// the access log's identity
	uint64_t off = 0;		// the first line not in the live log yet
};

struct znl_pos {
	std::vector<znl_pos_file> files;	// the current log, then one rotated away
	uint64_t live_dev = 0, live_ino = 0;	// the live log they were written to,
	uint64_t live_size = 0;			// and its size then
};

std::string znl_pos_format(const znl_pos &p);
// False with *err (naming the line) for a text that is not a state file.
bool znl_pos_parse(std::string_view text, znl_pos *p, std::string *err);
// Replaces the state file at path, atomically.
bool znl_pos_save(const std::string &path, const znl_pos &p, std::string *err);
// 1 read, 0 no file there, -1 refused with *err.
int znl_pos_load(const std::string &path, znl_pos *p, std::string *err);
// The requests whose records lie past size bytes of the live log at path,
// when it is still the file of that identity; -1 otherwise.
long long znl_live_count_after(const std::string &path, uint64_t dev, uint64_t ino,
    uint64_t size);
// Opens the access log at a saved position: each file of p, at path or
// (rotated away) at path.1, with the same identity and at least its offset,
// is read on from there, the one at path as the current log, the other to
// its end. A current log that is not among them is read from its start.
// What could not be resumed goes to *said, one line each.
znl_open_e znl_follow_resume(znl_follow *f, const std::string &path, const znl_pos &p,
    std::vector<std::string> *said, std::string *why);
