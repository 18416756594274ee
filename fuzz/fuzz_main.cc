// libFuzzer's entry point for one target: ZEL_FUZZ_ONE names its body.
#include "fuzz_targets.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return ZEL_FUZZ_ONE(data, size);
}
