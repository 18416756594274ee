// zel-nginx-conf: writes, from the agent's node file, the nginx configuration
// with which a cache node receives replication requests (the replication
// server on the node's own address, the peer server its peers fetch from)
// and the lines its client locations need.
//
// The node file is read by the agent's own loader, so that both read it
// alike; the token by the agent's token file reader.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zel_map.h"
#include "zel_cli.h"
#include "zel_text.h"
#include "zel_token.h"

namespace {

const char prog[] = "zel-nginx-conf";
const char repl_name[] = "zel-replication.conf";
const char client_name[] = "zel-client.conf";
const char default_ca[] = "/etc/ssl/certs/ca-certificates.crt";
// The key the agent's log source files objects under. $uri, not
// $request_uri: in an SSI include $request_uri is still the page's, and
// the fragment would be stored over the page. No $scheme: the origin is
// asked the same whatever the client's scheme, and a replication reaches
// a peer over the peer's scheme, not the client's.
const char cache_key[] = "\"$host$uri$is_args$args\"";
// The longest request target a node caches and its agent sends; the
// buffers below hold it with a host name of 255 bytes and the answer's
// header (nginx stores nothing whose key and header do not fit
// proxy_buffer_size).
const unsigned url_max = 8192;
const char buffer_size[] = "16k";
// Idle connections kept to each peer: the agent of a node has at most
// nthreads replications in flight over all its peers (its default), and
// each is one fetch back from the receiving node.
const unsigned keepalive_default = 64;
const unsigned keepalive_max = 4096;

// The headers of the replication protocol; none goes further than the
// replication server, and none from an ordinary client is trusted.
const char *const zel_headers[] = {
	"zel-version", "zel-origin", "zel-done", "zel-token", "zel-xid",
	"zel-method",
};

struct gen_opts {
	const char *node_file = nullptr;
	const char *name = nullptr;	// -m, else the host name
	std::string token;
	const char *zone = nullptr;
	const char *origin = nullptr;	// proxy_pass target of the peer server
	unsigned peer_port = 0;
	const char *cert = nullptr;
	const char *key = nullptr;
	const char *ca = nullptr;
	const char *out_dir = nullptr;
	std::string cache_dir;		// -C, without its levels
	std::string cache_levels;	// "1:2"
	const char *zel_log = nullptr;	// -l
	unsigned keepalive = keepalive_default;	// -K
};

// Another node; its upstream is zel_peer_<index>.
struct peer {
	const zel_node *nd;
	unsigned index;
};

// The one place an option is written: the getopt string, the usage line
// and the usage rows come from it.
const struct qopt_list qopts[] = {
	{"N:", "-N FILE", "nodes.conf path (the agent's)"},
	{"o:", "-o DIRECTORY", "where to write zel-replication.conf and zel-client.conf"},
	{"z:", "-z ZONE", "proxy_cache zone of the node's cache"},
	{"u:", "-u URL", "origin the peer server fetches a miss from"},
	{"P:", "-P PORT", "peer server port, the same on every node"},
	{"m:", "[-m NAME]", "node's name override"},
	{"t:", "[-t FILE]", "Token file (the agent's token_file)"},
	{"T:", "[-T TOKEN]", "Security token"},
	{"c:", "[-c FILE]", "TLS certificate of an https node"},
	{"k:", "[-k FILE]", "TLS key of an https node"},
	{"a:", "[-a FILE]", "CA bundle for https peers"},
	{"C:", "[-C DIR[:LEVELS]]", "proxy_cache_path of the zone and its levels"},
	{"l:", "[-l FILE]", "the access log zel-nginx-log reads (its -f)"},
	{"K:", "[-K CONNECTIONS]", "idle connections kept to each peer (64)"},
	{"h", "[-h]", "Usage help"},
	{"V", "[-V]", "Version"},
};
const struct qopt_spec qspec = {qopts, sizeof qopts / sizeof qopts[0]};

[[noreturn]] void
usage(int status)
{
	fprintf(stderr, "Usage: %s%s [options]\n", prog,
	    zel_required_synopsis(&qspec).c_str());
	QUT_PrintOptions(&qspec);
	fprintf(stderr, "\nOne of -t and -T is required.\n"
	    "For more information, see zel-nginx-conf(1).\n\n");
	zel_version_exit(prog, status);
}

[[noreturn]] void
fail(const std::string &msg)
{
	fprintf(stderr, "Error: %s\n", msg.c_str());
	exit(1);
}

bool
name_char(char c)
{
	return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
	    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
}

// A decimal number of up to five digits, 1 to max; 0 otherwise.
unsigned
count_value(std::string_view s, unsigned max)
{
	unsigned v = 0;

	if (s.empty() || s.size() > 5)
		return (0);
	for (char c : s) {
		if (c < '0' || c > '9')
			return (0);
		v = v * 10 + (c - '0');
	}
	return (v <= max ? v : 0);
}

// A decimal port, 1 to 65535; 0 otherwise.
unsigned
port_value(std::string_view s)
{
	return (count_value(s, 65535));
}

// scheme://host[:port] and nothing else: it is written as it is into a
// proxy_pass line, and a path there would rewrite every URL.
bool
origin_ok(std::string_view u)
{
	size_t e;

	if (auto rest = zel_after_prefix(u, "http://"))
		u = *rest;
	else if (auto rest = zel_after_prefix(u, "https://"))
		u = *rest;
	else
		return (false);
	if (!u.empty() && u[0] == '[') {
		e = u.find(']');
		if (e == std::string_view::npos || e == 1 ||
		    u.substr(1, e - 1).find_first_not_of(
		    "0123456789abcdefABCDEF:.") != std::string_view::npos)
			return (false);
		e++;
	} else {
		for (e = 0; e < u.size() && name_char(u[e]); e++)
			continue;
		if (e == 0)
			return (false);
	}
	u.remove_prefix(e);
	if (u.empty())
		return (true);
	return (u[0] == ':' && port_value(u.substr(1)) != 0);
}

// A path goes into double quotes; nginx would read a '$' there as a
// variable and has no escape for it.
bool
path_ok(std::string_view p)
{
	if (p.empty())
		return (false);
	for (unsigned char c : p)
		if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$')
			return (false);
	return (true);
}

// nginx's double-quoted string: only '"' and '\' need a backslash.
std::string
quoted(std::string_view s)
{
	std::string q = "\"";

	for (char c : s) {
		if (c == '"' || c == '\\')
			q += '\\';
		q += c;
	}
	return (q + "\"");
}

// A case-sensitive map key that matches s and nothing else. String keys of
// a map are compared without case, which would make a token of letters
// far weaker; a backslash before any other byte than a letter or a digit
// makes it literal for PCRE.
std::string
exact_key(std::string_view s)
{
	std::string re = "~^";

	for (char c : s) {
		if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
		    (c >= '0' && c <= '9')))
			re += '\\';
		re += c;
	}
	return (quoted(re + "$"));
}

