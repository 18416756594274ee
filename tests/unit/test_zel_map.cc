// Node file loader: line by line results, messages, list order, file errors
// and limits.

#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zel_map.h"

namespace {

class TmpFile {
public:
	explicit TmpFile(const std::string &content)
	{
		char tmpl[] = "/tmp/zel-conf-XXXXXX";
		int fd = mkstemp(tmpl);

		if (fd < 0)
			abort();
		path = tmpl;
		if (write(fd, content.data(), content.size()) !=
		    (ssize_t)content.size())
			abort();
		close(fd);
	}
	~TmpFile() { unlink(path.c_str()); }
	std::string path;
};

// "cluster{node=scheme://addr:port ...} ..." in list order.
std::string
dump(const cluster_s &cls)
{
	std::string out;

	for (zel_cluster *cl : cls) {
		EXPECT_EQ(cl->magic, ZEL_CLUSTER_MAGIC);
		if (!out.empty())
			out += " ";
		out += std::string(cl->name) + "{";
		for (zel_node *nd : cl->nodes) {
			EXPECT_EQ(nd->magic, ZEL_NODE_MAGIC);
			EXPECT_EQ(nd->refcnt, 1);
			EXPECT_STREQ(nd->cluster, cl->name);
			EXPECT_EQ(nd->peer, nullptr);	// a map alone
			if (nd != cl->nodes.first)
				out += " ";
			out += std::string(nd->name) + "=" +
			    (nd->https ? "https://" : "http://") + nd->addr +
			    ":" + nd->port;
		}
		out += "}";
	}
	return out;
}

struct Loaded {
	int rc;
	std::string err;
	std::string map;
	std::string path;

	// The second line of the refusal of line l.
	std::string in(int l) const { return "in " + path + ":" + std::to_string(l) + "\n"; }
};

Loaded
load_path(const std::string &path)
{
	cluster_s cls;
	Loaded r;

	cls.init();
	r.rc = zel_map_load(path.c_str(), &cls, &r.err);
	r.map = dump(cls);
	r.path = path;
	zel_free_cluster_list(&cls);
	EXPECT_TRUE(cls.empty());
	return r;
}

Loaded
load(const std::string &content)
{
	TmpFile f(content);

	return load_path(f.path);
}

// The most a line (its line feed not counted) and a file may hold.
constexpr size_t CONF_LINE_MAX = 64 << 10;
constexpr size_t CONF_FILE_MAX = 8 << 20;

const std::string NAMES =
    "names only contain alphanumeric characters, dots,dashes and underscores";

struct Case {
	std::string content;
	int rc;
	std::string err;	// the message after "parse error: lN: ", or ""
	int line;
	std::string map;
	std::string more = "";	// the further refusals; @ stands for the path
};

void
run_cases(const std::vector<Case> &cases)
{
	for (const Case &c : cases) {
		SCOPED_TRACE("content: " + testing::PrintToString(c.content));
		Loaded r = load(c.content);
		EXPECT_EQ(r.rc, c.rc);
		if (c.err.empty())
			EXPECT_EQ(r.err, "");
		else
		{
			std::string more = c.more;

			for (size_t at; (at = more.find('@')) != std::string::npos;)
				more.replace(at, 1, r.path);
			EXPECT_EQ(r.err, "parse error: l" + std::to_string(c.line) +
			    ": " + c.err + "\n" + r.in(c.line) + more);
		}
		EXPECT_EQ(r.map, c.map);
	}
}

}  // namespace

TEST(ZelConf, WorkedExample)
{
	Loaded r = load("# peers of this site\n"
	    "[eu]\n"
	    "node-a = 192.0.2.10\n"
	    "node-b = https://192.0.2.11:81\n"
	    "\n"
	    "[us]\n"
	    "node-c = https://[fd00::3]\n");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.err, "");
	// Reverse of the file, clusters and nodes alike.
	EXPECT_EQ(r.map, "us{node-c=https://[fd00::3]:443} "
	    "eu{node-b=https://192.0.2.11:81 node-a=http://192.0.2.10:80}");
}

