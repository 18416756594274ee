// The toolkit's main loop on real sources: a FIFO, the live log; signals.
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_reader.h"
#include "quarryapi/qtim.h"
#include "quarryapi/qut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every option the toolkit takes.
const qopt_list every_row[] = {
	{"d", "[-d]", ""}, {"D", "[-D]", ""}, {"L:", "[-L N]", ""}, {"n:", "[-n DIR]", ""},
	{"P:", "[-P FILE]", ""}, {"r:", "[-r FILE]", ""}, {"t:", "[-t S]", ""},
};
const qopt_spec every_option = {every_row, sizeof every_row / sizeof every_row[0]};

struct QUT *the_qut;
std::atomic<int> n_groups, n_hups;
std::vector<std::string> events;	// main thread only
std::vector<uint32_t> group_ids;	// main thread only
std::vector<size_t> group_records;	// main thread only

void
handler(int sig)
{
	if (the_qut != nullptr)
		QUT_Signaled(the_qut, sig);
}

int
on_group(struct QSL *, struct QSL_transaction *const trans[], void *priv)
{
	size_t n = 0;

	EXPECT_EQ(priv, &events);
	for (unsigned i = 0; trans[i] != nullptr; i++)
		while (QSL_Next(trans[i]->c))
			n++;
	group_records.push_back(n);
	group_ids.push_back(trans[0]->qxid);
	events.push_back("group " + std::to_string(trans[0]->qxid));
	n_groups++;
	return 0;
}

int
on_hup(void *qut)
{
	EXPECT_EQ(qut, the_qut);
	events.push_back("hup");
	n_hups++;
	return 0;
}

std::string
tmpdir()
{
	char tmpl[] = "/tmp/test_qut.XXXXXX";
	const char *d = mkdtemp(tmpl);

	EXPECT_NE(d, nullptr);
	return d != nullptr ? d : "";
}

std::vector<uint32_t>
header()
{
	return {0x464c5351u /* "QSLF" */, QSL_FILE_VERSION};
}

// A complete request group with one backend fetch.
std::vector<uint32_t>
group(uint32_t id)
{
	std::vector<uint32_t> w;

	QSL_Encode(w, SLT_Begin, id, "req 0 rxreq");
	QSL_Encode(w, SLT_ReqURL, id, "/" + std::to_string(id));
	QSL_Encode(w, SLT_Link, id, "bereq " + std::to_string(id + 1) + " fetch");
	QSL_Encode(w, SLT_Begin, id + 1, "bereq " + std::to_string(id) + " fetch");
	QSL_Encode(w, SLT_End, id + 1, "");
	QSL_Encode(w, SLT_End, id, "");
	return w;
}

void
put(int fd, const std::vector<uint32_t> &w, size_t from = 0, size_t to = SIZE_MAX)
{
	const char *p = reinterpret_cast<const char *>(w.data());
	size_t n = w.size() * 4;

	to = std::min(to, n);
	ASSERT_EQ(write(fd, p + from, to - from), (ssize_t)(to - from));
}

void
write_file(const std::string &path, const std::vector<uint32_t> &w)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	put(fd, w);
	close(fd);
}

bool
wait_for(const std::atomic<int> &v, int want)
{
	double end = QTIM_mono() + 20;

	while (v.load() < want && QTIM_mono() < end)
		QTIM_sleep(0.005);
	return v.load() >= want;
}

class QutTest : public ::testing::Test {
protected:
	void SetUp() override {
		n_groups = 0;
		n_hups = 0;
		events.clear();
		group_ids.clear();
		dir = tmpdir();
		QUT_Signal(handler);
		fresh();
	}
	// A new context, for one more case in the same test.
	void fresh() {
		if (the_qut != nullptr)
			QUT_Fini(&the_qut);
		n_groups = 0;
		group_ids.clear();
		group_records.clear();
		the_qut = QUT_Init("test_qut", 0, nullptr, &every_option);
		the_qut->dispatch_f = on_group;
		the_qut->dispatch_priv = &events;
		the_qut->sighup_f = on_hup;
		the_qut->g_arg = QSL_g_request;
	}
	// Runs the main loop here while feed works on the log from a thread of
	// its own, then ends the loop with sig; the loop's result.
	int main_fed_by(int sig, const std::function<void()> &feed) {
		std::atomic<int> rc{-5};
		std::thread t([&] {
			feed();
			kill(getpid(), sig);
			double end = QTIM_mono() + 20;
			while (rc == -5 && QTIM_mono() < end)
				QTIM_sleep(0.005);
		});
		rc = QUT_Main(the_qut);
		t.join();
		return rc;
	}
	void TearDown() override {
		if (the_qut != nullptr)
			QUT_Fini(&the_qut);
		EXPECT_EQ(the_qut, nullptr);
		(void)!system(("rm -rf " + dir).c_str());
	}
	std::string dir;
};