// A path in a comment line of the output: a line feed would end it.
std::string
comment_text(std::string_view s)
{
	std::string c(s);

	for (char &ch : c)
		if ((unsigned char)ch < 0x20 || ch == 0x7f)
			ch = '?';
	return (c);
}

// What the agent of that node sends as zel-origin.
std::string
origin_of(const zel_node *nd)
{
	return (std::string("http") + (nd->https ? "s" : "") + "://" + nd->addr +
	    ":" + nd->port + " " + nd->name + " " + nd->cluster);
}

// Every zel header but `keep` is cleared on the way to the upstream.
void
strip_zel_headers(std::string &o, const char *indent,
    const char *keep = nullptr)
{
	for (const char *h : zel_headers)
		if (keep == nullptr || strcmp(h, keep) != 0)
			o.append(indent).append("proxy_set_header ").append(h)
			    .append(" \"\";\n");
}

// Settings of both servers: the node's cache under the agent's key, and
// nothing inherited that would keep a replication from storing at once.
void
cache_settings(std::string &o, const gen_opts *g)
{
	o += "    proxy_cache " + std::string(g->zone) + ";\n"
	    "    proxy_cache_key " + std::string(cache_key) + ";\n"
	    "    # Without it a HEAD replication would store an empty body.\n"
	    "    proxy_cache_convert_head on;\n"
	    "    proxy_cache_min_uses 1;\n"
	    "    proxy_buffering on;\n"
	    "    proxy_buffer_size " + std::string(buffer_size) + ";\n"
	    "    proxy_busy_buffers_size " + std::string(buffer_size) + ";\n"
	    "    large_client_header_buffers 4 " + std::string(buffer_size) +
	    ";\n"
	    "    proxy_intercept_errors off;\n"
	    "    ssi off;\n"
	    "    gzip off;\n";
}

