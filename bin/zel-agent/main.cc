// The agent's command line, life cycle, reload and cluster map release.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "quarryapi/qtim.h"
#include "zel.h"
#include "zel_cli.h"
#include "zel_htc.h"
#include "zel_pos.h"
#include "zel_qsl.h"
#include "zel_req.h"
#include "zel_stat.h"
#include "zel_text.h"
#include "zel_token.h"

struct zel *ZEL;
struct QUT *qut;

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

/* Release of the cluster map ****************************************/

void
zel_free_node(zel_node *nd)
{
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	QAS_assert(nd->refcnt > 0);
	if (--nd->refcnt > 0)
		return;

	for (zel_req_hdl *hdl : nd->reqs) {
		nd->reqs.remove(hdl);
		zel_req_free(hdl->req);
		free(hdl);
	}
	// No transfer holds the node any more, so none uses its share.
	AZ(curl_share_cleanup(nd->csh));
	PTOK(pthread_mutex_destroy(&nd->mtx));
	free(nd->cluster);
	free(nd->name);
	free(nd->addr);
	free(nd->port);
	zel_node *heir = nd->heir;
	nd->magic = 0;
	free(nd);
	if (heir != nullptr)
		zel_free_node(heir);
}

void
zel_free_node_list(node_s *nodes)
{
	AN(nodes);
	for (zel_node *nd : *nodes) {
		CHECK_OBJ(nd, ZEL_NODE_MAGIC);
		nodes->remove(nd);
		zel_free_node(nd);
	}
}

void
zel_free_cluster_list(cluster_s *clusters)
{
	AN(clusters);
	for (zel_cluster *cl : *clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		clusters->remove(cl);
		zel_free_node_list(&cl->nodes);
		free(cl->name);
		cl->magic = 0;
		free(cl);
	}
}

/* Own node and task limit *******************************************/

uint32_t
zel_task_max(uint32_t nthreads, uint32_t n_nodes)
{
	if (n_nodes == 0)
		return (0);
	return ((nthreads + n_nodes - 1) / n_nodes);
}

// The first node called name, taken out of its cluster; null when none is.
static zel_node *
take_node(cluster_s *clusters, const char *name)
{
	for (zel_cluster *cl : *clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes) {
			CHECK_OBJ(nd, ZEL_NODE_MAGIC);
			if (strcmp(nd->name, name) == 0) {
				cl->nodes.remove(nd);
				return (nd);
			}
		}
	}
	return (nullptr);
}

// The round-robin start (the last peer of the walk and its cluster) and
// task_max, from the peers in clusters.
static void
count_peers(struct zel_opts *opts, const cluster_s *clusters)
{
	uint32_t n_nodes = 0;

	opts->rr_node = nullptr;
	opts->rr_cluster = nullptr;
	for (zel_cluster *cl : *clusters)
		for (zel_node *nd : cl->nodes) {
			n_nodes++;
			opts->rr_node = nd;
			opts->rr_cluster = cl;
		}
	opts->task_max = zel_task_max(opts->nthreads, n_nodes);
}

int
zel_find_self(struct zel_opts *opts, const char *name)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(name);
	AZ(opts->self);
	opts->self = take_node(&opts->clusters, name);
	if (opts->self == nullptr) {
		opts->rr_node = nullptr;
		opts->rr_cluster = nullptr;
		return (0);
	}
	count_peers(opts, &opts->clusters);
	return (1);
}

void
zel_opts_defaults(struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	opts->nthreads = 64;
	opts->backlog_max = 100000;
	opts->backlog_bytes = 64u << 20;
	opts->url_maxlen = 4096;
	opts->verbose = 0;
	opts->is_foreground = 1;
	opts->req_timeout = 20000;
	opts->connect_timeout = 3500;
	opts->head_method = 1;
	opts->https_keepalive = 0;
	opts->stat_intvl = 60;
	opts->clusters.init();
}

// 64 GiB: more than any cache node holds for a queue.
#define ZEL_BACKLOG_BYTES_MAX	(64ULL << 30)

/* CA options ********************************************************/

// Why path is no directory we may use with mode (access(2)), or "".
static std::string
dir_cause(const std::string &path, int mode)
{
	char ebuf[256];
	struct stat st;

	if (stat(path.c_str(), &st) != 0)
		return (strerror_r(errno, ebuf, sizeof ebuf));
	if (!S_ISDIR(st.st_mode))
		return ("not a directory");
	if (access(path.c_str(), mode) != 0)
		return (strerror_r(errno, ebuf, sizeof ebuf));
	return ("");
}

