// The node map: the node file loaded into records, the own-node search
// and the release of nodes and clusters.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "zel_map.h"
#include "zel_text.h"

#define GLOBAL_CLUSTER	"global.cluster"

// Whatever the path names, a load ends in bounded time and memory.
#define LINE_MAX_BYTES	(64U << 10)	// line feed not counted
#define FILE_MAX_BYTES	(8U << 20)

// The names taken so far in one load, looked up for every line (a walk of
// the lists made a load quadratic); the views point into the records.
struct load_names {
	std::unordered_set<std::string_view> clusters;
	std::unordered_set<std::string_view> nodes;
};

static char *
dup_sv(std::string_view s)
{
	char *p = static_cast<char *>(malloc(s.size() + 1));

	AN(p);
	memcpy(p, s.data(), s.size());
	p[s.size()] = '\0';
	return (p);
}

zel_cluster *
zel_cluster_new(const char *name)
{
	zel_cluster *cl;

	AN(name);
	cl = static_cast<zel_cluster *>(calloc(1, sizeof *cl));
	AN(cl);
	cl->magic = ZEL_CLUSTER_MAGIC;
	cl->name = strdup(name);
	AN(cl->name);
	cl->nodes.init();
	return (cl);
}

zel_node *
zel_node_new(const char *name, zel_cluster *cl, uint32_t https, char *addr,
    char *port)
{
	zel_node *nd;

	AN(name);
	CHECK_OBJ_NOTNULL(cl, ZEL_CLUSTER_MAGIC);
	AN(addr);
	AN(port);

	nd = static_cast<zel_node *>(calloc(1, sizeof *nd));
	AN(nd);
	nd->magic = ZEL_NODE_MAGIC;
	nd->name = strdup(name);
	AN(nd->name);
	nd->https = https;
	nd->addr = addr;
	nd->port = port;
	nd->refcnt = 1;
	nd->cluster = strdup(cl->name);
	AN(nd->cluster);
	cl->nodes.insert_head(nd);
	return (nd);
}

// The load under way: its file, named with each error, the errors so far
// and the text they go to. Loads run one at a time, on the main thread.
#define ERRORS_SHOWN	10
static struct {
	const char *file;
	unsigned errors;
	std::string *err;
} loading;

// A line's text as shown in a message: without its line feed, and with
// what a terminal or a log would hide or act on (a CR, other control
// bytes, bytes past ASCII) written as an escape.
static std::string
shown(std::string_view arg)
{
	static const char hex[] = "0123456789abcdef";
	std::string out;

	if (!arg.empty() && arg.back() == '\n')
		arg.remove_suffix(1);
	for (unsigned char c : arg) {
		if (c == '\r')
			out += "\\r";
		else if ((c < 0x20 && c != '\t') || c >= 0x7f)
			out.append("\\x").append(1, hex[c >> 4]).append(1, hex[c & 15]);
		else
			out += (char)c;
	}
	return (out);
}

// The message line, then where, as a compiler says it; past ERRORS_SHOWN
// errors only their number is said, at the end of the load.
static void
perr(unsigned long l, std::string_view msg, std::string_view arg = {},
    bool show = false)
{
	std::string m(msg);

	if (++loading.errors > ERRORS_SHOWN)
		return;
	if (show)
		m.append(" (").append(shown(arg)).append(")");
	loading.err->append("parse error: l").append(std::to_string(l))
	    .append(": ").append(m).append("\n");
	loading.err->append("in ").append(loading.file).append(":")
	    .append(std::to_string(l)).append("\n");
}

// Letters, digits, '-', '.' and '_'; the empty name passes. Said on line l
// when it does not.
static int
check_name(unsigned long l, std::string_view name)
{
	for (unsigned char c : name) {
		if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
		    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
			continue;
		perr(l, "names only contain alphanumeric characters, "
		    "dots,dashes and underscores", name, true);
		return (0);
	}
	return (1);
}

