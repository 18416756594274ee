// The two files: nginx's access log, followed across its rotations, and
// the live log, kept within a size by replacing it.
#pragma once

#include <cstdint>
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

struct znl_live {
	std::string path;
	std::string dir;		// where it is, checked at the start
	std::string tmp;		// the replacement's name, made by mkstemp
	int fd = -1;
	uint64_t size = 0;		// bytes in the current file
	uint64_t max = 0;		// replaced before it grows past this
	std::vector<uint32_t> pend;	// records not written yet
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
// Writes the pending records, or holds them while a replacement waits
// for its quiet time, and replaces the file when it is due.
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
