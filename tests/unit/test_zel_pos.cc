// The live log's position file: written and read back, refused, and the
// resume decision on real files.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zel_pos.h"

namespace {

// Gives each test a fresh directory of its own and removes it with everything in it at the end.
// Not to be copied: every copy's destructor would remove the same path.
struct TmpDir {
	std::string path;

	TmpDir()
	{
		char t[] = "/tmp/zel-pos-XXXXXX";

		path = mkdtemp(t);
	}
	~TmpDir()
	{
		std::string cmd = "rm -rf '" + path + "'";

		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	std::string operator/(const char *name) const { return path + "/" + name; }
};

// Opening with "w" empties an existing file but keeps its inode, which ResumeTable needs for its
// rows on the same inode. A failed open ends only this function; the calling test runs on, marked
// as failed.
void
put(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "w");

	ASSERT_NE(f, nullptr);
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
}

std::string
get(const std::string &path)
{
	std::string s;
	char buf[4096];
	size_t n;
	FILE *f = fopen(path.c_str(), "r");

	if (f == nullptr)
		return "";
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

// Byte for byte what a save of {2049, 77, 8, 0xff, 100, 300} has to produce: a first line with the
// format's number, then the fields in order, the hash as 16 hex digits and the others in decimal.
const char GOOD[] = "zel-agent position 1\ndev=2049\nino=77\nprefix_len=8\n"
    "prefix_hash=00000000000000ff\noffset=100\nread=300\n";

TEST(PosFile, WrittenAndReadBack)
{
	TmpDir d;
	std::string err, p = d / "pos";
	zel_pos_rec r{2049, 77, 8, 0xff, 100, 300}, back{};

	ASSERT_TRUE(zel_pos_save(p.c_str(), &r, err)) << err;
	EXPECT_EQ(get(p), GOOD);
	ASSERT_EQ(zel_pos_load(p.c_str(), &back, err), ZEL_POS_OK) << err;
	EXPECT_EQ(memcmp(&r, &back, sizeof r), 0);
	// Replaced whole, nothing left beside it.
	r.offset = r.read = UINT64_MAX;
	ASSERT_TRUE(zel_pos_save(p.c_str(), &r, err)) << err;
	ASSERT_EQ(zel_pos_load(p.c_str(), &back, err), ZEL_POS_OK) << err;
	EXPECT_EQ(back.offset, UINT64_MAX);
	// ls -A counts dot files as well, so a temporary file left by the save would make the count 2.
	EXPECT_EQ(system(("test $(ls -A '" + d.path + "' | wc -l) -eq 1").c_str()), 0);
	// A directory that takes no file: said, the old file kept.
	EXPECT_FALSE(zel_pos_save((d / "none/pos").c_str(), &r, err));
	EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

TEST(PosFile, MissingIsAFirstStart)
{
	TmpDir d;
	std::string err;
	zel_pos_rec r{};

	EXPECT_EQ(zel_pos_load((d / "pos").c_str(), &r, err), ZEL_POS_NONE);
}

TEST(PosFile, CorruptTable)
{
	std::string good = GOOD;
	// Returns a changed copy of good. The text in from has to occur there: find would otherwise
	// give npos and replace would throw.
	auto with = [&](const std::string &from, const std::string &to) {
		std::string s = good;

		s.replace(s.find(from), from.size(), to);
		return s;
	};
	// Several rows miss by one: prefix_len 4097 is one more than the 4096 that ResumeTable sees
	// recorded for a long log, offset 301 one more than read 300.
	const std::string rows[] = {
	    "",
	    "zel-agent position 2\n",
	    good.substr(0, good.size() - 1),		// last line cut
	    good + "more=1\n",
	    with("ino=77\n", ""),
	    with("dev=2049", "dev=-1"),
	    with("dev=2049", "dev= 2049"),
	    with("ino=77", "ino=18446744073709551616"),	// 2^64
	    with("prefix_len=8", "prefix_len=4097"),
	    with("prefix_hash=00000000000000ff", "prefix_hash=xyz"),
	    with("offset=100", "offset=301"),		// beyond what was read
	    with("read=300", "read="),
	    std::string(2000, 'x'),
	};
	TmpDir d;
	std::string p = d / "pos";

	for (const std::string &text : rows) {
		std::string err;
		zel_pos_rec r{};

		put(p, text);
		EXPECT_EQ(zel_pos_load(p.c_str(), &r, err), ZEL_POS_CORRUPT) << text;
		EXPECT_FALSE(err.empty());
	}
}

TEST(PosFile, NotAFileIsRefused)
{
	TmpDir d;
	std::string err;
	zel_pos_rec r{};

	ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
	// Not waited on for a writer.
	EXPECT_EQ(zel_pos_load((d / "fifo").c_str(), &r, err), ZEL_POS_REFUSED);
	EXPECT_EQ(err, "not a regular file");
	ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
	EXPECT_EQ(zel_pos_load((d / "dir").c_str(), &r, err), ZEL_POS_REFUSED);
	put(d / "real", GOOD);
	ASSERT_EQ(symlink((d / "real").c_str(), (d / "link").c_str()), 0);
	EXPECT_EQ(zel_pos_load((d / "link").c_str(), &r, err), ZEL_POS_REFUSED);
	EXPECT_EQ(err, "is a symbolic link");
	// Root may read a file of mode 0, so this part would fail there.
	if (geteuid() != 0) {
		ASSERT_EQ(chmod((d / "real").c_str(), 0), 0);
		EXPECT_EQ(zel_pos_load((d / "real").c_str(), &r, err), ZEL_POS_REFUSED);
		EXPECT_NE(err.find("denied"), std::string::npos) << err;
	}
}

// The saved position of one log, and what each later state of the path
// resumes from.
TEST(PosFile, ResumeTable)
{
	TmpDir d;
	std::string log = d / "qsl.log", err;
	const std::string text = "QSLF\1\0\0\0" + std::string(6000, 'a');
	zel_pos_rec saved{};
	int fd;

	put(log, text);
	fd = open(log.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(zel_pos_ident(fd, &saved, err)) << err;
	close(fd);
	EXPECT_EQ(saved.prefix_len, 4096u);
	// Resuming takes a log of at least the 5000 bytes already read; the place to go on from is the
	// offset, 1000.
	saved.offset = 1000;
	saved.read = 5000;

	struct row {
		const char *what;
		void (*change)(const std::string &log, const std::string &text);
		uint64_t at;
		const char *why;	// in the message, "" for none
	} rows[] = {
	    {"the same", [](const std::string &, const std::string &) {}, 1000, ""},
	    {"grown", [](const std::string &l, const std::string &t) {
		put(l, t + "more");
	    }, 1000, ""},
	    {"shorter than read", [](const std::string &l, const std::string &t) {
		EXPECT_EQ(truncate(l.c_str(), 4999), 0);
		(void)t;
	    }, 0, "holds 4999 bytes"},
	    {"same inode, other records", [](const std::string &l, const std::string &t) {
		std::string o = t;

		// Byte 100 lies in the hashed first 4096 bytes, so only the prefix hash can tell this log
		// from the saved one: inode and length are unchanged.
		o[100] = 'b';
		put(l, o);
	    }, 0, "a log that is gone"},
	    {"another file", [](const std::string &l, const std::string &t) {
		// The new file is created while the old one still exists, so the two can't share an inode
		// number. This row has to stay last: later rows would rewrite the renamed file and never
		// get the saved inode back.
		put(l + ".new", t);
		EXPECT_EQ(rename((l + ".new").c_str(), l.c_str()), 0);
	    }, 0, "a log that is gone"},
	};
	for (const row &r : rows) {
		std::string why;

		put(log, text);
		r.change(log, text);
		fd = open(log.c_str(), O_RDONLY);
		ASSERT_GE(fd, 0);
		zel_pos_rec s = saved;
		EXPECT_EQ(zel_pos_resume(&s, fd, log.c_str(), why), r.at) << r.what;
		if (*r.why == '\0') {
			EXPECT_EQ(why, "") << r.what;
		} else {
			EXPECT_NE(why.find(r.why), std::string::npos) << r.what << ": " << why;
			// Both files are named.
			EXPECT_NE(why.find(log), std::string::npos) << why;
		}
		close(fd);
	}
}

}  // namespace
