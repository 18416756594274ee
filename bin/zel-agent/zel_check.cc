// What a start would find wrong, found before anything starts: the paths
// of the options, the CA files, the live log, the map's warnings; and -K,
// which says them all and exits.
#include "zel_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "zel.h"
#include "zel_pos.h"
#include "zel_text.h"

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
bool
zel_ca_needed(const struct zel_opts *opts, const cluster_s *clusters)
{
	return (!opts->insecure && map_has_https(clusters));
}

// Why -c or -C could not serve, each as "CA file (-c) PATH: cause".
std::vector<std::string>
zel_ca_problems(const struct zel_opts *opts)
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
unsigned
zel_check_paths(const struct zel_opts *opts, std::vector<std::string> *warnings)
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
	bool needed = zel_ca_needed(opts, &opts->clusters);
	for (const std::string &p : zel_ca_problems(opts)) {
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



// "a, b, c", sorted, for a message that says a name is not among them; a
// long list is cut.
std::string
zel_node_names(const cluster_s &clusters)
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
std::vector<std::string>
zel_map_warnings(const struct zel_opts *opts)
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

// At a start and after a reload. A map without peers is also how a first
// node starts: only said at the info level; the other warnings always.
void
zel_say_map_warnings(struct zel *zel)
{
	for (const std::string &w : zel_map_warnings(zel->opts)) {
		if (w.find("no node besides") != std::string::npos)
			qslog_info(zel->log, "%s\n", w.c_str());
		else
			qslog_err(zel->log, "%s\n", w.c_str());
	}
}

// "node NAME in cluster CL; N clusters, M peers"
std::string
zel_map_summary(const struct zel_opts *opts)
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


// -K: what a start would find wrong, all said at once, nothing started.
[[noreturn]] void
zel_check_config(const struct zel_opts *opts)
{
	std::vector<std::string> warnings;
	unsigned n = zel_check_paths(opts, &warnings) + check_log_source(qut);

	for (const std::string &w : zel_map_warnings(opts))
		fprintf(stderr, "%s\n", w.c_str());
	for (const std::string &w : warnings)
		fprintf(stderr, "%s\n", w.c_str());
	if (n != 0) {
		fprintf(stderr, "zel-agent: %u problem%s found\n", n,
		    n == 1 ? "" : "s");
		exit(1);
	}
	printf("zel-agent: %s: configuration OK: %s\n", opts->node_file,
	    zel_map_summary(opts).c_str());
	exit(0);
}