TEST(ZelConf, ListOrderIsReverseOfFile)
{
	run_cases({
	    {"[a]\nn1=1.0.0.1\nn2=1.0.0.2\n[b]\n[c]\nn3=1.0.0.3\nn4=1.0.0.4\n"
	     "n5=1.0.0.5\n", 1, "", 0,
	     "c{n5=http://1.0.0.5:80 n4=http://1.0.0.4:80 n3=http://1.0.0.3:80} "
	     "b{} a{n2=http://1.0.0.2:80 n1=http://1.0.0.1:80}"},
	    {"x=1.0.0.1\ny=1.0.0.2\nz=1.0.0.3\n", 1, "", 0,
	     "global.cluster{z=http://1.0.0.3:80 y=http://1.0.0.2:80 "
	     "x=http://1.0.0.1:80}"},
	});
}

TEST(ZelConf, StructureAndSections)
{
	run_cases({
	    // Empty and comment-only files.
	    {"", 1, "", 0, ""},
	    {"\n# only a comment\n\n   \t\n  # indented comment\n", 1, "", 0, ""},
	    // Top-level nodes cannot be mixed with sections.
	    {"a = 1.2.3.4\n[eu]\n", 0,
	     "cluster defined, but top-level nodes already exist", 2,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    {"a = 1.2.3.4\n[global.cluster]\n", 0,
	     "cluster with same name already exists", 2,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    {"[global.cluster]\na = 1.2.3.4\n[eu]\n", 0,
	     "cluster defined, but top-level nodes already exist", 3,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    {"[global.cluster]\n[eu]\n", 0,
	     "cluster defined, but top-level nodes already exist", 2,
	     "global.cluster{}"},
	    {"[eu]\n[us]\n", 1, "", 0, "us{} eu{}"},
	    {"[eu]\n[eu]\n", 0, "cluster with same name already exists", 2,
	     "eu{}"},
	    {"[eu]\n[EU]\n", 1, "", 0, "EU{} eu{}"},
	    // Nodes go into the most recent section.
	    {"[eu]\na=1.2.3.4\n[us]\nb=1.2.3.5\n", 1, "", 0,
	     "us{b=http://1.2.3.5:80} eu{a=http://1.2.3.4:80}"},
	    // Section line forms.
	    {"[eu\n", 1, "", 0, "eu{}"},
	    {"[eu x]\n", 1, "", 0, "eu{}"},
	    {"[ eu ]\n", 1, "", 0, "eu{}"},
	    {"  \t[eu]\t \v\f\r\n", 1, "", 0, "eu{}"},
	    {"[eu]\r\n", 1, "", 0, "eu{}"},
	    {"[eu] # comment\n", 0, "tokens after ] sign", 1, ""},
	    {"[eu]x\n", 0, "tokens after ] sign", 1, ""},
	    {"[eu] ]\n", 0, "tokens after ] sign", 1, ""},
	    {"[]\n", 0, NAMES + " (])", 1, ""},
	    {"[ ]\n", 0, NAMES + " (])", 1, ""},
	    {"[e!u]\n", 0, NAMES + " (e!u)", 1, ""},
	    {"[-._09azAZ]\n", 1, "", 0, "-._09azAZ{}"},
	    // A section without a name.
	    {"[\n", 0, "no cluster name after [ sign", 1, ""},
	    {"[", 0, "no cluster name after [ sign", 1, ""},
	    {"[ \t\r\n", 0, "no cluster name after [ sign", 1, ""},
	});
}

TEST(ZelConf, NodeLines)
{
	run_cases({
	    {"a = 1.2.3.4\n", 1, "", 0, "global.cluster{a=http://1.2.3.4:80}"},
	    {"a=1.2.3.4", 1, "", 0, "global.cluster{a=http://1.2.3.4:80}"},
	    {"\ta\t=\t1.2.3.4\t\n", 1, "", 0,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    // Runs of '=' separate fields; text after a second '=' is ignored.
	    {"a == 1.2.3.4\n", 1, "", 0, "global.cluster{a=http://1.2.3.4:80}"},
	    {"a = 1.2.3.4 = junk junk\n", 1, "", 0,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    {"=a=1.2.3.4\n", 1, "", 0, "global.cluster{a=http://1.2.3.4:80}"},
	    // Missing fields: the line is shown up to the '=' after the name.
	    {"a\n", 0, "Line format is not \"name = addr\" (a)", 1, ""},
	    {"a", 0, "Line format is not \"name = addr\" (a)", 1, ""},
	    {"a =", 0, "Line format is not \"name = addr\" (a )", 1, ""},
	    {"  a b ==", 0, "Line format is not \"name = addr\" (a b )", 1, ""},
	    {"==\n", 0, "Line format is not \"name = addr\" (==)", 1, ""},
	    {"=x\n", 0, "Line format is not \"name = addr\" (=x)", 1, ""},
	    // Leading '=' stay in what is shown; the '=' after the name ends it.
	    {"  ==a==", 0, "Line format is not \"name = addr\" (==a)", 1, ""},
	    {"==a", 0, "Line format is not \"name = addr\" (==a)", 1, ""},
	    {"==a==\n", 0, "no address after = sign", 1, ""},
	    // A second field of blanks only, closed by a further '='.
	    {"a = = 1.2.3.4\n", 0, "no address after = sign", 1, ""},
	    // The line feed is a field of its own but no address.
	    {"a =\n", 0, "no address after = sign", 1, ""},
	    {"a = \t \n", 0, "no address after = sign", 1, ""},
	    {"a b = 1.2.3.4\n", 0, "too many tokens before = sign", 1, ""},
	    {"a! = 1.2.3.4\n", 0, NAMES + " (a!)", 1, ""},
	    // A CR is shown, not sent to the terminal.
	    {"a\rb = 1.2.3.4\n", 0, NAMES + " (a\\rb)", 1, ""},
	    // A name of blanks only.
	    {"= \t = 1.2.3.4\n", 0, "no name before = sign", 1, ""},
	    {"a = 1.2.3.4 5.6.7.8\n", 0, "too many tokens after = sign (1.2.3.4)",
	     1, ""},
	    {"a = 1.2.3.4 # comment\n", 0,
	     "too many tokens after = sign (1.2.3.4)", 1, ""},
	    // Names are unique across clusters; case matters.
	    {"[eu]\na=1.2.3.4\n[us]\na=1.2.3.5\n", 0, "name already defined (a)",
	     4, "us{} eu{a=http://1.2.3.4:80}"},
	    {"a=1.2.3.4\na=1.2.3.4\n", 0, "name already defined (a)", 2,
	     "global.cluster{a=http://1.2.3.4:80}"},
	    {"a=1.2.3.4\nA=1.2.3.5\n", 1, "", 0,
	     "global.cluster{A=http://1.2.3.5:80 a=http://1.2.3.4:80}"},
	    // The name check comes before the address check.
	    {"a! = nonsense\n", 0, NAMES + " (a!)", 1, ""},
	    {"a = nonsense\n", 0, "Could not parse address (nonsense)", 1, ""},
	});
}

TEST(ZelConf, CarriageReturnLineEnds)
{
	run_cases({
	    {"# c\r\n[eu]\r\n\r\n", 1, "", 0, "eu{}"},
	    // Right after the address the CR spoils it, after a blank it is a
	    // second token.
	    // Every refused line is said, each with where it is.
	    {"# c\r\n[eu]\r\n\r\na = 1.2.3.4\r\nb = 1.2.3.5\r\n", 0,
	     "Could not parse address (1.2.3.4\\r)", 4, "eu{}",
	     "parse error: l5: Could not parse address (1.2.3.5\\r)\nin @:5\n"},
	    {"[eu]\r\na = 1.2.3.4 \r\n", 0,
	     "too many tokens after = sign (1.2.3.4)", 2, "eu{}"},
	});
}

TEST(ZelConf, Addresses)
{
	struct A {
		std::string addr;
		std::string node;	// "" when refused
	};
	const std::vector<A> cases = {
	    // Scheme and default port.
	    {"192.0.2.1", "http://192.0.2.1:80"},
	    {"http://192.0.2.1", "http://192.0.2.1:80"},
	    {"https://192.0.2.1", "https://192.0.2.1:443"},
	    {"https://192.0.2.1:80", "https://192.0.2.1:80"},
	    {"HTTPS://192.0.2.1", ""},
	    {"ftp://192.0.2.1", ""},
	    {"https://", ""},
	    {"http://", ""},
	    {"example.com", ""},
	    {"localhost:80", ""},
	    // Ports.
	    {"192.0.2.1:65535", "http://192.0.2.1:65535"},
	    {"192.0.2.1:65536", ""},
	    {"192.0.2.1:99999999999999999999", ""},
	    {"192.0.2.1:0", "http://192.0.2.1:0"},
	    {"192.0.2.1:0080", "http://192.0.2.1:0080"},
	    {"192.0.2.1:", "http://192.0.2.1:"},
	    {"192.0.2.1:8a", ""},
	    {"192.0.2.1:-1", ""},
	    {"192.0.2.1x", ""},
	    {"192.0.2.1/", ""},
	    // Dotted hosts.
	    {"255.255.255.255", "http://255.255.255.255:80"},
	    {"0.0.0.0", "http://0.0.0.0:80"},
	    // libcurl reads a leading zero as octal: refused.
	    {"010.001.0.1", ""},
	    {"127.0.0.010", ""},
	    {"127.0.0.0", "http://127.0.0.0:80"},
	    {"1.2.3", ""},
	    {"1.2.3.4.5", ""},
	    {"1..2.3", ""},
	    {"1.2.3.256", ""},
	    {"256.1.1.1", ""},
	    {"1.2.3.0000000000000000000001", ""},
	    {"1.2.3.99999999999999999999", ""},
	    // An empty group would be looked up as a name.
	    {"1.2.3.", ""},
	    {".1.2.3", ""},
	    {"1.2.3.4.", ""},
	    {"192.0.2.1:065535", "http://192.0.2.1:065535"},
	    {"192.0.2.1:0065536", ""},
	    // Bracketed IPv6 hosts keep their brackets.
	    {"[fd00::3]", "http://[fd00::3]:80"},
	    {"https://[fd00::3]:8443", "https://[fd00::3]:8443"},
	    {"[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]:80"},
	    {"[1:2:3:4:5:6::]", "http://[1:2:3:4:5:6::]:80"},
	    {"[1:2:3:4:5:6:7::]", ""},		// eight colons
	    {"[::1]", "http://[::1]:80"},
	    {"[::]", "http://[::]:80"},
	    {"[1::]", "http://[1::]:80"},
	    {"[FFFF:abcd::0]", "http://[FFFF:abcd::0]:80"},
	    {"[1:2:3:4:5:6:7:8:9]", ""},	// an eighth colon
	    {"[1::2::3]", ""},			// a second double colon
	    {"[:::]", ""},			// no address inet_pton takes
	    {"[1:::2]", ""},
	    {"[:::1::]", ""},
	    {"[1:2:3:4:5:6:7:89ab]", "http://[1:2:3:4:5:6:7:89ab]:80"},
	    {"[12345::1]", ""},			// five digits in a group
	    {"[1:2:3:4:5:6:7:]", ""},		// a single colon before ']'
	    {"[1:2:3]", ""},			// too few groups, no double colon
	    {"[::g]", ""},
	    {"[::1.2.3.4]", ""},
	    {"[]", ""},
	    {"[::1", ""},
	    {"[", ""},
	    {"[::1]x", ""},
	    {"[::1]:", "http://[::1]:"},
	    {"[::1]:65536", ""},
	};
	for (const A &c : cases) {
		SCOPED_TRACE("address: " + c.addr);
		Loaded r = load("n = " + c.addr + "\n");
		if (c.node.empty()) {
			EXPECT_EQ(r.rc, 0);
			EXPECT_EQ(r.err, "parse error: l1: Could not parse address (" +
			    c.addr + ")\n" + r.in(1));
			EXPECT_EQ(r.map, "");
		} else {
			EXPECT_EQ(r.rc, 1);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.map, "global.cluster{n=" + c.node + "}");
		}
	}
}

TEST(ZelConf, LineNumbersCountEveryLine)
{
	run_cases({
	    {"\n# one\n\n[eu]\n   \nbad\n", 0,
	     "Line format is not \"name = addr\" (bad)", 6, "eu{}"},
	    {"bad\n", 0, "Line format is not \"name = addr\" (bad)", 1, ""},
	    // A refused line fails the load; the lines after it are still
	    // read, for their own errors.
	    {"[eu]\na=1.2.3.4\nb=bad\nc=1.2.3.5\n[us]\n", 0,
	     "Could not parse address (bad)", 3,
	     "us{} eu{c=http://1.2.3.5:80 a=http://1.2.3.4:80}"},
	});
}

TEST(ZelConf, AnyContentIsReadSafely)
{
	// No final line feed.
	Loaded r = load("[eu]\na = 1.2.3.4");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.map, "eu{a=http://1.2.3.4:80}");

	// A NUL byte ends the text of its line.
	r = load(std::string("[eu]\na = 1.2.3.4\0junk junk\n", 27));
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.map, "eu{a=http://1.2.3.4:80}");

	// Binary bytes.
	std::string bin;
	for (int i = 0; i < 4096; i++)
		bin += (char)((i * 131 + 7) & 0xff);
	r = load(bin);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.err.rfind("parse error: l", 0), 0u) << r.err;

	// Ten errors are said, then their number.
	std::string bad;
	for (int i = 0; i < 25; i++)
		bad += "x\n";
	r = load(bad);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 21) << r.err;
	EXPECT_TRUE(r.err.ends_with("in " + r.path + ":10\nand 15 more errors in " +
	    r.path + "\n")) << r.err;

	// Lines as long as a line may be, 64 KiB before the line feed, are
	// read whole.
	std::string name(CONF_LINE_MAX - 10, 'n');
	r = load("[eu]\n" + name + " = 1.2.3.4\n");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.map, "eu{" + name + "=http://1.2.3.4:80}");

	std::string junk(CONF_LINE_MAX - 10, '7');
	r = load("[eu]\nx = 1.2.3." + junk + "\n");
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.err, "parse error: l2: Could not parse address (1.2.3." +
	    junk + ")\n" + r.in(2));

	std::string blanks(CONF_LINE_MAX / 2 - 2, ' ');
	r = load(blanks + blanks + "\n" + blanks + "[eu]" + blanks + "\n");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.map, "eu{}");
}

