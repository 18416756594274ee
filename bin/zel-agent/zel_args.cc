// The agent's command line: the option table, the -p parameters, and
// what each option sets.
#include "zel_args.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "qslog.h"
#include "zel.h"
#include "zel_check.h"
#include "zel_peer.h"
#include "zel_cli.h"
#include "zel_text.h"
#include "zel_token.h"

static const struct qopt_list qopt_list[] = {
	{ "N:", "-N FILE", "nodes.conf path" },
	{ "c:", "[-c FILE]", "Certificate Authority bundle file" },
	{ "C:", "[-C DIRECTORY]", "Certificate Authority directory" },
	{ "d", "[-d]", "Process old log entries and exit" },
	{ "D", "[-D]", "Daemonize" },
	{ "h", "[-h]", "Usage help" },
	{ "L:", "[-L <limit>]", "Incomplete transaction limit" },
	{ "m:", "[-m NAME]", "node's name override" },
	{ "n:", "[-n <dir>]", "quarryd working directory" },
	{ "p:", "[-p param=value]", "Parameter" },
	{ "P:", "[-P <file>]", "PID file" },
	{ "r:", "[-r <filename>]", "Binary file input" },
	{ "s:", "[-s FILE]", "Stats file location" },
	{ "t:", "[-t <seconds|off>]", "QSM connection timeout" },
	{ "T:", "[-T TOKEN]", "Security token" },
	{ "v:", "[-v LEVEL]", "Verbosity" },
	{ "k", "[-k]", "Insecure" },
	{ "V", "[-V]", "Version" },
	{ "K", "[-K]", "Check the configuration and exit" },
};

extern const struct qopt_spec qopt_spec = {
	qopt_list,
	sizeof qopt_list / sizeof qopt_list[0],
};

// 64 GiB: more than any cache node holds for a queue.
#define ZEL_BACKLOG_BYTES_MAX	(64ULL << 30)

[[noreturn]] static void
usage(int status)
{
	fprintf(stderr, "Usage: zel-agent -N FILE [options]\n");
	QUT_PrintOptions(&qopt_spec);
	fprintf(stderr,
	    "\nIf arguments are specified multiple times, only the last one "
	    "is used\n");
	fprintf(stderr, "\nFor more information, see zel-agent(1).\n\n");
	zel_version_exit("zel-agent", status);
}

// A decimal int as scanf reads one: leading white space, an optional sign,
// digits, anything after ignored (or left in *rest). False when no number
// is there, or when it is negative or does not fit an int.
static bool
parse_uint(const char *s, int *v, const char **rest = nullptr)
{
	char *end;
	long l;

	errno = 0;
	l = strtol(s, &end, 10);
	if (end == s || errno == ERANGE || l < 0 || l > INT_MAX)
		return (false);
	*v = (int)l;
	if (rest != nullptr)
		*rest = end;
	return (true);
}

// The token of -T or of a token file (from is 'T' or 'f'); of one of them
// given twice the last counts. Both together are refused: a -T left in the
// service's options would override a rotated token file. No environment
// string keeps it.
static void
take_token(struct zel_opts *opts, char *tok, char from)
{
	static char had;

	(void)zel_scrub_env(environ, tok);
	if (had != 0 && had != from) {
		fprintf(stderr, "Error: -T and -p token_file= both give the "
		    "token; give only one of them\n");
		exit(1);
	}
	had = from;
	free(opts->token);
	opts->token = tok;
}

// The most each numeric parameter takes: beyond it a thread, an
// allocation or a wait would fail or never end, later and less clearly.
// The least is 0 unless said; the unit is said with a refusal.
struct param_limit {
	const char *name;
	int min, max;
	const char *unit;
	char time;	// 'm': milliseconds, "s" taken; 's': seconds; 0
	void (*set)(struct zel_opts *opts, int v);
};

static void
need_file_name(const char *param, const char *value)
{
	if (*value != '\0')
		return;
	fprintf(stderr, "Error in parsing %s parameter: Expected a file name.\n",
	    param);
	exit(1);
}

[[noreturn]] static void
param_error(const struct param_limit &lim)
{
	fprintf(stderr, "Error in parsing %s parameter: Expected a positive "
	    "integer.\n", lim.name);
	fprintf(stderr, "%s takes a whole number of %s, from %d to %d\n",
	    lim.name, lim.unit, lim.min, lim.max);
	exit(1);
}