// A FIFO that stays open and silent: the hang-up is served between two
// groups, and termination ends the wait.
TEST_F(QutTest, FifoHangupAndTermination)
{
	std::string fifo = dir + "/log.fifo";
	int fd = -1;

	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	ASSERT_EQ(QUT_Arg(the_qut, 'r', fifo.c_str()), 1);
	QUT_Setup(the_qut);
	// The writer keeps the FIFO open: the loop must not wait for its end.
	EXPECT_EQ(main_fed_by(SIGTERM, [&] {
		fd = open(fifo.c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		put(fd, header());
		put(fd, group(10));
		ASSERT_TRUE(wait_for(n_groups, 1));
		kill(getpid(), SIGHUP);
		ASSERT_TRUE(wait_for(n_hups, 1));
		put(fd, group(20));
		ASSERT_TRUE(wait_for(n_groups, 2));
	}), 0);
	close(fd);
	EXPECT_EQ(events, (std::vector<std::string>{"group 10", "hup", "group 20"}));
}

TEST_F(QutTest, LiveHeadReadsToTheEndAndFlushes)
{
	std::vector<uint32_t> w = header(), g = group(30);

	w.insert(w.end(), g.begin(), g.end());
	QSL_Encode(w, SLT_Begin, 40, "req 0 rxreq");	// never ends
	write_file(dir + "/qsl.log", w);
	ASSERT_EQ(QUT_Arg(the_qut, 'n', dir.c_str()), 1);
	ASSERT_EQ(QUT_Arg(the_qut, 'd', nullptr), 1);
	ASSERT_EQ(QUT_Arg(the_qut, 't', "0"), 1);
	QUT_Setup(the_qut);
	EXPECT_EQ(QUT_Main(the_qut), 0);
	EXPECT_EQ(group_ids, (std::vector<uint32_t>{30, 40}));
}

// Following: what was there at attach time is skipped, an appended record
// cut in two is waited for, a replaced file is read from its start.
TEST_F(QutTest, LiveFollowAppendAndReplace)
{
	std::string log = dir + "/qsl.log";
	std::vector<uint32_t> w = header(), g = group(50);

	w.insert(w.end(), g.begin(), g.end());
	write_file(log, w);
	ASSERT_EQ(QUT_Arg(the_qut, 'n', dir.c_str()), 1);
	ASSERT_EQ(QUT_Arg(the_qut, 't', "2"), 1);
	QUT_Setup(the_qut);
	EXPECT_EQ(main_fed_by(SIGINT, [&] {
		int fd = open(log.c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		std::vector<uint32_t> g2 = group(60);
		put(fd, g2, 0, 13);	// a record cut after its first word
		QTIM_sleep(0.1);
		put(fd, g2, 13);
		close(fd);
		ASSERT_TRUE(wait_for(n_groups, 1));

		std::vector<uint32_t> nw = header(), g3 = group(70);
		nw.insert(nw.end(), g3.begin(), g3.end());
		write_file(dir + "/new.log", nw);
		ASSERT_EQ(rename((dir + "/new.log").c_str(), log.c_str()), 0);
		ASSERT_TRUE(wait_for(n_groups, 2));
	}), 0);
	EXPECT_EQ(group_ids, (std::vector<uint32_t>{60, 70}));
}

// What the main loop returns for a log that ends, or cannot be read to
// its end: the groups before the damage are delivered all the same.
TEST_F(QutTest, MainLoopResultForEveryEnd)
{
	std::vector<uint32_t> good = header(), g = group(10), cut = group(20);
	const std::vector<uint32_t> no_nul = {(uint32_t)SLT_ReqURL << 24, 20, 0x64636261u};
	const std::vector<uint32_t> text = {0x69616c70u, 0x6574206eu, 0x0a7478u};
	std::string log = dir + "/qsl.log";

	good.insert(good.end(), g.begin(), g.end());
	cut.resize(3);	// the first record stops inside its payload
	struct {
		const char *name;
		std::vector<std::vector<uint32_t>> parts;
		bool live;
		int want;
		std::vector<uint32_t> groups;
	} cases[] = {
		{"whole -r file", {good}, false, 0, {10}},
		{"-r file cut in a record", {good, cut}, false, QSL_READ_DAMAGED, {10}},
		{"corrupt -r record", {good, no_nul}, false, QSL_READ_DAMAGED, {10}},
		{"whole live log with -d", {good}, true, 0, {10}},
		{"corrupt live record with -d", {good, no_nul}, true, QSL_READ_DAMAGED, {10}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint32_t> w;

		for (const auto &p : c.parts)
			w.insert(w.end(), p.begin(), p.end());
		write_file(log, w);
		fresh();
		if (c.live) {
			ASSERT_EQ(QUT_Arg(the_qut, 'n', dir.c_str()), 1);
			ASSERT_EQ(QUT_Arg(the_qut, 'd', nullptr), 1);
			ASSERT_EQ(QUT_Arg(the_qut, 't', "0"), 1);
		} else {
			ASSERT_EQ(QUT_Arg(the_qut, 'r', log.c_str()), 1);
		}
		QUT_Setup(the_qut);
		EXPECT_EQ(QUT_Main(the_qut), c.want);
		EXPECT_EQ(group_ids, c.groups);
	}

	// With -t off a live log that comes and is no log is returned, not
	// an end of the process: the program shuts down in its own order.
	ASSERT_EQ(unlink(log.c_str()), 0);
	fresh();
	ASSERT_EQ(QUT_Arg(the_qut, 'n', dir.c_str()), 1);
	ASSERT_EQ(QUT_Arg(the_qut, 't', "off"), 1);
	QUT_Setup(the_qut);
	write_file(log, text);
	EXPECT_EQ(QUT_Main(the_qut), QSL_READ_NOTLOG);
	EXPECT_TRUE(group_ids.empty());
}

// -t off: a hang-up is served while the log is not there yet; once it
// comes, what is appended is delivered, and termination still ends the loop.
TEST_F(QutTest, LiveWaitWithTimeoutOff)
{
	std::string inst = dir + "/inst", log = inst + "/qsl.log";

	ASSERT_EQ(QUT_Arg(the_qut, 'n', inst.c_str()), 1);
	ASSERT_EQ(QUT_Arg(the_qut, 't', "off"), 1);
	QUT_Setup(the_qut);
	EXPECT_EQ(main_fed_by(SIGTERM, [&] {
		kill(getpid(), SIGHUP);
		ASSERT_TRUE(wait_for(n_hups, 1));
		ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
		write_file(inst + "/new.log", header());
		ASSERT_EQ(rename((inst + "/new.log").c_str(), log.c_str()), 0);
		// What is there when the loop attaches is skipped: append until
		// a group comes through.
		int fd = open(log.c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		for (uint32_t id = 100; id < 100 + 2 * 400 && n_groups.load() == 0; id += 2) {
			put(fd, group(id));
			QTIM_sleep(0.05);
		}
		close(fd);
		ASSERT_TRUE(wait_for(n_groups, 1));
	}), 0);
	ASSERT_GE(events.size(), 2u);
	EXPECT_EQ(events[0], "hup");
	EXPECT_EQ(events[1].rfind("group ", 0), 0u) << events[1];
}

// A file is read a block at a time: groups that cross blocks, records cut
// by a block's end and damage beyond the first block come out as they do
// from the same bytes read through a FIFO.
TEST_F(QutTest, FileReadsAsAStream)
{
	std::string log = dir + "/big.qsl", fifo = dir + "/big.fifo";
	std::vector<uint32_t> w = header(), bad;
	std::string big(40000, 'b');
	size_t bad_at;
	uint32_t id;

	// Pairs of groups whose records take turns, some of them long.
	for (id = 10; w.size() * 4 < (20u << 20); id += 4) {
		std::vector<uint32_t> g1 = group(id), g2 = group(id + 2);
		QSL_Encode(g1, SLT_ReqHeader, id, id % 3 == 0 ? big : "x-n: " + std::to_string(id));
		for (const uint32_t *p = g1.data(), *q = g2.data();
		    p < g1.data() + g1.size() || q < g2.data() + g2.size();) {
			if (p < g1.data() + g1.size()) {
				w.insert(w.end(), p, QSL_NEXT(p));
				p = QSL_NEXT(p);
			}
			if (q < g2.data() + g2.size()) {
				w.insert(w.end(), q, QSL_NEXT(q));
				q = QSL_NEXT(q);
			}
		}
	}
	QSL_Encode(w, SLT_Begin, id, "req 0 rxreq");	// left open
	QSL_Encode(bad, SLT_ReqURL, id, "/no-nul");
	bad.back() |= 0xff000000u;
	bad_at = w.size() * 4;
	w.insert(w.end(), bad.begin(), bad.end());
	QSL_Encode(w, SLT_End, id, "");
	write_file(log, w);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

	std::vector<uint32_t> ids[2];
	std::vector<size_t> records[2];
	std::string err[2];
	for (int i = 0; i < 2; i++) {
		fresh();
		ASSERT_EQ(QUT_Arg(the_qut, 'r', (i == 0 ? log : fifo).c_str()), 1);
		std::thread writer;
		if (i == 1)
			writer = std::thread([&] {
				int fd = open(fifo.c_str(), O_WRONLY);
				ASSERT_GE(fd, 0);
				put(fd, w);
				close(fd);
			});
		QUT_Setup(the_qut);
		::testing::internal::CaptureStderr();
		EXPECT_EQ(QUT_Main(the_qut), QSL_READ_DAMAGED);
		err[i] = ::testing::internal::GetCapturedStderr();
		if (writer.joinable())
			writer.join();
		ids[i] = group_ids;
		records[i] = group_records;
	}
	EXPECT_EQ(ids[0], ids[1]);
	EXPECT_EQ(records[0], records[1]);
	ASSERT_FALSE(ids[0].empty());
	EXPECT_EQ(ids[0].back(), id);	// the open group, flushed
	std::string at = "corrupt record at offset " + std::to_string(bad_at) +
	    " (record without payload NUL)";
	EXPECT_NE(err[0].find(at), std::string::npos) << err[0];
	EXPECT_NE(err[1].find(at), std::string::npos) << err[1];

	// In log order a transaction covers what one read of 1 MiB into the
	// block buffer holds.
	size_t blocks = 0, before = 0;
	for (size_t s = 0, p = QSL_FILE_HEADER_LEN; p < bad_at; blocks++) {
		size_t e = std::min(s + (1u << 20), w.size() * 4);
		for (const uint32_t *r; p < bad_at; p += 4 * (size_t)(QSL_NEXT(r) - r), before++) {
			r = w.data() + p / 4;
			if (p + 4 * (size_t)(QSL_NEXT(r) - r) > e)
				break;
		}
		s = p;
	}
	fresh();
	the_qut->g_arg = QSL_g_raw;
	ASSERT_EQ(QUT_Arg(the_qut, 'r', log.c_str()), 1);
	QUT_Setup(the_qut);
	::testing::internal::CaptureStderr();
	EXPECT_EQ(QUT_Main(the_qut), QSL_READ_DAMAGED);
	EXPECT_NE(::testing::internal::GetCapturedStderr().find(at), std::string::npos);
	EXPECT_EQ(group_ids.size(), blocks);
	size_t n = 0;
	for (size_t r : group_records)
		n += r;
	EXPECT_EQ(n, before);
}

// The live log is read only when no one but its writer can have written
// it: a regular file, no link, writable by its owner alone, owned by root,
// this user or the owner of its directory.
TEST_F(QutTest, LiveLogFileChecks)
{
	const std::string inst = dir + "/inst", log = inst + "/qsl.log";
	const std::string others = "owned by uid 12345, neither root, this user "
	    "nor the owner of its directory";
	enum { plain, fifo, subdir, link_good, link_zero, dev_zero };
	const struct {
		const char *name;
		int kind;
		mode_t mode;
		uid_t file_uid, dir_uid;	// -1: as made
		std::string why;		// empty: attached
	} cases[] = {
	    {"0640", plain, 0640, (uid_t)-1, (uid_t)-1, ""},
	    {"0600", plain, 0600, (uid_t)-1, (uid_t)-1, ""},
	    {"0644", plain, 0644, (uid_t)-1, (uid_t)-1, ""},
	    {"0440", plain, 0440, (uid_t)-1, (uid_t)-1, ""},
	    {"group writes", plain, 0660, (uid_t)-1, (uid_t)-1,
		"group or others may write it (mode 0660)"},
	    {"others write", plain, 0602, (uid_t)-1, (uid_t)-1,
		"group or others may write it (mode 0602)"},
	    {"all write", plain, 0666, (uid_t)-1, (uid_t)-1,
		"group or others may write it (mode 0666)"},
	    {"sticky and all", plain, 01666, (uid_t)-1, (uid_t)-1,
		"group or others may write it (mode 1666)"},
	    {"FIFO", fifo, 0600, (uid_t)-1, (uid_t)-1, "not a regular file"},
	    {"directory", subdir, 0700, (uid_t)-1, (uid_t)-1, "not a regular file"},
	    {"link to a good log", link_good, 0640, (uid_t)-1, (uid_t)-1,
		"is a symbolic link"},
	    {"link to /dev/zero", link_zero, 0640, (uid_t)-1, (uid_t)-1,
		"is a symbolic link"},
	    {"/dev/zero", dev_zero, 0, (uid_t)-1, (uid_t)-1, "not a regular file"},
	    // Owners, as root only.
	    {"another user's", plain, 0640, 12345, (uid_t)-1, others},
	    {"the directory owner's", plain, 0640, 12345, 12345, ""},
	    {"root's in another user's directory", plain, 0640, 0, 12345, ""},
	    {"another user's, read only", plain, 0400, 12345, 54321, others},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if ((c.file_uid != (uid_t)-1 || c.dir_uid != (uid_t)-1) &&
		    geteuid() != 0)
			continue;	// no other owner to give
		(void)!system(("rm -rf " + inst).c_str());
		ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
		std::string path = log;
		switch (c.kind) {
		case plain:
			write_file(log, header());
			break;
		case fifo:
			ASSERT_EQ(mkfifo(log.c_str(), c.mode), 0);
			break;
		case subdir:
			ASSERT_EQ(mkdir(log.c_str(), c.mode), 0);
			break;
		case link_good:
			write_file(inst + "/good.log", header());
			ASSERT_EQ(symlink("good.log", log.c_str()), 0);
			break;
		case link_zero:
			ASSERT_EQ(symlink("/dev/zero", log.c_str()), 0);
			break;
		case dev_zero:
			path = "/dev/zero";
			break;
		}
		if (c.kind == plain) {
			ASSERT_EQ(chmod(log.c_str(), c.mode), 0);
		}
		if (c.file_uid != (uid_t)-1) {
			ASSERT_EQ(lchown(log.c_str(), c.file_uid, (gid_t)-1), 0);
		}
		if (c.dir_uid != (uid_t)-1) {
			ASSERT_EQ(chown(inst.c_str(), c.dir_uid, (gid_t)-1), 0);
		}
		QSL_reader *rd = QSL_ReaderLive("test_qut", path.c_str(), 0);
		const char *why = nullptr;
		int rc = QSL_ReaderAttach(rd, &why);
		if (c.why.empty()) {
			EXPECT_EQ(rc, 1) << why;
			EXPECT_EQ(QSL_ReaderAttached(rd), 1);
		} else {
			EXPECT_EQ(rc, 0);
			ASSERT_NE(why, nullptr);
			EXPECT_EQ(std::string(why), c.why);
			EXPECT_EQ(QSL_ReaderAttached(rd), 0);
		}
		QSL_ReaderDelete(&rd);
	}
}

// A replacement that others may have written is said once and not read;
// once it will do, it is.
TEST_F(QutTest, LiveLogReplacedByOneOthersMayWrite)
{
	std::string log = dir + "/qsl.log", next = dir + "/next.log";

	write_file(log, header());
	ASSERT_EQ(QUT_Arg(the_qut, 'n', dir.c_str()), 1);
	QUT_Setup(the_qut);
	::testing::internal::CaptureStderr();
	EXPECT_EQ(main_fed_by(SIGTERM, [&] {
		std::vector<uint32_t> w = header(), g = group(80);
		w.insert(w.end(), g.begin(), g.end());
		write_file(next, w);
		ASSERT_EQ(chmod(next.c_str(), 0666), 0);
		ASSERT_EQ(rename(next.c_str(), log.c_str()), 0);
		QTIM_sleep(0.3);
		EXPECT_EQ(n_groups.load(), 0);
		ASSERT_EQ(chmod(log.c_str(), 0640), 0);
		ASSERT_TRUE(wait_for(n_groups, 1));
	}), 0);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
	    "test_qut: " + log + ": group or others may write it (mode 0666)\n"
	    "test_qut: " + log + ": waiting for the log to be replaced\n");
	EXPECT_EQ(group_ids, (std::vector<uint32_t>{80}));
}

// A file cut after it was opened ends in a message and as damaged data,
// wherever the cut falls; one that grows is read to its new end.
TEST_F(QutTest, FileThatShrinksWhileRead)
{
	std::string log = dir + "/cut.qsl";
	std::vector<uint32_t> w = header(), more;
	uint32_t id;

	for (id = 10; w.size() * 4 < (3u << 20); id += 2) {
		std::vector<uint32_t> g = group(id);
		w.insert(w.end(), g.begin(), g.end());
	}
	more = group(id);
	const struct {
		const char *name;
		off_t cut;	// -1: grows instead
		int rc;
	} cases[] = {
		{"cut to nothing", 0, QSL_READ_DAMAGED},
		{"cut in the header", 3, QSL_READ_DAMAGED},
		{"cut in the first block", 4096, QSL_READ_DAMAGED},
		{"cut in the last block", (off_t)(w.size() * 4 - 100), QSL_READ_DAMAGED},
		{"grown", -1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_file(log, w);
		fresh();
		ASSERT_EQ(QUT_Arg(the_qut, 'r', log.c_str()), 1);
		QUT_Setup(the_qut);
		if (c.cut >= 0) {
			ASSERT_EQ(truncate(log.c_str(), c.cut), 0);
		} else {
			int fd = open(log.c_str(), O_WRONLY | O_APPEND);
			ASSERT_GE(fd, 0);
			put(fd, more);
			close(fd);
		}
		::testing::internal::CaptureStderr();
		EXPECT_EQ(QUT_Main(the_qut), c.rc);
		std::string err = ::testing::internal::GetCapturedStderr();
		if (c.rc != 0) {
			EXPECT_EQ(err, "test_qut: " + log + ": file shrank while read\n");
		} else {
			EXPECT_EQ(err, "");
			ASSERT_FALSE(group_ids.empty());
			EXPECT_EQ(group_ids.back(), id);
		}
	}
}

TEST_F(QutTest, OptionsTakenByTheToolkit)
{
	for (int opt : {'d', 'D'})
		EXPECT_EQ(QUT_Arg(the_qut, opt, nullptr), 1);
	for (int opt : {'L', 'n', 'P', 'r', 't'})
		EXPECT_EQ(QUT_Arg(the_qut, opt, "5"), 1);
	for (int opt : {'?', 'N', 'v', 'x', 'h'})
		EXPECT_EQ(QUT_Arg(the_qut, opt, "5"), 0);
	EXPECT_EQ(the_qut->L_arg, 5u);
	EXPECT_EQ(QUT_Arg(the_qut, 't', "off"), 1);
	EXPECT_LT(the_qut->t_arg, 0);
	EXPECT_EXIT(QUT_Arg(the_qut, 'L', "0"), ::testing::ExitedWithCode(1), "-L");
	EXPECT_EXIT(QUT_Arg(the_qut, 'L', "12x"), ::testing::ExitedWithCode(1), "-L");
	EXPECT_EXIT(QUT_Arg(the_qut, 't', "-1"), ::testing::ExitedWithCode(1), "-t");
	EXPECT_EXIT(QUT_Arg(the_qut, 't', "soon"), ::testing::ExitedWithCode(1), "-t");
	{
		// Only what the program's table offers.
		static const qopt_list rows[] = {{"d", "[-d]", "head"}};
		static const qopt_spec only_d = {rows, 1};
		QUT_Fini(&the_qut);
		the_qut = QUT_Init("test_qut", 0, nullptr, &only_d);
		EXPECT_EQ(QUT_Arg(the_qut, 'd', nullptr), 1);
		for (int opt : {'D', 'L', 'n', 'P', 'r', 't'})
			EXPECT_EQ(QUT_Arg(the_qut, opt, "5"), 0);
		EXPECT_EQ(the_qut->L_arg, 1000u);
		fresh();
	}
}

}  // namespace