TEST(ZelConf, FileErrors)
{
	Loaded r = load_path("/nonexistent/zel/nodes.conf");
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.err, "Could not open /nonexistent/zel/nodes.conf "
	    "(No such file or directory)\n");

	char tmpl[] = "/tmp/zel-conf-dir-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	r = load_path(tmpl);
	rmdir(tmpl);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.err, std::string("Problem reading ") + tmpl +
	    " (Is a directory)\n");
}

namespace {

long
vm_rss_kb(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status", line;
	std::ifstream f(path);

	while (std::getline(f, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return strtol(line.c_str() + 6, nullptr, 10);
	return 0;
}

struct Guarded {
	int rc;
	std::string err;
	bool runaway;
};

// zel_map_load in a child that is killed after 30 s or 256 MiB above this
// process: a load that waits for a writer or reads without end fails the
// test instead of hanging it or eating the machine.
Guarded
load_in_child(const std::string &path)
{
	char tmpl[] = "/tmp/zel-conf-err-XXXXXX";
	int efd = mkstemp(tmpl), status = 0;
	long limit = vm_rss_kb(getpid()) + (256 << 10);
	Guarded g{-1, "", true};
	char buf[4096];
	ssize_t n;
	pid_t pid;

	if (efd < 0)
		abort();
	unlink(tmpl);
	fflush(stderr);
	pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		std::string err;
		cluster_s cls;

		cls.init();
		int rc = zel_map_load(path.c_str(), &cls, &err);
		if (write(efd, err.data(), err.size()) != (ssize_t)err.size())
			_exit(99);
		_exit(rc);
	}
	for (int i = 0; i < 3000; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid) {
			g.runaway = false;
			break;
		}
		if (vm_rss_kb(pid) > limit)
			break;
		usleep(10000);
	}
	if (g.runaway) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	} else if (WIFEXITED(status))
		g.rc = WEXITSTATUS(status);
	lseek(efd, 0, SEEK_SET);
	while ((n = read(efd, buf, sizeof buf)) > 0)
		g.err.append(buf, n);
	close(efd);
	return g;
}

}  // namespace