// Why path cannot be opened for reading (without waiting on a FIFO), or is
// no regular file when one is needed; or "".
static std::string
file_cause(const char *path, bool regular)
{
	char ebuf[256];
	struct stat st;
	std::string cause;
	int fd;

	fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return (strerror_r(errno, ebuf, sizeof ebuf));
	if (regular && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
		cause = "not a regular file";
	AZ(close(fd));
	return (cause);
}

static bool
map_has_https(const cluster_s *clusters)
{
	for (const zel_cluster *cl : *clusters)
		for (const zel_node *nd : cl->nodes)
			if (nd->https)
				return (true);
	return (false);
}

// -c and -C are read only for HTTPS peers whose certificates are checked.
static bool
ca_needed(const struct zel_opts *opts, const cluster_s *clusters)
{
	return (!opts->insecure && map_has_https(clusters));
}

// Why -c or -C could not serve, each as "CA file (-c) PATH: cause".
static std::vector<std::string>
ca_problems(const struct zel_opts *opts)
{
	std::vector<std::string> p;
	std::string cause;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	if (opts->ca_info != nullptr &&
	    !(cause = file_cause(opts->ca_info, true)).empty())
		p.push_back(std::string("CA file (-c) ") + opts->ca_info + ": " +
		    cause);
	if (opts->ca_path != nullptr &&
	    !(cause = dir_cause(opts->ca_path, R_OK | X_OK)).empty())
		p.push_back(std::string("CA directory (-C) ") + opts->ca_path +
		    ": " + cause);
	return (p);
}

/* Configuration check ***********************************************/

#ifndef ZEL_NO_MAIN
static std::string
dir_of(const char *path)
{
	const char *sl = strrchr(path, '/');

	if (sl == nullptr)
		return (".");
	if (sl == path)
		return ("/");
	return (std::string(path, (size_t)(sl - path)));
}

// Says a problem with its path on standard error; counts it.
static void
path_problem(unsigned *n, const char *what, const std::string &path,
    const std::string &cause)
{
	if (cause.empty())
		return;
	fprintf(stderr, "Error: %s %s: %s\n", what, path.c_str(), cause.c_str());
	(*n)++;
}

// The paths of -s, -c and -C, found wrong now rather than at every status
// write or every request; each problem said on standard error with its
// path. Returns how many there are. -c and -C not read by this map are
// no reason to stop: their problems go to warnings.
static unsigned
check_paths(const struct zel_opts *opts, std::vector<std::string> *warnings)
{
	unsigned n = 0;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(warnings);
	for (const char *f : {opts->stat_file, opts->prom_file,
	    opts->position_file}) {
		if (f == nullptr)
			continue;
		std::string d = dir_of(f);

		path_problem(&n, f == opts->stat_file ? "status file directory" :
		    f == opts->prom_file ? "prom_file directory" :
		    "position_file directory", d, dir_cause(d, W_OK | X_OK));
	}
	if (!zel_pos_prepare(opts))
		n++;
	bool needed = ca_needed(opts, &opts->clusters);
	for (const std::string &p : ca_problems(opts)) {
		if (needed) {
			fprintf(stderr, "Error: %s\n", p.c_str());
			n++;
		} else {
			warnings->push_back("Warning: " + p + (opts->insecure ?
			    " (not read with -k)" : " (not read: no HTTPS peer)"));
		}
	}
	return (n);
}


#endif

// "a, b, c", sorted, for a message that says a name is not among them; a
// long list is cut.
static std::string
node_names(const cluster_s &clusters)
{
	std::vector<const char *> names;
	std::string out;

	for (const zel_cluster *cl : clusters)
		for (const zel_node *nd : cl->nodes)
			names.push_back(nd->name);
	std::sort(names.begin(), names.end(),
	    [](const char *a, const char *b) { return strcmp(a, b) < 0; });
	for (size_t i = 0; i < names.size() && i < 20; i++)
		out.append(i == 0 ? "" : ", ").append(names[i]);
	if (names.size() > 20)
		out += ", ...";
	return (out.empty() ? "none" : out);
}

// Maps that load but can never send, or send twice to one place: said,
// not refused.
static std::vector<std::string>
map_warnings(const struct zel_opts *opts)
{
	std::unordered_map<std::string, const char *> at;
	std::vector<std::string> w;
	unsigned peers = 0;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	auto look = [&](const zel_node *nd) {
		std::string a = std::string(nd->addr) + ":" + nd->port;
		auto [it, fresh] = at.emplace(a, nd->name);

		if (!fresh)
			w.push_back(std::string("Warning: nodes ") + it->second +
			    " and " + nd->name + " have the same address " + a);
		if (strspn(nd->port, "0") == strlen(nd->port) && nd->port[0] != '\0')
			w.push_back(std::string("Warning: node ") + nd->name +
			    " has port 0");
	};
	look(opts->self);
	for (const zel_cluster *cl : opts->clusters)
		for (const zel_node *nd : cl->nodes) {
			look(nd);
			peers++;
		}
	if (peers == 0)
		w.push_back("Warning: the node file names no node besides this "
		    "one: nothing will be sent");
	return (w);
}

#ifndef ZEL_NO_MAIN
// Only said here: a start with -t off waits for a live log that is not
// there yet, a bounded -t fails with its own message.
static unsigned
check_log_source(const struct QUT *q)
{
	unsigned n = 0;

	if (q->r_arg != nullptr) {
		if (strcmp(q->r_arg, "-") != 0)
			path_problem(&n, "log file (-r)", q->r_arg,
			    file_cause(q->r_arg, false));
		return (n);
	}
	std::string path = QUT_LivePath(q), d = dir_of(path.c_str());
	std::string cause = dir_cause(d, F_OK);
	if (!cause.empty() && q->t_arg < 0)
		fprintf(stderr, "Warning: live log directory %s is not there yet "
		    "(-t off waits for it)\n", d.c_str());
	else if (!cause.empty())
		path_problem(&n, "live log directory", d, cause);
	else if (access(path.c_str(), F_OK) != 0)
		fprintf(stderr, "Warning: live log %s is not there yet\n",
		    path.c_str());
	else if (!(cause = file_cause(path.c_str(), false)).empty())
		// Opened as the agent will: the unit checks as the service user.
		path_problem(&n, "live log", path, cause);
	return (n);
}
#endif

// At a start and after a reload. A map without peers is also how a first
// node starts: only said at the info level; the other warnings always.
static void
say_map_warnings(struct zel *zel)
{
	for (const std::string &w : map_warnings(zel->opts)) {
		if (w.find("no node besides") != std::string::npos)
			qslog_info(zel->log, "%s\n", w.c_str());
		else
			qslog_err(zel->log, "%s\n", w.c_str());
	}
}

// "node NAME in cluster CL; N clusters, M peers"
static std::string
map_summary(const struct zel_opts *opts)
{
	unsigned clusters = 0, peers = 0;

	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	for (const zel_cluster *cl : opts->clusters) {
		clusters++;
		peers += cl->nodes.count();
	}
	return (std::string("node ") + opts->self->name + " in cluster " +
	    opts->self->cluster + "; " + std::to_string(clusters) +
	    " clusters, " + std::to_string(peers) + " peers");
}

/* Command line ******************************************************/

#ifndef ZEL_NO_MAIN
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
	if (p == "prom_file") {
		if (*value == '\0') {
			fprintf(stderr, "Error in parsing prom_file parameter: "
			    "Expected a file name.\n");
			exit(1);
		}
		QUT_SetString(&opts->prom_file, value);
		return;
	}
	if (p == "position_file") {
		if (*value == '\0') {
			fprintf(stderr, "Error in parsing position_file parameter: "
			    "Expected a file name.\n");
			exit(1);
		}
		QUT_SetString(&opts->position_file, value);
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

		if (*value == '\0') {
			fprintf(stderr, "Error in parsing token_file parameter: "
			    "Expected a file name.\n");
			exit(1);
		}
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

// -K: check, print, exit.
static bool check_only;

static void
parse_args(struct zel_opts *opts, int argc, char **argv)
{
	char *name = nullptr;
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
			if (!zel_conf(optarg, &opts->clusters))
				exit(1);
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
		    node_names(opts->clusters).c_str());
		exit(1);
	}
	if (optind < argc)
		usage(1);
	free(name);
}