// A numeric parameter: a decimal number as for -v, then only blanks, or
// the unit of a time ("ms" or "s" for a time in milliseconds, "s" for one
// in seconds). Other text would change what was meant ("5s" taken as 5 ms,
// "0.5" as 0, no limit), so it is refused.
static bool
parse_param_value(const struct param_limit &lim, const char *s, int *v)
{
	std::string_view rest;
	const char *end;
	int n;

	if (!parse_uint(s, &n, &end))
		return (false);
	rest = zel_trim(end);
	if (lim.time == 'm' && rest == "s") {
		if (n > INT_MAX / 1000)
			return (false);
		n *= 1000;
	} else if (!(rest.empty() || (lim.time == 'm' && rest == "ms") ||
	    (lim.time == 's' && rest == "s")))
		return (false);
	*v = n;
	return (true);
}

static void
param_set(struct zel_opts *opts, const char *param, const char *value)
{
	static const struct param_limit numeric[] = {
		{"backlog_max", 1, 1000000, "requests", 0,
		    [](zel_opts *o, int v) { o->backlog_max = (uint32_t)v; }},
		{"nthreads", 0, 1024, "exchanges", 0,
		    [](zel_opts *o, int v) { o->nthreads = (uint32_t)v; }},
		{"req_timeout", 0, 86400000, "milliseconds (or seconds with \"s\")", 'm',
		    [](zel_opts *o, int v) { o->req_timeout = v; }},
		{"connect_timeout", 0, 86400000,
		    "milliseconds (or seconds with \"s\")", 'm',
		    [](zel_opts *o, int v) { o->connect_timeout = v; }},
		{"url_maxlen", 1, 1048576, "bytes", 0,
		    [](zel_opts *o, int v) { o->url_maxlen = (uint32_t)v; }},
		{"stat_intvl", 0, 86400, "seconds", 's',
		    [](zel_opts *o, int v) { o->stat_intvl = v; }},
		{"log_stall", 0, 86400, "seconds", 's',
		    [](zel_opts *o, int v) { o->log_stall = (uint32_t)v; }},
	};
	std::string_view p(param);
	int v;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	for (const struct param_limit &lim : numeric) {
		if (p != lim.name)
			continue;
		if (!parse_param_value(lim, value, &v) || v < lim.min || v > lim.max)
			param_error(lim);
		lim.set(opts, v);
		return;
	}
	static const struct {
		const char *name;
		char *zel_opts::*member;
	} files[] = {
		{"prom_file", &zel_opts::prom_file},
		{"position_file", &zel_opts::position_file},
	};
	for (const auto &f : files) {
		if (p != f.name)
			continue;
		need_file_name(f.name, value);
		QUT_SetString(&(opts->*f.member), value);
		return;
	}
	if (p == "backlog_bytes") {
		char *end;
		unsigned long long b;

		// Digits only, as for the other numbers; strtoull would take a
		// sign.
		errno = 0;
		while (*value == ' ' || (*value >= '\t' && *value <= '\r'))
			value++;
		b = strtoull(value, &end, 10);
		if (*value < '0' || *value > '9' || errno == ERANGE || b == 0 ||
		    b > ZEL_BACKLOG_BYTES_MAX) {
			fprintf(stderr, "Error in parsing backlog_bytes parameter: "
			    "Expected a positive integer.\n");
			fprintf(stderr, "backlog_bytes takes a whole number of "
			    "bytes, from 1 to %llu\n", (unsigned long long)ZEL_BACKLOG_BYTES_MAX);
			exit(1);
		}
		opts->backlog_bytes = b;
		return;
	}
	if (p == "head_method" || p == "https_keepalive") {
		uint32_t *b = p == "head_method" ? &opts->head_method :
		    &opts->https_keepalive;

		if (strcmp(value, "true") == 0)
			*b = 1;
		else if (strcmp(value, "false") == 0)
			*b = 0;
		else {
			fprintf(stderr, "Error in parsing %s parameter: "
			    "Expected \"true\" or \"false\"\n", param);
			exit(1);
		}
		return;
	}
	if (p == "token_file") {
		std::string err;
		char *tok;

		need_file_name("token_file", value);
		tok = zel_token_read(value, err);
		if (tok == nullptr) {
			fprintf(stderr, "Error: Token file %s: %s\n", value,
			    err.c_str());
			exit(1);
		}
		take_token(opts, tok, 'f');
		return;
	}
	fprintf(stderr, "Error: Unknown parameter '%s'\n", param);
	exit(1);
}

