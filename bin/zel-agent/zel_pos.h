// The live log's read position, kept on disk across restarts, and the
// live log that stands still.
#pragma once

#include <cstdint>
#include <string>

#include "zel.h"

// One position file: which file, and where in it.
struct zel_pos_rec {
	uint64_t dev, ino;
	// The first prefix_len bytes of the file hash to prefix_hash: an inode
	// number is given again to the next file once the old one is gone.
	uint64_t prefix_len, prefix_hash;
	uint64_t offset;	// the first record not done with
	uint64_t read;		// how far the file had been read
};

enum zel_pos_load_e {
	ZEL_POS_NONE,		// no file: a first start
	ZEL_POS_OK,
	ZEL_POS_CORRUPT,	// not a position file; err says why
	ZEL_POS_REFUSED,	// not a regular file, or unreadable; err says why
};

enum zel_pos_load_e zel_pos_load(const char *path, struct zel_pos_rec *r,
    std::string &err);
// Temporary file, fsync, rename, fsync of the directory. False with err.
bool zel_pos_save(const char *path, const struct zel_pos_rec *r,
    std::string &err);
// dev, ino and the prefix of the open file fd. False with err.
bool zel_pos_ident(int fd, struct zel_pos_rec *r, std::string &err);
// Where to read the open file fd from, given the saved r: r->offset when
// it is the same file and that long, else 0 with why (naming both files).
uint64_t zel_pos_resume(const struct zel_pos_rec *r, int fd,
    const char *path, std::string &why);

// The agent's use of them, all on the main thread. zel_pos_prepare reads
// the file at start: false (said on standard error) when it is refused; a
// corrupt one is said when the live log is attached, and read from its
// start. Then the toolkit's start and tick callbacks; zel_pos_final writes
// the position at a clean exit.
bool zel_pos_prepare(const struct zel_opts *opts);
uint64_t zel_pos_start(void *priv, int fd, const char *path);
void zel_pos_tick(struct QUT *qut);
void zel_pos_final(struct zel *zel, struct QUT *qut);