// -K: what a start would find wrong, all said at once, nothing started.
[[noreturn]] static void
check_config(const struct zel_opts *opts)
{
	std::vector<std::string> warnings;
	unsigned n = check_paths(opts, &warnings) + check_log_source(qut);

	for (const std::string &w : map_warnings(opts))
		fprintf(stderr, "%s\n", w.c_str());
	for (const std::string &w : warnings)
		fprintf(stderr, "%s\n", w.c_str());
	if (n != 0) {
		fprintf(stderr, "zel-agent: %u problem%s found\n", n,
		    n == 1 ? "" : "s");
		exit(1);
	}
	printf("zel-agent: %s: configuration OK: %s\n", opts->node_file,
	    map_summary(opts).c_str());
	exit(0);
}
#endif

/* Reload ************************************************************/


int
zel_conf_cb(void *v)
{
	struct zel_opts *opts;
	cluster_s tmp;
	zel_node *self;

	QAS_assert(v == qut);
	CHECK_OBJ_NOTNULL(ZEL, ZEL_MAGIC);
	opts = ZEL->opts;
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(opts->node_file);

	tmp.init();
	if (!zel_conf(opts->node_file, &tmp))
		goto failed;

	CHECK_OBJ_NOTNULL(opts->self, ZEL_NODE_MAGIC);
	AN(opts->self->name);
	self = take_node(&tmp, opts->self->name);
	if (self == nullptr) {
		// Two lines, two syslog records.
		qslog_err(ZEL->log,
		    "zel-agent: Could not find \"%s\" in config file\n",
		    opts->self->name);
		qslog_err(ZEL->log, "in %s, whose nodes are: %s\n",
		    opts->node_file, node_names(tmp).c_str());
		goto failed;
	}
	// The first HTTPS peer is the first to read -c and -C: checked as a
	// start would check them. Only this thread changes the map.
	if (ca_needed(opts, &tmp) && !ca_needed(opts, &opts->clusters)) {
		std::vector<std::string> problems = ca_problems(opts);

		for (const std::string &p : problems)
			qslog_err(ZEL->log, "Error: %s\n", p.c_str());
		if (!problems.empty()) {
			zel_free_node(self);
			goto failed;
		}
	}

	PTOK(pthread_mutex_lock(&ZEL->mtx));
	// Queues and counters go to the nodes of the same name.
	zel_req_reload(ZEL, &opts->clusters, &tmp);
	zel_free_cluster_list(&opts->clusters);
	AN(opts->clusters.empty());
	// Counted in the order the load left them, before the move puts the
	// clusters back in the file's order: the round robin starts where it
	// always did on a reload.
	count_peers(opts, &tmp);
	for (zel_cluster *cl : tmp) {
		tmp.remove(cl);
		opts->clusters.insert_head(cl);
	}
	AN(tmp.empty());
	zel_free_node(opts->self);
	opts->self = self;
	PTOK(pthread_mutex_unlock(&ZEL->mtx));

	zel_conf_stats(ZEL, 0);
	zel_htc_reload(ZEL);
	qslog_debug(ZEL->log, "zel-agent: New configuration loaded\n");
	qslog_info(ZEL->log, "zel-agent: Reloaded %s: %s\n", opts->node_file,
	    map_summary(opts).c_str());
	say_map_warnings(ZEL);
	return (0);

  failed:
	zel_free_cluster_list(&tmp);
	zel_conf_stats(ZEL, 1);
	// The authorities are read again at every hang-up, as the node file.
	zel_htc_reload(ZEL);
	// The cause is already said at the error level.
	qslog_info(ZEL->log, "zel-agent: Reload of %s refused; the running map "
	    "stays\n", opts->node_file);
	return (0);
}