// Returns the length of a bracketed IPv6 host at the start of s, or 0.
static size_t
ipv6_host(std::string_view s)
{
	unsigned colons = 0, digits = 0, run = 0;
	bool dbl = false;

	for (size_t i = 1; i < s.size(); i++) {
		char c = s[i];

		if (c == ':') {
			if (++colons > 7)
				return (0);
			digits = 0;
			if (++run == 2) {
				if (dbl)
					return (0);
				dbl = true;
			}
		} else if (zel_is_hex(c)) {
			if (++digits > 4)
				return (0);
			run = 0;
		} else if (c == ']') {
			if ((digits > 0 || run >= 2) && (colons == 7 || dbl))
				return (i + 1);
			return (0);
		} else
			return (0);
	}
	return (0);
}

// Returns the length of a dotted IPv4 host at the start of s, or 0.
static size_t
ipv4_host(std::string_view s)
{
	unsigned dots = 0, value = 0, run = 0;
	size_t i;

	for (i = 0; i < s.size(); i++) {
		char c = s[i];

		if (c == '.') {
			if (++dots > 3)
				return (0);
			if (++run > 1)
				return (0);
			value = 0;
		} else if (c >= '0' && c <= '9') {
			value = value * 10 + (c - '0');
			if (value > 255)
				return (0);
			run = 0;
		} else
			break;
	}
	if (dots < 3)
		return (0);
	return (i);
}

// libcurl reads a group with a leading zero as octal and an empty group as
// a name to look up: only what inet_pton takes means what it says.
static bool
numeric_as_written(std::string_view host)
{
	unsigned char buf[sizeof(struct in6_addr)];
	std::string h;

	if (host.front() == '[')
		return inet_pton(AF_INET6, std::string(host.substr(1,
		    host.size() - 2)).c_str(), buf) == 1;
	h = host;
	return inet_pton(AF_INET, h.c_str(), buf) == 1;
}

// The address rule; on success sets https, addr and port of nd.
static int
check_addr(std::string_view a, zel_node *nd)
{
	std::string_view host, port;
	uint32_t https = 0;
	size_t hl;
	unsigned value = 0;

	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	if (auto rest = zel_after_prefix(a, "https://")) {
		https = 1;
		a = *rest;
	} else if (auto rest = zel_after_prefix(a, "http://")) {
		a = *rest;
	}
	if (a.empty())
		return (0);

	hl = a[0] == '[' ? ipv6_host(a) : ipv4_host(a);
	if (hl == 0)
		return (0);
	host = a.substr(0, hl);
	if (!numeric_as_written(host))
		return (0);
	a.remove_prefix(hl);

	if (a.empty())
		port = https ? "443" : "80";
	else if (a[0] == ':') {
		port = a.substr(1);
		for (char c : port) {
			if (c < '0' || c > '9')
				return (0);
			value = value * 10 + (c - '0');
			if (value > 65535)
				return (0);
		}
	} else
		return (0);

	nd->https = https;
	nd->addr = dup_sv(host);
	nd->port = dup_sv(port);
	return (1);
}

// The line starts at its '['.
static int
parse_section(std::string_view line, unsigned long l, cluster_s *clusters,
    load_names *names)
{
	zel_cluster *cl;
	std::string_view name, rest;
	size_t b, i, e = std::string_view::npos;

	b = line.find_first_not_of(zel_blanks, 1);
	if (b == std::string_view::npos) {
		perr(l, "no cluster name after [ sign");
		return (0);
	}
	for (i = b + 1; i < line.size(); i++) {
		if (zel_is_blank(line[i])) {
			if (e == std::string_view::npos)
				e = i;
		} else if (line[i] == ']') {
			if (e == std::string_view::npos)
				e = i;
			break;
		}
	}
	if (e == std::string_view::npos)
		e = i;
	name = line.substr(b, e - b);
	if (i < line.size()) {
		rest = line.substr(i + 1);
		if (rest.find_first_not_of(zel_blanks) != std::string_view::npos) {
			perr(l, "tokens after ] sign");
			return (0);
		}
	}
	if (!check_name(l, name))
		return (0);
	if (names->clusters.contains(name)) {
		perr(l, "cluster with same name already exists");
		return (0);
	}
	if (names->clusters.contains(GLOBAL_CLUSTER)) {
		perr(l, "cluster defined, but top-level nodes already exist");
		return (0);
	}
	cl = zel_cluster_new(std::string(name).c_str());
	clusters->insert_head(cl);
	names->clusters.insert(cl->name);
	return (1);
}