// TLS 1.3 saves a round trip of every new connection; a returning agent
// or node resumes its session from the cache, for TLS 1.2 by the
// session's id and for TLS 1.3 by a ticket that only names the cached
// session. No ticket holds a session itself: the key that would seal it
// lives as long as nginx and would open every session recorded since.
void
tls_settings(std::string &o, const gen_opts *g)
{
	o += "    ssl_certificate " + quoted(g->cert) + ";\n";
	o += "    ssl_certificate_key " + quoted(g->key) + ";\n";
	o += "    ssl_protocols TLSv1.2 TLSv1.3;\n"
	    "    ssl_session_cache shared:zel_tls:10m;\n"
	    "    ssl_session_timeout 1h;\n"
	    "    ssl_session_tickets off;\n";
}

// The variables the servers decide by.
void
render_maps(std::string &o, const gen_opts *g, const std::vector<peer> &peers)
{
	o += "# The token, compared with case.\n"
	    "map $http_zel_token $zel_token_ok {\n"
	    "    default 0;\n"
	    "    " + exact_key(g->token) + " 1;\n"
	    "}\n\n";

	o += "# With the token, the node named by zel-origin, if it is one of "
	    "ours and not\n# this one: nothing else is ever fetched from.\n"
	    "map \"$zel_token_ok $http_zel_origin\" $zel_peer {\n"
	    "    default \"\";\n";
	for (const peer &p : peers)
		o += "    " + exact_key("1 " + origin_of(p.nd)) + " http" +
		    (p.nd->https ? "s" : "") + "://zel_peer_" +
		    std::to_string(p.index) + ";\n";
	o += "}\n\n";

	o += "# Not stored for others (RFC 9111 3.5): an answer to a request "
	    "with\n# Authorization, unless it says public, s-maxage or "
	    "must-revalidate.\n"
	    "map \"$zel_authorization:$upstream_http_cache_control\" "
	    "$zel_auth_no_store {\n"
	    "    default 0;\n"
	    "    \"~*^1:(.*[ ,])?(public|s-maxage|must-revalidate)([ ,=]|$)\" 0;\n"
	    "    \"~^1:\" 1;\n"
	    "}\n\n";

	o += "# Longer than the agents send: not cached, as no peer would "
	    "get it.\n"
	    "map $request_uri $zel_long_url {\n"
	    "    default 0;\n"
	    "    \"~^.{" + std::to_string(url_max + 1) + "}\" 1;\n"
	    "}\n\n";

	for (const peer &p : peers) {
		o += "# " + std::string(p.nd->name) + " of cluster " +
		    p.nd->cluster + "\n";
		o += "upstream zel_peer_" + std::to_string(p.index) + " {\n";
		o += "    server " + std::string(p.nd->addr) + ":" +
		    std::to_string(g->peer_port) + ";\n";
		o += "    keepalive " + std::to_string(g->keepalive) + ";\n}\n\n";
	}
}

