// The fuzz targets' checks on their seeds and on every input that once
// failed (fuzz/corpus/TARGET, fuzz/regressions/TARGET), in every build of the
// suite, not only in the clang fuzzing tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qslog.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"
#include "zel.h"
#include "zel_qsl.h"
#include "zel_req.h"

#include "../../fuzz/fuzz_util.cc"
#include "../../fuzz/fuzz_tx.cc"

// Each target in a namespace of its own, its entry point renamed (C names
// know no namespaces).
#define LLVMFuzzerTestOneInput fuzz_one_transcript
namespace t_transcript {
#include "../../fuzz/fuzz_transcript.cc"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_one_qsl_reader
namespace t_qsl_reader {
#include "../../fuzz/fuzz_qsl_reader.cc"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_one_node_file
namespace t_node_file {
#include "../../fuzz/fuzz_node_file.cc"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_one_req_build
namespace t_req_build {
#include "../../fuzz/fuzz_req_build.cc"
}
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput fuzz_one_qsl_cb
namespace t_qsl_cb {
#include "../../fuzz/fuzz_qsl_cb.cc"
}
#undef LLVMFuzzerTestOneInput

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
	EXPECT_GT(replay("fuzz_transcript", t_transcript::fuzz_one_transcript), 0u);
}

TEST(FuzzRegressions, BinaryLogReaderAndGrouping)
{
	EXPECT_GT(replay("fuzz_qsl_reader", t_qsl_reader::fuzz_one_qsl_reader), 0u);
}

TEST(FuzzRegressions, NodeFile)
{
	EXPECT_GT(replay("fuzz_node_file", t_node_file::fuzz_one_node_file), 0u);
}

TEST(FuzzRegressions, RequestBuilder)
{
	EXPECT_GT(replay("fuzz_req_build", t_req_build::fuzz_one_req_build), 0u);
}

TEST(FuzzRegressions, TransactionSelection)
{
	EXPECT_GT(replay("fuzz_qsl_cb", t_qsl_cb::fuzz_one_qsl_cb), 0u);
}
