// The fuzz targets' bodies, one per fuzz_NAME.cc, each with the signature of
// libFuzzer's entry point. fuzz_main.cc makes one of them a fuzzer's entry
// point; the unit suite replays the seeds and regressions through the same
// functions.
#pragma once

#include <cstddef>
#include <cstdint>

int fuzz_one_transcript(const uint8_t *data, size_t size);
int fuzz_one_qsl_reader(const uint8_t *data, size_t size);
int fuzz_one_node_file(const uint8_t *data, size_t size);
int fuzz_one_req_build(const uint8_t *data, size_t size);
int fuzz_one_qsl_cb(const uint8_t *data, size_t size);
int fuzz_one_nginx_line(const uint8_t *data, size_t size);