void
render_replication_server(std::string &o, const gen_opts *g,
    const zel_node *self, const std::vector<peer> &peers)
{
	bool any_https = false;

	for (const peer &p : peers)
		any_https |= p.nd->https != 0;
	o += "# Replication requests from the agents of the other nodes.\n"
	    "server {\n"
	    "    listen " + std::string(self->addr) + ":" + self->port +
	    (self->https ? " ssl" : "") + ";\n";
	if (self->https)
		tls_settings(o, g);
	// Only what zel-nginx-log reads: a log of the http block, such as
	// the combined one, would keep the clients' header values. Only what
	// went to the peer may have stored a copy.
	if (g->zel_log != nullptr)
		o += "    access_log " + quoted(g->zel_log) +
		    " zel if=$zel_may_store;\n";
	cache_settings(o, g);
	if (!g->cache_dir.empty())
		o += "    # The peer's copy replaces ours, each variant of a Vary "
		    "answer under\n    # its own file (zel.js).\n"
		    "    set $zel_cache_dir " + quoted(g->cache_dir) + ";\n"
		    "    set $zel_cache_levels \"" + g->cache_levels + "\";\n"
		    "    proxy_cache_bypass $zel_refresh;\n";
	else
		o += "    # A lookup: each variant of a Vary answer under its own "
		    "file; an\n    # older copy is replaced once it expired.\n"
		    "    proxy_cache_bypass 0;\n";
	o += "    # Two variants replicated at once: the second waits for the "
	    "first's file,\n    # and then goes to one of its own.\n"
	    "    proxy_cache_lock on;\n"
	    "    proxy_cache_lock_timeout 30s;\n"
	    "    proxy_cache_lock_age 30s;\n"
	    "    # The store completes even if the agent gives up.\n"
	    "    proxy_ignore_client_abort on;\n";
	if (any_https) {
		std::string ca = g->ca != nullptr ? g->ca : default_ca;

		o += "    proxy_ssl_server_name on;\n"
		    "    proxy_ssl_name $host;\n"
		    "    proxy_ssl_verify on;\n"
		    "    proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
		    "    proxy_ssl_trusted_certificate " + quoted(ca) + ";\n"
		    "    proxy_ssl_session_reuse on;\n";
	}
	o += "    location / {\n"
	    "        if ($zel_peer = \"\") {\n"
	    "            return 403;\n"
	    "        }\n"
	    "        # No other zel- name reaches a peer or the origin.\n"
	    "        if ($zel_foreign_zel) {\n"
	    "            return 400;\n"
	    "        }\n"
	    "        proxy_pass $zel_peer;\n"
	    "        proxy_http_version 1.1;\n"
	    "        proxy_set_header Connection \"\";\n"
	    "        proxy_set_header Host $host;\n";
	strip_zel_headers(o, "        ", "zel-token");
	o += "        # The peer server admits only the nodes.\n"
	    "        proxy_set_header zel-token $http_zel_token;\n"
	    "    }\n}\n\n";
}

void
render_peer_server(std::string &o, const gen_opts *g, const zel_node *self)
{
	o += "# What the other nodes fetch from: this node's cache as it holds "
	    "the object,\n# with nothing added. Not logged: a fetch from here is "
	    "no new object to\n# replicate.\n"
	    "server {\n"
	    "    listen " + std::string(self->addr) + ":" +
	    std::to_string(g->peer_port) + (self->https ? " ssl" : "") + ";\n";
	if (self->https)
		tls_settings(o, g);
	o += "    access_log off;\n";
	cache_settings(o, g);
	o += "    proxy_cache_bypass 0;\n"
	    "    gunzip off;\n"
	    "    expires off;\n"
	    "    charset off;\n"
	    "    # Stops add_header from the http block; an empty value adds "
	    "nothing.\n"
	    "    add_header zel-peer \"\";\n"
	    "    location / {\n"
	    "        if ($zel_token_ok = 0) {\n"
	    "            return 403;\n"
	    "        }\n"
	    "        if ($zel_foreign_zel) {\n"
	    "            return 400;\n"
	    "        }\n"
	    "        proxy_pass " + std::string(g->origin) + ";\n"
	    "        # Kept alive where the origin's upstream block says so.\n"
	    "        proxy_http_version 1.1;\n"
	    "        proxy_set_header Connection \"\";\n"
	    "        # It sets the peer's lifetime of an object as it set ours.\n"
	    "        proxy_pass_header X-Accel-Expires;\n"
	    "        proxy_set_header Host $host;\n";
	strip_zel_headers(o, "        ");
	o += "    }\n}\n";
}

std::string
render_replication(const gen_opts *g, const zel_node *self,
    const std::vector<peer> &peers)
{
	std::string o;

	o += "# Written by zel-nginx-conf from " + comment_text(g->node_file) +
	    " for node " + self->name + " of cluster " + self->cluster + ".\n"
	    "# Goes into the http block. Write it again when the node file "
	    "changes;\n# it holds the token: root only.\n\n";
	render_maps(o, g, peers);
	render_replication_server(o, g, self, peers);
	render_peer_server(o, g, self);
	return (o);
}

