// Settings and agent state: the option table, defaults, zel_init.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "qslog.h"
#include "zel.h"

TEST(ZelOpts, OptionTableIsConsistent)
{
	std::string optstring, synopsis;
	unsigned i;

	ASSERT_EQ(qopt_spec.qopt_list_n, 18u);
	for (i = 0; i < qopt_spec.qopt_list_n; i++) {
		const qopt_list &o = qopt_spec.qopt_list[i];
		SCOPED_TRACE(o.option);
		optstring += o.option;
		synopsis += std::string(" ") + o.synopsis;
		ASSERT_NE(qopt_spec.qopt_usage[i][0], nullptr);
		EXPECT_STREQ(qopt_spec.qopt_usage[i][0], o.synopsis);
		EXPECT_STREQ(qopt_spec.qopt_usage[i][1], o.desc);
		EXPECT_NE(o.ldesc, nullptr);
	}
	EXPECT_EQ(qopt_spec.qopt_usage[i][0], nullptr);
	EXPECT_EQ(qopt_spec.qopt_usage[i][1], nullptr);
	EXPECT_EQ(optstring, qopt_spec.qopt_optstring);
	EXPECT_STREQ(qopt_spec.qopt_optstring, "N:c:C:dDhL:m:n:p:P:r:s:t:T:v:kV");
	EXPECT_EQ(synopsis, qopt_spec.qopt_synopsis);
	EXPECT_EQ(synopsis.size(), 188u);
	// Six lines of parameters in the long description of -p.
	std::string p = qopt_spec.qopt_list[9].ldesc;
	EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 6);
	EXPECT_EQ(p.rfind("|  -p backlog_max=num ", 0), 0u);
}

TEST(ZelOpts, Defaults)
{
	zel_opts o{};

	o.magic = ZEL_OPTS_MAGIC;
	zel_opts_defaults(&o);
	EXPECT_EQ(o.nthreads, 10u);
	EXPECT_EQ(o.backlog_max, 1000u);
	EXPECT_EQ(o.url_maxlen, 4096u);
	EXPECT_EQ(o.verbose, 0u);
	EXPECT_EQ(o.is_foreground, 1u);
	EXPECT_EQ(o.req_timeout, 20000);
	EXPECT_EQ(o.connect_timeout, 3500);
	EXPECT_EQ(o.head_method, 1u);
	EXPECT_EQ(o.strict, 0u);
	EXPECT_EQ(o.insecure, 0u);
	EXPECT_EQ(o.stat_intvl, 60.0);
	EXPECT_EQ(o.token, nullptr);
	EXPECT_EQ(o.stat_file, nullptr);
	EXPECT_TRUE(o.clusters.empty());
	EXPECT_EQ(o.clusters.last, &o.clusters.first);
	EXPECT_EQ(o.self, nullptr);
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