/* Life cycle ********************************************************/

void
zel_init(struct zel *zel, struct zel_opts *opts)
{
	CHECK_OBJ_NOTNULL(opts, ZEL_OPTS_MAGIC);
	AN(zel);
	// Value-initialised: every field zero, the atomic included.
	new (zel) struct zel();
	zel->magic = ZEL_MAGIC;
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	zel->opts = opts;
	PTOK(pthread_mutex_init(&zel->mtx, nullptr));
	PTOK(pthread_cond_init(&zel->cond, nullptr));
	zel->log = qslog_init(nullptr,
	    opts->is_foreground == 1 ? QSLOG_FOREGROUND : QSLOG_SYSLOG,
	    (int)opts->verbose);
	AN(zel->log);
}

void
zel_free(struct zel *zel)
{
	CHECK_OBJ_NOTNULL(zel, ZEL_MAGIC);
	qslog_free(&zel->log);
}

#ifndef ZEL_NO_MAIN
static void
qut_sighandler(int sig)
{
	struct QUT *q = qut;

	if (q == nullptr)
		return;
	CHECK_OBJ(q, QUT_MAGIC);
	QUT_Signaled(q, sig);
}

// The toolkit's lines at their priority: the journal files a live log that
// cannot be read as the fault it is.
static void
say_toolkit(struct QUT *q, bool fault, const char *msg)
{
	if (fault)
		qslog_err(ZEL->log, "%s: %s\n", q->progname, msg);
	else
		qslog_notice(ZEL->log, "%s: %s\n", q->progname, msg);
}