static void
param_arg(struct zel_opts *opts, const char *arg)
{
	const char *eq = strchr(arg, '=');

	if (eq == nullptr)
		usage(1);
	// The argument itself stays as it was on the command line.
	std::string name(arg, eq - arg);
	param_set(opts, name.c_str(), eq + 1);
}

// Before the agent's logger is made, and before any -D: on standard error,
// as its errors are said.
static void
say_load_errors(const std::string &err)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 0);

	qslog_err_lines(log, err.c_str());
	qslog_free(&log);
}

bool
zel_parse_args(struct zel_opts *opts, int argc, char **argv)
{
	std::string err;
	char *name = nullptr;
	bool check_only = false;
	int opt, v;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	zel_opts_defaults(opts);

	const std::string optstring = QUT_Optstring(&qopt_spec);

	while ((opt = getopt(argc, argv, optstring.c_str())) != -1) {
		switch (opt) {
		case 'N':
			if (!opts->clusters.empty()) {
				fprintf(stderr, "Conf file specified twice\n");
				exit(1);
			}
			if (!zel_map_load(optarg, &opts->clusters, &err)) {
				say_load_errors(err);
				exit(1);
			}
			opts->node_file = optarg;
			break;
		case 'c':
			QUT_SetString(&opts->ca_info, optarg);
			break;
		case 'C':
			QUT_SetString(&opts->ca_path, optarg);
			break;
		case 'T': {
			char *tok = strdup(optarg);
			long bad;

			AN(tok);
			// Keep the secret out of process listings.
			memset(optarg, 0, strlen(optarg));
			bad = zel_token_bad_byte(tok, strlen(tok));
			if (bad >= 0) {
				fprintf(stderr, "Error: The -T token holds a byte "
				    "outside printable ASCII 0x21-0x7e (at byte "
				    "%ld)\n", bad + 1);
				exit(1);
			}
			take_token(opts, tok, 'T');
			break;
		}
		case 's':
			QUT_SetString(&opts->stat_file, optarg);
			break;
		case 'm':
			QUT_SetString(&name, optarg);
			break;
		case 'k':
			opts->insecure = 1;
			break;
		case 'K':
			check_only = true;
			break;
		case 'v':
			if (!parse_uint(optarg, &v)) {
				fprintf(stderr, "Error in parsing -v argument: "
				    "Expected a positive integer.\n");
				exit(1);
			}
			opts->verbose = v;
			break;
		case 'h':
			usage(0);
		case 'V':
			zel_version_exit("zel-agent", 0);
		case 'p':
			param_arg(opts, optarg);
			break;
		case 'D':
			opts->is_foreground = 0;
			[[fallthrough]];
		default:
			if (!QUT_Arg(qut, opt, optarg))
				usage(1);
			break;
		}
	}

	if (opts->node_file == nullptr) {
		fprintf(stderr, "Error: No node file given\n");
		exit(1);
	}
	if (name == nullptr) {
		fprintf(stderr, "Info: no node name given (no -m switch). "
		    "Using the hostname\n");
		name = static_cast<char *>(calloc(256, 1));
		AN(name);
		if (gethostname(name, 256) != 0) {
			char ebuf[256];

			fprintf(stderr, "Error: Could not retrievehostname (%s)\n",
			    strerror_r(errno, ebuf, sizeof ebuf));
			exit(1);
		}
		name[255] = '\0';
	}
	if (!zel_find_self(opts, name)) {
		fprintf(stderr, "Error: Could not find \"%s\" in config file\n",
		    name);
		fprintf(stderr, "in %s, whose nodes are: %s\n", opts->node_file,
		    zel_node_names(opts->clusters).c_str());
		exit(1);
	}
	if (optind < argc)
		usage(1);
	free(name);
	return (check_only);
}
