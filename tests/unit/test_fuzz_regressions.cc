// The fuzz targets' checks on their seeds and on every input that once
// failed (fuzz/corpus/TARGET, fuzz/regressions/TARGET), in every build of the
// suite, not only in the clang fuzzing tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_targets.h"

namespace fs = std::filesystem;

static size_t
replay(const char *target, int (*one)(const uint8_t *, size_t))
{
	size_t n = 0;

	for (const char *kind : {"corpus", "regressions"}) {
		fs::path dir = fs::path(ZEL_SOURCE_DIR) / "fuzz" / kind / target;
		if (!fs::is_directory(dir))
			continue;
		for (const auto &e : fs::directory_iterator(dir)) {
			std::ifstream f(e.path(), std::ios::binary);
			std::string data((std::istreambuf_iterator<char>(f)),
			    std::istreambuf_iterator<char>());
			SCOPED_TRACE(e.path().string());
			EXPECT_EQ(one((const uint8_t *)data.data(), data.size()), 0);
			n++;
		}
	}
	return n;
}

TEST(FuzzRegressions, Transcript)
{
	EXPECT_GT(replay("fuzz_transcript", fuzz_one_transcript), 0u);
}

TEST(FuzzRegressions, BinaryLogReaderAndGrouping)
{
	EXPECT_GT(replay("fuzz_qsl_reader", fuzz_one_qsl_reader), 0u);
}

TEST(FuzzRegressions, NodeFile)
{
	EXPECT_GT(replay("fuzz_node_file", fuzz_one_node_file), 0u);
}

TEST(FuzzRegressions, RequestBuilder)
{
	EXPECT_GT(replay("fuzz_req_build", fuzz_one_req_build), 0u);
}

TEST(FuzzRegressions, TransactionSelection)
{
	EXPECT_GT(replay("fuzz_qsl_cb", fuzz_one_qsl_cb), 0u);
}

TEST(FuzzRegressions, NginxAccessLogLine)
{
	EXPECT_GT(replay("fuzz_nginx_line", fuzz_one_nginx_line), 0u);
}