TEST(ZelConf, OnlyRegularFilesAreRead)
{
	char tmpl[] = "/tmp/zel-conf-kinds-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string dir = tmpl, fifo = dir + "/fifo", zero = dir + "/zero";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);

	const struct {
		std::string path, why;
	} cases[] = {
	    // Nobody ever writes: an open that waits would never return.
	    {fifo, "not a regular file"},
	    // Endless: one line that grows until memory runs out.
	    {"/dev/zero", "not a regular file"},
	    {zero, "not a regular file"},
	    {dir, "Is a directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		Guarded g = load_in_child(c.path);
		EXPECT_FALSE(g.runaway) << "the load neither ended nor stopped";
		EXPECT_EQ(g.rc, 0);
		EXPECT_EQ(g.err, "Problem reading " + c.path + " (" + c.why + ")\n");
	}
	unlink(zero.c_str());
	unlink(fifo.c_str());
	rmdir(dir.c_str());
}

TEST(ZelConf, LineAndFileCaps)
{
	const std::string head = "[eu]\na = 1.2.3.4\n";
	const std::string eu = "eu{a=http://1.2.3.4:80}";
	// Comment lines of 1 KiB up to n bytes after head.
	auto filler = [&](size_t n) {
		std::string s = head, line(1023, '#');

		line += '\n';
		while (s.size() + line.size() <= n)
			s += line;
		return s + std::string(n - s.size(), '\n');
	};
	const struct {
		std::string what, content;
		int rc;
		std::string why;	// "" when loaded
		std::string map;
	} cases[] = {
	    {"a normal file", head, 1, "", eu},
	    {"a line at the cap", head + "#" + std::string(CONF_LINE_MAX - 1, 'x') +
	     "\n", 1, "", eu},
	    {"a line over the cap", head + "#" + std::string(CONF_LINE_MAX, 'x') +
	     "\nb = 1.2.3.5\n", 0, "line 3 longer than 65536 bytes", eu},
	    {"a last line over the cap without line feed", head +
	     std::string(CONF_LINE_MAX + 1, ' '), 0, "line 3 longer than 65536 bytes",
	     eu},
	    {"a first line of megabytes", std::string(3 << 20, 'n') + " = " +
	     "1.2.3.4\n", 0, "line 1 longer than 65536 bytes", ""},
	    {"a file at the cap", filler(CONF_FILE_MAX), 1, "", eu},
	    {"a file over the cap", filler(CONF_FILE_MAX + 1), 0,
	     "larger than 8388608 bytes", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		TmpFile f(c.content);
		Loaded r = load_path(f.path);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.err, c.why.empty() ? "" : "Problem reading " + f.path +
		    " (" + c.why + ")\n");
		EXPECT_EQ(r.map, c.map);
	}
}