std::string
render_client(const gen_opts *g)
{
	std::string o;

	o = "# Written by zel-nginx-conf for the cache zone " +
	    std::string(g->zone) + ".\n"
	    "# Include it in every location that caches for clients.\n"
	    "proxy_cache_key " + std::string(cache_key) + ";\n"
	    "proxy_cache_convert_head on;\n"
	    "# Room for the longest URL the agents send, and its answer.\n"
	    "proxy_buffer_size " + std::string(buffer_size) + ";\n"
	    "proxy_busy_buffers_size " + std::string(buffer_size) + ";\n"
	    "# Added to the location's own; those of the http and server "
	    "blocks are no\n# longer inherited here.\n"
	    "proxy_no_cache $zel_auth_no_store $zel_long_url;\n"
	    "proxy_cache_bypass $zel_authorization $zel_long_url;\n"
	    "# A client's zel-* lines, any one of them, would steer the agent, "
	    "and nginx\n# cannot take them out of what it logs. Not stored would "
	    "not do: the log\n# source may take an object stored meanwhile by "
	    "another request for this\n# one's.\n"
	    "if ($zel_client_zel) {\n"
	    "    return 400;\n"
	    "}\n";
	return (o);
}

// Written whole or not at all: nginx may read it at any time.
void
write_file(const gen_opts *g, const char *name, const std::string &text,
    mode_t mode)
{
	std::string path = std::string(g->out_dir) + "/" + name;
	std::string tmp = path + ".XXXXXX";
	size_t off = 0;
	ssize_t r;
	int fd;

	fd = mkstemp(tmp.data());
	if (fd < 0)
		fail("Cannot write " + path + " (" + strerror(errno) + ")");
	while (off < text.size()) {
		r = write(fd, text.data() + off, text.size() - off);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			int e = errno;

			(void)close(fd);
			(void)unlink(tmp.c_str());
			fail("Cannot write " + path + " (" + strerror(e) + ")");
		}
		off += (size_t)r;
	}
	if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
	    rename(tmp.c_str(), path.c_str()) != 0) {
		int e = errno;

		(void)unlink(tmp.c_str());
		fail("Cannot write " + path + " (" + strerror(e) + ")");
	}
}

// DIRECTORY[:LEVELS], the levels up to three digits 1 or 2 as nginx takes
// them; the directory absolute.
bool
cache_path_parse(gen_opts *g, std::string_view arg)
{
	std::string levels;
	size_t colon;
	unsigned n = 0;

	while ((colon = arg.rfind(':')) != std::string_view::npos) {
		std::string_view l = arg.substr(colon + 1);

		if (l != "1" && l != "2")
			break;
		levels.insert(0, levels.empty() ? std::string(l) :
		    std::string(l) + ":");
		arg = arg.substr(0, colon);
		n++;
	}
	if (n > 3 || arg.empty() || arg[0] != '/')
		return (false);
	while (arg.size() > 1 && arg.back() == '/')
		arg.remove_suffix(1);
	g->cache_dir = arg;
	g->cache_levels = levels;
	return (true);
}

void
set_token(gen_opts *g, char *tok)
{
	explicit_bzero(g->token.data(), g->token.size());
	g->token = tok;
	explicit_bzero(tok, strlen(tok));
	free(tok);
}

