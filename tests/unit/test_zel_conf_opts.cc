// Settings and agent state: the option table, the defaults against the
// page, zel_init, the token.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qslog.h"
#include "zel.h"
#include "zel_token.h"


// The getopt string and the synopsis come from the one table: they are the
// agent's specified texts, byte for byte.
TEST(ZelOpts, OptionTableGivesTheSpecifiedTexts)
{
	EXPECT_EQ(QUT_Optstring(&qopt_spec), "N:c:C:dDhL:m:n:p:P:r:s:t:T:v:kVK");
	EXPECT_EQ(QUT_Synopsis(&qopt_spec),
	    " -N FILE [-c FILE] [-C DIRECTORY] [-d] [-D] [-h] [-L <limit>]"
	    " [-m NAME] [-n <dir>] [-p param=value] [-P <file>] [-r <filename>]"
	    " [-s FILE] [-t <seconds|off>] [-T TOKEN] [-v LEVEL] [-k] [-V] [-K]");
}

// The -p parameters' defaults in zel-agent(1) ("Default: 1000." after
// ".BI backlog_max= num"), by name, up to the first blank or the period.
std::map<std::string, std::string>
documented_defaults()
{
	std::ifstream in(ZEL_SOURCE_DIR "/docs/zel-agent.1");
	std::map<std::string, std::string> out;
	std::string line, name;
	bool params = false;

	EXPECT_TRUE(in) << "docs/zel-agent.1";
	while (std::getline(in, line)) {
		if (line.rfind(".SH ", 0) == 0)
			params = line == ".SH PARAMETERS";
		if (!params)
			continue;
		size_t eq = line.find('=');
		if (line.rfind(".BI ", 0) == 0 && eq != std::string::npos)
			name = line.substr(4, eq - 4);
		else if (line.rfind("Default: ", 0) == 0 && !name.empty()) {
			std::string v = line.substr(9);
			v = v.substr(0, v.find_first_of(" ."));
			out[name] = v;
			name.clear();
		}
	}
	return out;
}

// What the agent starts with is what its page says: the page's own test
// (test_package.py) reads the page alone.
TEST(ZelOpts, DefaultsAreTheDocumentedOnes)
{
	zel_opts o{};

	o.magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(&o);
	const std::map<std::string, std::string> binary = {
	    {"backlog_max", std::to_string(o.backlog_max)},
	    {"backlog_bytes", std::to_string(o.backlog_bytes)},
	    {"nthreads", std::to_string(o.nthreads)},
	    {"connect_timeout", std::to_string(o.connect_timeout)},
	    {"req_timeout", std::to_string(o.req_timeout)},
	    {"stat_intvl", std::to_string((long long)o.stat_intvl)},
	    {"head_method", o.head_method ? "true" : "false"},
	    {"url_maxlen", std::to_string(o.url_maxlen)},
	    {"prom_file", o.prom_file != nullptr ? o.prom_file : "none"},
	    {"token_file", o.token != nullptr ? o.token : "none"},
	    {"position_file", o.position_file != nullptr ? o.position_file : "none"},
	    {"log_stall", std::to_string(o.log_stall)},
	    {"https_keepalive", o.https_keepalive ? "true" : "false"},
	};
	EXPECT_EQ(documented_defaults(), binary);
	// The page gives whole seconds.
	EXPECT_EQ(o.stat_intvl, (double)(long long)o.stat_intvl);
}