// The start summary and the warnings of the map and of the paths.
static void
say_start(struct zel *zel, const std::vector<std::string> &warnings)
{
	const struct zel_opts *opts = zel->opts;

	qslog_info(zel->log, "zel-agent: %s (rev %s), %s; log %s\n",
	    ZEL_VERSION, ZEL_REVISION, map_summary(opts).c_str(),
	    qut->r_arg != nullptr ? qut->r_arg : QUT_LivePath(qut).c_str());
	say_map_warnings(zel);
	for (const std::string &w : warnings)
		qslog_err(zel->log, "%s\n", w.c_str());
}

// Both live until the process ends, and so does what they hold.
static struct zel zel_state;
static struct zel_opts zel_settings;

int
main(int argc, char **argv)
{
	struct zel_opts *opts = &zel_settings;
	sigset_t toolkit_signals, oldmask;

	// Before anything holds the token: no core dump writes it to disk, users
	// other than root cannot ptrace the agent, and its /proc/PID files
	// (environ, mem) belong to root.
	if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
		char ebuf[256];

		fprintf(stderr, "Warning: Could not make the process "
		    "non-dumpable (%s)\n", strerror_r(errno, ebuf, sizeof ebuf));
	}
	new (opts) zel_opts();
	opts->magic = ZEL_OPTS_MAGIC;
	QUT_Signal(qut_sighandler);
	qut = QUT_Init(argv[0], argc, argv, &qopt_spec);
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	parse_args(opts, argc, argv);
	if (check_only)
		check_config(opts);
	// Found now, these would fail at every status write or request. What
	// ends the start is said here, before -D forks; the rest by the daemon.
	std::vector<std::string> warnings;
	if (check_paths(opts, &warnings) != 0)
		exit(1);

	ZEL = &zel_state;
	qut->dispatch_f = zel_qsl_cb;
	qut->sighup_f = zel_conf_cb;
	qut->dispatch_priv = &zel_state;
	qut->g_arg = QSL_g_request;
	qut->tick_f = zel_pos_tick;
	if (opts->position_file != nullptr) {
		qut->start_f = zel_pos_start;
		qut->start_priv = &zel_state;
	}
	zel_init(&zel_state, opts);
	qut->say_f = say_toolkit;
	QUT_Setup(qut);
	// With -D this is the daemon: syslog filters on the PID of -P see it.
	say_start(&zel_state, warnings);
	// The threads inherit a mask without the toolkit's signals, so that the
	// handler only ever runs on this thread, the one that releases `qut`.
	sigemptyset(&toolkit_signals);
	sigaddset(&toolkit_signals, SIGHUP);
	sigaddset(&toolkit_signals, SIGINT);
	sigaddset(&toolkit_signals, SIGTERM);
	PTOK(pthread_sigmask(SIG_BLOCK, &toolkit_signals, &oldmask));
	(void)zel_htc_init(&zel_state);
	if (opts->stat_file != nullptr || opts->prom_file != nullptr)
		zel_stat_init(&zel_state);
	PTOK(pthread_sigmask(SIG_SETMASK, &oldmask, nullptr));
	qslog_notice(zel_state.log, "zel-agent: Started %u worker threads.\n",
	    opts->nthreads);
	// A log that could not be read to its end is a failure, not a stop.
	const int main_rc = QUT_Main(qut);

	// Before the stop cuts what is queued: that is read again next time.
	zel_pos_final(&zel_state, qut);
	QUT_Fini(&qut);
	qslog_notice(zel_state.log, "Exiting.\n");
	PTOK(pthread_mutex_lock(&zel_state.mtx));
	zel_state.do_exit = 1;
	PTOK(pthread_cond_broadcast(&zel_state.cond));
	PTOK(pthread_mutex_unlock(&zel_state.mtx));
	(void)zel_htc_wait(&zel_state);
	if (opts->stat_file != nullptr || opts->prom_file != nullptr) {
		zel_stat_wait(&zel_state);
		// What the stop did (exchanges finished or dropped in its
		// grace) is in the last report.
		zel_stat_report(&zel_state, (long long)QTIM_real());
	}
	zel_free(&zel_state);
	return (main_rc != 0 ? 1 : 0);
}
#endif
