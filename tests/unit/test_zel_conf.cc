// Node file loader: line by line results, messages, list order, file errors.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zel.h"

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

	for (zel_cluster *cl = cls.first; cl != nullptr; cl = cluster_s::next(cl)) {
		EXPECT_EQ(cl->magic, ZEL_CLUSTER_MAGIC);
		if (!out.empty())
			out += " ";
		out += std::string(cl->name) + "{";
		for (zel_node *nd = cl->nodes.first; nd != nullptr;
		    nd = node_s::next(nd)) {
			EXPECT_EQ(nd->magic, ZEL_NODE_MAGIC);
			EXPECT_EQ(nd->refcnt, 1);
			EXPECT_STREQ(nd->cluster, cl->name);
			EXPECT_NE(nd->csh, nullptr);
			EXPECT_TRUE(nd->reqs.empty());
			EXPECT_EQ(nd->n_backlog, 0u);
			EXPECT_EQ(nd->n_task, 0u);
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
};

Loaded
load_path(const std::string &path)
{
	cluster_s cls;
	Loaded r;

	cls.init();
	testing::internal::CaptureStderr();
	r.rc = zel_conf(path.c_str(), &cls);
	r.err = testing::internal::GetCapturedStderr();
	r.map = dump(cls);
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

const std::string NAMES =
    "names only contain alphanumeric characters, dots,dashes and underscores";

struct Case {
	std::string content;
	int rc;
	std::string err;	// the message after "parse error: lN: ", or ""
	int line;
	std::string map;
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
			EXPECT_EQ(r.err, "parse error: l" + std::to_string(c.line) +
			    ": " + c.err + "\n");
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
	    {"a\n", 0, "Line format is not \"name = addr\" (a\n)", 1, ""},
	    {"a", 0, "Line format is not \"name = addr\" (a)", 1, ""},
	    {"a =", 0, "Line format is not \"name = addr\" (a )", 1, ""},
	    {"  a b ==", 0, "Line format is not \"name = addr\" (a b )", 1, ""},
	    {"==\n", 0, "Line format is not \"name = addr\" (==\n)", 1, ""},
	    {"=x\n", 0, "Line format is not \"name = addr\" (=x\n)", 1, ""},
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
	    {"a\rb = 1.2.3.4\n", 0, NAMES + " (a\rb)", 1, ""},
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
	    {"# c\r\n[eu]\r\n\r\na = 1.2.3.4\r\nb = 1.2.3.5\r\n", 0,
	     "Could not parse address (1.2.3.4\r)", 4, "eu{}"},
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
			    c.addr + ")\n");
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
	     "Line format is not \"name = addr\" (bad\n)", 6, "eu{}"},
	    {"bad\n", 0, "Line format is not \"name = addr\" (bad\n)", 1, ""},
	    // A refused line stops the load; earlier lines stay in the list.
	    {"[eu]\na=1.2.3.4\nb=bad\nc=1.2.3.5\n[us]\n", 0,
	     "Could not parse address (bad)", 3, "eu{a=http://1.2.3.4:80}"},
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

	// Lines of megabytes.
	std::string name(3 << 20, 'n');
	r = load("[eu]\n" + name + " = 1.2.3.4\n");
	EXPECT_EQ(r.rc, 1);
	EXPECT_EQ(r.map, "eu{" + name + "=http://1.2.3.4:80}");

	std::string junk(3 << 20, '7');
	r = load("[eu]\nx = 1.2.3." + junk + "\n");
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.err, "parse error: l2: Could not parse address (1.2.3." +
	    junk + ")\n");

	std::string blanks(3 << 20, ' ');
	r = load(blanks + "\n" + blanks + "[eu]" + blanks + "\n");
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