TEST(ZelState, InitZeroesTheRecord)
{
	QUT fake{};
	zel_opts o{};
	struct zel z;

	fake.magic = QUT_MAGIC;
	qut = &fake;
	o.magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(&o);
	o.verbose = 2;
	z.do_exit = 1;
	z.n_trans = 7;
	z.n_reload_failed = 3;
	z.last_reload_time = 1.5;
	z.htc_wrk = reinterpret_cast<pthread_t *>(&z);

	zel_init(&z, &o);
	EXPECT_EQ(z.magic, ZEL_MAGIC);
	EXPECT_EQ(z.do_exit.load(), 0u);
	EXPECT_EQ(z.opts, &o);
	EXPECT_EQ(z.n_trans, 0u);
	EXPECT_EQ(z.n_reload_failed, 0u);
	EXPECT_EQ(z.last_reload_time, 0.0);
	EXPECT_EQ(z.htc_wrk, nullptr);
	ASSERT_NE(z.log, nullptr);
	EXPECT_EQ(z.log->level, 2);
	EXPECT_EQ(pthread_mutex_lock(&z.mtx), 0);
	EXPECT_EQ(pthread_mutex_unlock(&z.mtx), 0);

	zel_free(&z);
	EXPECT_EQ(z.log, nullptr);
	pthread_mutex_destroy(&z.mtx);
	pthread_cond_destroy(&z.cond);
	qut = nullptr;
}

TEST(ZelStateDeathTest, InitChecksItsRecords)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zel_opts o{};
	struct zel z;

	qut = nullptr;
	EXPECT_DEATH(zel_init(&z, &o), "Assert error in zel_init");
	o.magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(&o);
	// Without a toolkit context.
	EXPECT_DEATH(zel_init(&z, &o), "Assert error in zel_init");
}

TEST(ZelToken, BadBytes)
{
	std::string all;

	EXPECT_EQ(zel_token_bad_byte("", 0), -1);
	for (int c = 0x21; c <= 0x7e; c++)
		all += (char)c;
	EXPECT_EQ(zel_token_bad_byte(all.data(), all.size()), -1);
	for (int c : { 0x00, 0x09, 0x0a, 0x0d, 0x20, 0x7f, 0x80, 0xc3, 0xff }) {
		std::string t = "ab";

		t += (char)c;
		t += "cd";
		SCOPED_TRACE(c);
		EXPECT_EQ(zel_token_bad_byte(t.data(), t.size()), 2);
	}
}

class ZelTokenFile : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override
	{
		char tmpl[] = "/tmp/zel-token-XXXXXX";

		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";

		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	std::string file(const std::string &name, const std::string &data,
	    mode_t mode = 0600)
	{
		std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
		EXPECT_EQ(fchmod(fd, mode), 0);
		EXPECT_EQ(close(fd), 0);
		return (path);
	}

	// The token read, or "!" and the cause.
	std::string read(const std::string &path)
	{
		std::string err;
		char *tok = zel_token_read(path.c_str(), err);
		std::string r;

		if (tok == nullptr) {
			EXPECT_FALSE(err.empty());
			return ("!" + err);
		}
		EXPECT_TRUE(err.empty()) << err;
		r = tok;
		free(tok);
		return (r);
	}
};

TEST_F(ZelTokenFile, FirstLineTrailingBlanksStripped)
{
	EXPECT_EQ(read(file("a", "s3cret")), "s3cret");
	EXPECT_EQ(read(file("b", "s3cret\n")), "s3cret");
	EXPECT_EQ(read(file("c", "s3cret\r\n")), "s3cret");
	EXPECT_EQ(read(file("d", "s3cret \t\r\r\nsecond line\n")), "s3cret");
	EXPECT_EQ(read(file("e", "s3cret", 0400)), "s3cret");
	EXPECT_EQ(read(file("f", std::string(4096, 'x') + "\n")),
	    std::string(4096, 'x'));
	// Only the first line has to fit.
	EXPECT_EQ(read(file("g", "tok\n" + std::string(10000, ' '))), "tok");
}

