// Logger: levels, streams, syslog printers, release.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qslog.h"

namespace {

struct Out {
	std::string out, err;
	int r_err, r_info, r_debug;
};

Out
log_all(int level)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, level);
	Out o;

	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	o.r_err = qslog_err(log, "e %d\n", 1);
	o.r_info = qslog_info(log, "i %s\n", "two");
	o.r_debug = qslog_debug(log, "d %u\n", 3u);
	fflush(stdout);
	o.out = testing::internal::GetCapturedStdout();
	o.err = testing::internal::GetCapturedStderr();
	qslog_free(&log);
	EXPECT_EQ(log, nullptr);
	return o;
}

}  // namespace

TEST(Qslog, LevelsReachTheirStreams)
{
	struct C {
		int level;
		std::string out;
		int r_info, r_debug;
	};
	for (const C &c : std::vector<C>{
	    {0, "", 0, 0},
	    {1, "i two\n", 6, 0},
	    {2, "i two\nd 3\n", 6, 4},
	    {7, "i two\nd 3\n", 6, 4},
	}) {
		SCOPED_TRACE(c.level);
		Out o = log_all(c.level);
		EXPECT_EQ(o.err, "e 1\n");
		EXPECT_EQ(o.r_err, 4);
		EXPECT_EQ(o.out, c.out);
		EXPECT_EQ(o.r_info, c.r_info);
		EXPECT_EQ(o.r_debug, c.r_debug);
	}
}

TEST(Qslog, RecordFields)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 1);

	EXPECT_EQ(log->magic, QSLOG_MAGIC);
	EXPECT_EQ(log->level, 1);
	EXPECT_EQ(log->info, log->debug);
	EXPECT_NE(log->err, log->info);
	qslog_free(&log);

	// Any output other than syslog means the standard streams.
	log = qslog_init(nullptr, 5, 0);
	struct qslog *fg = qslog_init(nullptr, QSLOG_FOREGROUND, 0);
	EXPECT_EQ(log->err, fg->err);
	EXPECT_EQ(log->info, fg->info);
	qslog_free(&log);
	qslog_free(&fg);
}

TEST(Qslog, FilteredCallTakesNoLock)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 0);

	// Held here: a call that tried to take it would never return.
	ASSERT_EQ(pthread_mutex_lock(&log->mtx), 0);
	EXPECT_EQ(qslog_info(log, "not shown\n"), 0);
	EXPECT_EQ(qslog_debug(log, "not shown\n"), 0);
	ASSERT_EQ(pthread_mutex_unlock(&log->mtx), 0);
	qslog_free(&log);
}

TEST(Qslog, WantsWhatTheLevelPrints)
{
	for (int level : {0, 1, 2, 7}) {
		struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, level);

		for (int sev : {QSLOG_ERR, QSLOG_INFO, QSLOG_DEBUG})
			EXPECT_EQ(qslog_wants(log, sev), level >= sev)
			    << level << " " << sev;
		qslog_free(&log);
	}
}

TEST(Qslog, SyslogPrintersWriteNoStream)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_SYSLOG, 2);

	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	EXPECT_EQ(qslog_err(log, "zel-agent: test %d\n", 1), 1);
	EXPECT_EQ(qslog_info(log, "zel-agent: test %d\n", 2), 1);
	EXPECT_EQ(qslog_debug(log, "zel-agent: test %d\n", 3), 1);
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_NE(log->info, log->debug);
	qslog_free(&log);
}

TEST(Qslog, ThreadsLogWholeMessages)
{
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 2);
	std::vector<std::thread> th;

	testing::internal::CaptureStdout();
	for (int t = 0; t < 4; t++)
		th.emplace_back([log, t] {
			for (int i = 0; i < 200; i++)
				qslog_debug(log, "thread %d message %d %s\n", t, i,
				    "with some text to make it longer");
		});
	for (std::thread &t : th)
		t.join();
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	size_t lines = 0, pos = 0, nl;
	while ((nl = out.find('\n', pos)) != std::string::npos) {
		std::string line = out.substr(pos, nl - pos);
		int t, i;
		char rest[64];
		EXPECT_EQ(sscanf(line.c_str(), "thread %d message %d %63[^\n]",
		    &t, &i, rest), 3) << line;
		EXPECT_STREQ(rest, "with some text to make it longer");
		lines++;
		pos = nl + 1;
	}
	EXPECT_EQ(lines, 800u);
	qslog_free(&log);
}

TEST(QslogDeathTest, BrokenRecordAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(qslog_err(nullptr, "x\n"), "Assert error in qslog_print");
	struct qslog *log = qslog_init(nullptr, QSLOG_FOREGROUND, 0);
	log->magic = 1;
	EXPECT_DEATH(qslog_debug(log, "x\n"), "Assert error in qslog_print");
	EXPECT_DEATH(qslog_wants(log, QSLOG_DEBUG),
	    "Assert error in qslog_wants");
	EXPECT_DEATH(qslog_wants(nullptr, QSLOG_ERR),
	    "Assert error in qslog_wants");
	log->magic = QSLOG_MAGIC;
	qslog_free(&log);
}