// The next run of characters not in sep, as strtok finds it; *pos moves past
// the separator that ends it.
static std::string_view
token(std::string_view s, size_t *pos, std::string_view sep)
{
	size_t b, e;

	b = s.find_first_not_of(sep, *pos);
	if (b == std::string_view::npos) {
		*pos = s.size();
		return {};
	}
	e = s.find_first_of(sep, b);
	if (e == std::string_view::npos) {
		*pos = s.size();
		return (s.substr(b));
	}
	*pos = e + 1;
	return (s.substr(b, e - b));
}

static int
parse_line(std::string_view line, unsigned long l, cluster_s *clusters,
    load_names *names)
{
	std::string_view f1, f2, name, addr, more;
	size_t pos = 0, p1 = 0, p2 = 0, b;
	zel_node scratch{};
	zel_cluster *cl;
	zel_node *nd;

	b = line.find_first_not_of(zel_blanks);
	if (b == std::string_view::npos)
		return (1);
	line.remove_prefix(b);
	if (line[0] == '#')
		return (1);
	if (line[0] == '[')
		return (parse_section(line, l, clusters, names));

	f1 = token(line, &pos, "=");
	if (!f1.empty())
		f2 = token(line, &pos, "=");
	if (f1.empty() || f2.empty()) {
		// Shown up to the '=' that ends the first field, if any.
		size_t e = f1.empty() ? line.size() : (size_t)(f1.end() - line.begin());
		perr(l, "Line format is not \"name = addr\"", line.substr(0, e),
		    true);
		return (0);
	}

	name = token(f1, &p1, " \t");
	if (name.empty()) {
		perr(l, "no name before = sign");
		return (0);
	}
	if (!token(f1, &p1, " \t").empty()) {
		perr(l, "too many tokens before = sign");
		return (0);
	}
	if (!check_name(l, name))
		return (0);

	addr = token(f2, &p2, " \t\n");
	if (addr.empty()) {
		perr(l, "no address after = sign");
		return (0);
	}
	more = token(f2, &p2, " \t\n");
	if (!more.empty()) {
		perr(l, "too many tokens after = sign", addr, true);
		return (0);
	}
	if (names->nodes.contains(name)) {
		perr(l, "name already defined", name, true);
		return (0);
	}
	scratch.magic = ZEL_NODE_MAGIC;
	if (!check_addr(addr, &scratch)) {
		perr(l, "Could not parse address", addr, true);
		return (0);
	}

	if (clusters->empty()) {
		clusters->insert_head(zel_cluster_new(GLOBAL_CLUSTER));
		names->clusters.insert(clusters->first->name);
	}
	cl = clusters->first;
	nd = zel_node_new(std::string(name).c_str(), cl, scratch.https,
	    scratch.addr, scratch.port);
	names->nodes.insert(nd->name);
	return (1);
}

static void
read_problem(std::string *err, const char *filename, const char *why)
{
	err->append("Problem reading ").append(filename).append(" (")
	    .append(why).append(")\n");
}

// Hands every whole line of buf[0..*have) to parse_line and moves what is
// left to the start of buf; at the end of the file that rest is the last
// line. A refused line is counted and the rest read on, so that every
// error is said at once; 0 when a line is too long.
static int
feed_lines(const char *filename, char *buf, size_t *have, bool eof,
    unsigned long *l, cluster_s *clusters, load_names *names)
{
	std::string_view line;
	size_t start = 0, len;
	const char *nl;
	char why[64];

	while (start < *have) {
		nl = static_cast<const char *>(memchr(buf + start, '\n',
		    *have - start));
		len = nl != nullptr ? nl - (buf + start) : *have - start;
		if (len > LINE_MAX_BYTES) {
			snprintf(why, sizeof why, "line %lu longer than %u bytes",
			    *l + 1, LINE_MAX_BYTES);
			read_problem(loading.err, filename, why);
			return (0);
		}
		if (nl == nullptr && !eof)
			break;
		(*l)++;
		line = std::string_view(buf + start, len + (nl != nullptr));
		start += line.size();
		// A NUL byte ends the line's text.
		line = line.substr(0, line.find('\0'));
		unsigned said = loading.errors;
		// Every refusal says why; one that did not still fails the load.
		if (!parse_line(line, *l, clusters, names) && loading.errors == said)
			loading.errors++;
	}
	memmove(buf, buf + start, *have - start);
	*have -= start;
	return (1);
}

