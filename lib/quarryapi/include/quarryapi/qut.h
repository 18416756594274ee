// Log utility toolkit: options, log source, grouping, signals, main loop.
#pragma once

#include <string>

#include "quarryapi/qsl.h"
#include "quarryapi/qsl_reader.h"

// A program's option table, handed to QUT_Init: the one place an option is
// written. The getopt string, the synopsis and the usage rows come from it.
struct qopt_list {
	const char *option;	// the letter, followed by ":" when it takes an argument
	const char *synopsis;	// "[-s FILE]"
	const char *desc;	// the usage row's text
};

struct qopt_spec {
	const struct qopt_list *qopt_list;
	unsigned qopt_list_n;
};

// "N:c:dD..." for getopt, in the table's order.
std::string QUT_Optstring(const struct qopt_spec *spec);
// " -N FILE [-c FILE] ...": each synopsis after a blank.
std::string QUT_Synopsis(const struct qopt_spec *spec);
// The usage rows, " SYNOPSIS DESCRIPTION" with the synopsis in 25 columns,
// on standard error.
void QUT_PrintOptions(const struct qopt_spec *spec);

typedef int QUT_sighup_f(void *qut);
typedef void QUT_tick_f(struct QUT *qut);
// A line of the library's own (the wait for the live log and its end), with
// whether it says a fault; without one the line goes to standard error or,
// daemonised, to syslog.
typedef void QUT_say_f(struct QUT *qut, bool fault, const char *msg);

struct QUT_priv;

struct QUT {
	unsigned magic;
#define QUT_MAGIC	0xdf3b3de8

	// Set by the program before QUT_Setup.
	QSL_dispatch_f *dispatch_f;
	void *dispatch_priv;
	QUT_sighup_f *sighup_f;
	int g_arg;		// a QSL_grouping_e
	// Optional. Called on the main loop's thread between two blocks of
	// records and at every wake-up: at least every 0.5 s while the live
	// log is followed or waited for.
	QUT_tick_f *tick_f;
	// Optional: where the followed live log starts (QSL_ReaderStartAt).
	QSL_start_f *start_f;
	void *start_priv;
	QUT_say_f *say_f;	// optional

	// Options taken by QUT_Arg.
	int d_opt;		// -d: read from the head and return at the end
	int D_opt;		// -D: daemonise
	unsigned L_arg;		// -L: most incomplete transactions kept (1000)
	char *n_arg;		// -n: instance directory
	char *P_arg;		// -P: PID file
	char *r_arg;		// -r: binary file, "-" for standard input
	double t_arg;		// -t: seconds to wait for the live log; < 0: "off"

	const char *progname;
	struct QUT_priv *priv;	// the library's own state
};

// An option's text: *dst (a heap string, or null) freed and replaced with a
// heap copy of src.
void QUT_SetString(char **dst, const char *src);
// The live log that -n (or the host name) names; a bad host name ends the
// process (1).
std::string QUT_LivePath(const struct QUT *qut);
// Registers the handler for interrupt, termination and hang-up.
void QUT_Signal(void (*handler)(int));
// Called from the program's signal handler; async-signal-safe.
void QUT_Signaled(struct QUT *qut, int sig);
struct QUT *QUT_Init(const char *progname, int argc, char *const *argv,
    const struct qopt_spec *spec);
// Non-zero when the toolkit took the option: -d -D -L -n -P -r -t; 0 for
// "?" and every other letter. A bad -L or -t value ends the process (1).
int QUT_Arg(struct QUT *qut, int opt, const char *arg);
// Opens the log source (for -n retrying as -t says), daemonises with -D
// (keeping the working directory), writes the -P file. Errors (a source
// that cannot be opened or is not a log, a bad option value) are printed on
// standard error and end the process with status 1.
void QUT_Setup(struct QUT *qut);
// Calls dispatch_f once per group and sighup_f after a hang-up, between two
// dispatch calls. Runs until an interrupt or termination signal (0), the
// end of -r input or with -d of the live log (0, after the incomplete groups
// were delivered), damaged data or a read error (-1, QSL_READ_DAMAGED,
// reported on standard error, reading stops there), a source that turns out
// not to be a log (-2, QSL_READ_NOTLOG, reported the same way), or the first
// non-zero result of dispatch_f or sighup_f. A followed live log that is
// damaged is waited on until it is replaced or truncated. With -t off the
// live log is waited for here; that it is not there yet, and that it came,
// is said once each on standard error, or with -D in syslog at LOG_ERR.
int QUT_Main(struct QUT *qut);
// 1 with where the followed live log's reader stands (QSL_ReaderWhere, and
// held_pos), 0 for any other source or before the log is attached. For the
// main loop's thread, from tick_f or once QUT_Main returned.
int QUT_Where(const struct QUT *qut, struct QSL_where *w);
void QUT_Fini(struct QUT **qut);