void
parse_args(gen_opts *g, int argc, char **argv)
{
	const std::string optstring = QUT_Optstring(&qspec);
	std::string err;
	char *tok;
	int opt;

	while ((opt = getopt(argc, argv, optstring.c_str())) != -1) {
		switch (opt) {
		case 'N':
			g->node_file = optarg;
			break;
		case 'o':
			g->out_dir = optarg;
			break;
		case 'z':
			g->zone = optarg;
			break;
		case 'u':
			g->origin = optarg;
			break;
		case 'P':
			g->peer_port = port_value(optarg);
			if (g->peer_port == 0)
				fail(std::string("Bad peer port (") + optarg +
				    "): expected 1 to 65535");
			break;
		case 'm':
			g->name = optarg;
			break;
		case 't':
			tok = zel_token_read(optarg, err);
			if (tok == nullptr)
				fail(std::string("Token file ") + optarg + ": " + err);
			set_token(g, tok);
			break;
		case 'T':
			tok = strdup(optarg);
			AN(tok);
			// Out of the process list, as the agent does.
			memset(optarg, 0, strlen(optarg));
			if (zel_token_bad_byte(tok, strlen(tok)) >= 0 ||
			    *tok == '\0') {
				explicit_bzero(tok, strlen(tok));
				free(tok);
				fail("The -T token is empty or holds a byte "
				    "outside printable ASCII 0x21-0x7e");
			}
			set_token(g, tok);
			break;
		case 'c':
			g->cert = optarg;
			break;
		case 'k':
			g->key = optarg;
			break;
		case 'a':
			g->ca = optarg;
			break;
		case 'C':
			if (!cache_path_parse(g, optarg))
				fail(std::string("Bad cache path (") + optarg +
				    "): expected DIRECTORY or DIRECTORY:LEVELS, "
				    "the levels of proxy_cache_path such as 1:2");
			break;
		case 'l':
			g->zel_log = optarg;
			break;
		case 'K':
			g->keepalive = count_value(optarg, keepalive_max);
			if (g->keepalive == 0)
				fail(std::string("Bad connection count (") + optarg +
				    "): expected 1 to " + std::to_string(keepalive_max));
			break;
		case 'h':
			usage(0);
		case 'V':
			zel_version_exit(prog, 0);
		default:
			usage(1);
		}
	}
	if (optind < argc)
		usage(1);
	if (g->node_file == nullptr || g->out_dir == nullptr ||
	    g->zone == nullptr || g->origin == nullptr || g->peer_port == 0)
		fail("-N, -o, -z, -u and -P are required (see -h)");
	if (g->token.empty())
		fail("No token (-t FILE or -T TOKEN): without one anybody could "
		    "make the node fetch from its peers");
	if (*g->zone == '\0' || std::string_view(g->zone).find_first_not_of(
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._")
	    != std::string_view::npos)
		fail(std::string("Bad zone name (") + g->zone + "): letters, "
		    "digits, dots, dashes and underscores only");
	if (!origin_ok(g->origin))
		fail(std::string("Bad origin (") + g->origin + "): expected "
		    "http://HOST[:PORT] or https://HOST[:PORT], no path");
	for (const char *p : {g->cert, g->key, g->ca, g->zel_log,
	    g->cache_dir.empty() ? nullptr : g->cache_dir.c_str()})
		if (p != nullptr && !path_ok(p))
			fail(std::string("Bad file name (") + p + "): no control "
			    "byte, '\"', '\\' or '$'");
}

// The nodes left in the map once the own one is out, in map order.
std::vector<peer>
peers_of(const cluster_s *clusters)
{
	std::vector<peer> peers;
	unsigned n = 0;

	for (zel_cluster *cl : *clusters) {
		CHECK_OBJ(cl, ZEL_CLUSTER_MAGIC);
		for (zel_node *nd : cl->nodes) {
			CHECK_OBJ(nd, ZEL_NODE_MAGIC);
			peers.push_back({nd, ++n});
		}
	}
	return (peers);
}

}  // namespace

int
main(int argc, char **argv)
{
	std::vector<peer> peers;
	std::string err;
	zel_node *self;
	cluster_s clusters;
	struct stat st;
	gen_opts g;
	char host[256];
	int status = 0;

	parse_args(&g, argc, argv);
	clusters.init();
	if (!zel_map_load(g.node_file, &clusters, &err)) {
		fputs(err.c_str(), stderr);
		zel_free_cluster_list(&clusters);
		return (1);
	}
	if (g.name == nullptr) {
		if (gethostname(host, sizeof host) != 0)
			fail(std::string("Could not retrieve hostname (") +
			    strerror(errno) + ")");
		host[sizeof host - 1] = '\0';
		g.name = host;
	}
	// Taken out of the map, as the agent does; the rest are the peers.
	self = zel_map_take(&clusters, g.name);
	peers = peers_of(&clusters);
	if (self == nullptr) {
		fprintf(stderr, "Error: Could not find \"%s\" in config file\n",
		    g.name);
		status = 1;
	} else if (*self->port == '\0') {
		fprintf(stderr, "Error: Node %s has no port to listen on\n",
		    self->name);
		status = 1;
	} else if (port_value(self->port) == g.peer_port) {
		fprintf(stderr, "Error: The peer port %u is node %s's own port\n",
		    g.peer_port, self->name);
		status = 1;
	} else if (self->https && (g.cert == nullptr || g.key == nullptr)) {
		fprintf(stderr, "Error: Node %s is https: -c and -k are "
		    "required\n", self->name);
		status = 1;
	} else if (stat(g.out_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "Error: %s is no directory\n", g.out_dir);
		status = 1;
	} else {
		std::string repl = render_replication(&g, self, peers);

		write_file(&g, repl_name, repl, 0600);
		explicit_bzero(repl.data(), repl.size());
		write_file(&g, client_name, render_client(&g), 0644);
	}
	explicit_bzero(g.token.data(), g.token.size());
	if (self != nullptr)
		zel_free_node(self);
	zel_free_cluster_list(&clusters);
	return (status);
}