int
zel_map_load(const char *filename, cluster_s *clusters, std::string *err)
{
	// One whole line and one read of the same size at least.
	static constexpr size_t bufsz = 2 * LINE_MAX_BYTES + 1;
	load_names names;
	struct stat st;
	size_t have = 0, total = 0;
	unsigned long l = 0;
	ssize_t r;
	int fd, flags, result;
	char *buf, ebuf[256], why[64];

	AN(filename);
	AN(clusters);
	AN(err);

	for (zel_cluster *cl : *clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		names.clusters.insert(cl->name);
		for (zel_node *nd : cl->nodes) {
			CHECK_OBJ(nd, ZEL_NODE_MAGIC);
			names.nodes.insert(nd->name);
		}
	}

	// Not blocking in the open: a FIFO without a writer would hold the
	// main loop for good.
	fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0) {
		err->append("Could not open ").append(filename).append(" (")
		    .append(strerror_r(errno, ebuf, sizeof ebuf)).append(")\n");
		return (0);
	}
	if (fstat(fd, &st) != 0) {
		read_problem(err, filename, strerror_r(errno, ebuf, sizeof ebuf));
		(void)close(fd);
		return (0);
	}
	if (!S_ISREG(st.st_mode)) {
		read_problem(err, filename, S_ISDIR(st.st_mode) ?
		    strerror_r(EISDIR, ebuf, sizeof ebuf) : "not a regular file");
		(void)close(fd);
		return (0);
	}
	snprintf(why, sizeof why, "larger than %u bytes", FILE_MAX_BYTES);
	if (st.st_size > (off_t)FILE_MAX_BYTES) {
		read_problem(err, filename, why);
		(void)close(fd);
		return (0);
	}
	// A regular file on a network file system may wait, as it always did.
	flags = fcntl(fd, F_GETFL);
	QAS_assert(flags >= 0);
	AZ(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));

	buf = static_cast<char *>(malloc(bufsz));
	AN(buf);
	loading.file = filename;
	loading.errors = 0;
	loading.err = err;
	while (true) {
		// One byte past the cap tells a file that grew while read.
		r = read(fd, buf + have, std::min(bufsz - have,
		    FILE_MAX_BYTES + 1 - total));
		if (r < 0) {
			if (errno == EINTR)
				continue;
			read_problem(err, filename, strerror_r(errno, ebuf,
			    sizeof ebuf));
			result = 0;
			break;
		}
		have += r;
		total += r;
		if (total > FILE_MAX_BYTES) {
			read_problem(err, filename, why);
			result = 0;
			break;
		}
		if (!feed_lines(filename, buf, &have, r == 0, &l, clusters,
		    &names)) {
			result = 0;
			break;
		}
		if (r == 0) {
			result = loading.errors == 0;
			break;
		}
	}
	if (loading.errors > ERRORS_SHOWN)
		err->append("and ").append(std::to_string(loading.errors -
		    ERRORS_SHOWN)).append(" more errors in ").append(filename)
		    .append("\n");
	loading.file = nullptr;
	loading.err = nullptr;
	(void)close(fd);
	free(buf);
	return (result);
}

/* Own node and release *********************************************/

zel_node *
zel_map_take(cluster_s *clusters, const char *name)
{
	AN(clusters);
	AN(name);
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

void
zel_free_node(zel_node *nd)
{
	CHECK_OBJ_NOTNULL(nd, ZEL_NODE_MAGIC);
	QAS_assert(nd->refcnt > 0);
	if (--nd->refcnt > 0)
		return;
	// What it held of the engine goes first; it may hold other nodes.
	if (nd->peer != nullptr) {
		AN(nd->peer_free);
		nd->peer_free(nd);
		AZ(nd->peer);
	}
	free(nd->cluster);
	free(nd->name);
	free(nd->addr);
	free(nd->port);
	nd->magic = 0;
	free(nd);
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
