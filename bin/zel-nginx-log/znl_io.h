// The two files: nginx's access log, followed across its rotations, and
// the live log, kept within a size by replacing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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
	std::string tmp;		// the replacement, written beside it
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
};

// Called for each whole line (without its line feed) and its offset; with
// too_long for a line longer than ZNL_LINE_MAX, which is skipped.
typedef void znl_line_f(void *priv, std::string_view line, uint64_t off, bool too_long);

// Opens the access log: from its start with from_start, else from its end.
// A log that is not there yet is waited for, and read from its start.
void znl_follow_init(znl_follow *f, const std::string &path, bool from_start);
// Reads what is there, at most max_bytes of it, and hands out the lines.
// The number of bytes read; -1 after a read error, said in *err.
ssize_t znl_follow_read(znl_follow *f, znl_src *s, size_t max_bytes, znl_line_f *cb,
    void *priv, std::string *err);
// At the end of the current file: a log renamed away is drained while a
// new one is read (1 when that started), a truncated one is read again from
// its start (2), one that appeared is opened (3); 0 nothing changed.
int znl_follow_check(znl_follow *f, double now);
void znl_follow_close(znl_follow *f);
