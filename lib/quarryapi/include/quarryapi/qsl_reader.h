// Reading binary logs: files, pipes, FIFOs, standard input and the live log.
//
// The toolkit drives a reader from QUT_Main; it is declared here for tests
// and small programs. Every source is read in blocks (1 MiB); records are
// checked and grouped in place by QSL_GroupScan. A file that ends before the
// size it had when opened is reported as shrunk, as damaged data.
#pragma once

#include "quarryapi/qsl_group.h"

struct QSL_reader;

// Returned by QSL_ReaderRun for damaged data, and for a stream that turned
// out not to be a log file.
#define QSL_READ_DAMAGED	(-1)
#define QSL_READ_NOTLOG		(-2)

// A binary log file, a pipe or FIFO, or standard input for "-". Messages
// start with progname. Returns nullptr after printing why on standard error
// (the source cannot be opened, or is a regular file that is not a log).
struct QSL_reader *QSL_ReaderFile(const char *progname, const char *path);
// The live log at path. head: read from its head and stop at its end;
// otherwise deliver only records appended after attaching and follow the
// log for ever. Not opened until QSL_ReaderAttach succeeds.
struct QSL_reader *QSL_ReaderLive(const char *progname, const char *path, int head);
// One attempt to open the live log: 1 attached, 0 not there yet or not to
// be read (*why says why: a link, no regular file, writable by group or
// others, owned by a user other than root, ours or the directory's), -1 it
// is not a log file (reported on standard error).
int QSL_ReaderAttach(struct QSL_reader *rd, const char **why);
int QSL_ReaderAttached(const struct QSL_reader *rd);

// Where a live log reader stands. Positions count bytes over every file
// followed, so that they only grow: the current file's offset o is at
// file_pos + o, and every position of an earlier file lies below file_pos.
struct QSL_where {
	int fd;			// the current file, for pread only; -1 unattached
	uint64_t dev, ino;	// its identity
	uint64_t file_pos;	// the position of its offset 0
	uint64_t read_pos;	// of the first byte not handed to the grouping
	uint64_t held_pos;	// QUT_Where: the first record not delivered yet,
				// read_pos or that of a group kept incomplete
};
// 1 with *w filled while a live log is attached, else 0.
int QSL_ReaderWhere(const struct QSL_reader *rd, struct QSL_where *w);

// At the first attach, before anything is read: the file offset to start
// from (the first record at or after it is delivered first; 0 the head),
// or QSL_START_END for the end. fd is the opened file, for fstat and pread.
#define QSL_START_END	UINT64_MAX
typedef uint64_t QSL_start_f(void *priv, int fd, const char *path);
// Without one, a followed live log starts at its end.
void QSL_ReaderStartAt(struct QSL_reader *rd, QSL_start_f *f, void *priv);
void QSL_ReaderDelete(struct QSL_reader **rdp);

// Reads a non-blocking descriptor (an inotify one, a self-pipe) until
// nothing is left in it; a negative one is left alone.
void QSL_Drain(int fd);

// Called between blocks and after every wake-up; a non-zero result ends
// QSL_ReaderRun with that result.
typedef int QSL_check_f(void *priv);

// Reads records and feeds them to g until the end of the input (0, after
// the incomplete groups were flushed), damaged data (QSL_READ_DAMAGED,
// reported on standard error, after the same flush), a stream that is not a
// log (QSL_READ_NOTLOG), or a non-zero result of check or of the dispatch
// function. While waiting for input it polls wake_fd as well (a self-pipe
// that signal handlers write to) and calls check when it becomes readable;
// a live log that is not there yet is looked for every 0.5 s.
int QSL_ReaderRun(struct QSL_reader *rd, struct QSL_group *g, int wake_fd,
    QSL_check_f *check, void *priv);