TEST_F(ZelTokenFile, Refused)
{
	struct {
		std::string data;
		mode_t mode;
		const char *cause;
	} cases[] = {
		{ "", 0600, "!empty token" },
		{ "\n", 0600, "!empty token" },
		{ " \t\r\n", 0600, "!empty token" },
		{ "\ntok\n", 0600, "!empty token" },
		{ "a b\n", 0600, "!the token holds a byte outside printable "
		    "ASCII 0x21-0x7e (at byte 2)" },
		{ " tok\n", 0600, "!the token holds a byte outside printable "
		    "ASCII 0x21-0x7e (at byte 1)" },
		{ "to\rk\n", 0600, "!the token holds a byte outside printable "
		    "ASCII 0x21-0x7e (at byte 3)" },
		{ std::string("to\0k", 4), 0600, "!the token holds a byte "
		    "outside printable ASCII 0x21-0x7e (at byte 3)" },
		{ "t\xc3\xa9\n", 0600, "!the token holds a byte outside "
		    "printable ASCII 0x21-0x7e (at byte 2)" },
		{ std::string(4097, 'x'), 0600,
		    "!first line longer than 4096 bytes" },
		{ "tok\n", 0644, "!group or others have access (mode 0644); "
		    "make it mode 0600" },
		{ "tok\n", 0640, "!group or others have access (mode 0640); "
		    "make it mode 0600" },
		{ "tok\n", 0602, "!group or others have access (mode 0602); "
		    "make it mode 0600" },
		{ "tok\n", 0610, "!group or others have access (mode 0610); "
		    "make it mode 0600" },
	};
	int i = 0;

	for (const auto &c : cases) {
		SCOPED_TRACE(i);
		EXPECT_EQ(read(file("t" + std::to_string(i++), c.data, c.mode)),
		    c.cause);
	}
}

TEST_F(ZelTokenFile, OnlyARegularFileThatExists)
{
	std::string good = file("good", "tok\n");
	std::string fifo = dir + "/fifo", link = dir + "/link";

	EXPECT_EQ(read(dir + "/missing"),
	    "!cannot open: No such file or directory");
	EXPECT_EQ(read(dir), "!not a regular file");
	EXPECT_EQ(read("/dev/null"), "!not a regular file");
	// A FIFO without a writer: refused at once, not waited for.
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	EXPECT_EQ(read(fifo), "!not a regular file");
	ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
	EXPECT_EQ(read(link), "!is a symbolic link");
	EXPECT_EQ(read(good), "tok");
}

TEST(ZelToken, ScrubEnv)
{
	std::vector<std::string> init = {
		"ZEL_AGENT_OPTS=-t off -T s3cret -s /run/st",
		"ZEL_NODE_FILE=/etc/zel-agent/nodes.conf",
		"GLUED=-Ts3cret",
		"ALONE=s3cret",
		"PATH=/usr/bin:/bin",
		"NOEQUALS s3cret",
		"s3cret=in the name only",
	};
	std::vector<std::vector<char>> bufs;
	std::vector<char *> envp;

	for (const auto &e : init) {
		bufs.emplace_back(e.begin(), e.end());
		bufs.back().push_back('\0');
	}
	for (auto &b : bufs)
		envp.push_back(b.data());
	envp.push_back(nullptr);

	EXPECT_EQ(zel_scrub_env(envp.data(), nullptr), 0u);
	EXPECT_EQ(zel_scrub_env(envp.data(), ""), 0u);
	EXPECT_EQ(zel_scrub_env(nullptr, "s3cret"), 0u);
	EXPECT_EQ(zel_scrub_env(envp.data(), "s3cret"), 4u);
	// Each string keeps its place and its length, the value all NUL.
	const char *after[] = {
		"ZEL_AGENT_OPTS=", "ZEL_NODE_FILE=/etc/zel-agent/nodes.conf",
		"GLUED=", "ALONE=", "PATH=/usr/bin:/bin", "", "s3cret=in the name only",
	};
	for (size_t i = 0; i < init.size(); i++) {
		SCOPED_TRACE(init[i]);
		EXPECT_EQ(envp[i], bufs[i].data());
		EXPECT_STREQ(envp[i], after[i]);
		EXPECT_EQ(bufs[i].size(), init[i].size() + 1);
		std::string whole(bufs[i].begin(), bufs[i].end());
		if (whole.find("s3cret") != std::string::npos) {
			EXPECT_EQ(i, 6u);
		}
	}
	EXPECT_EQ(zel_scrub_env(envp.data(), "s3cret"), 0u);
}
