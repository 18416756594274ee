// The node file: zel_conf on a file holding the input, then the map it built
// is checked and released.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "zel.h"

static bool
name_ok(std::string_view s)
{
	for (unsigned char c : s)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
			return false;
	return true;
}

static bool
port_ok(std::string_view p)
{
	unsigned long v = 0;

	for (char c : p) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (unsigned)(c - '0');
		if (v > 65535)
			return false;
	}
	return true;
}

static bool
host_ok(std::string_view h)
{
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
		return h.substr(1, h.size() - 2).find_first_not_of(
		    "0123456789abcdefABCDEF:") == std::string_view::npos;
	return !h.empty() && h.find_first_not_of("0123456789.") == std::string_view::npos &&
	    std::count(h.begin(), h.end(), '.') == 3;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	cluster_s clusters;
	std::set<std::string> cnames, nnames;
	const char *path = fuzz_scratch_file(data, size);

	clusters.init();
	(void)zel_conf(path, &clusters);

	for (zel_cluster *cl = clusters.first; cl != nullptr; cl = cluster_s::next(cl)) {
		FUZZ_CHECK(cl->magic == ZEL_CLUSTER_MAGIC);
		FUZZ_CHECK(cl->name != nullptr);
		FUZZ_CHECK(name_ok(cl->name));
		FUZZ_CHECK(cnames.insert(cl->name).second);
		for (zel_node *nd = cl->nodes.first; nd != nullptr; nd = node_s::next(nd)) {
			FUZZ_CHECK(nd->magic == ZEL_NODE_MAGIC);
			FUZZ_CHECK(nd->refcnt == 1);
			FUZZ_CHECK(nd->name != nullptr && *nd->name != '\0');
			FUZZ_CHECK(name_ok(nd->name));
			FUZZ_CHECK(nnames.insert(nd->name).second);
			FUZZ_CHECK(nd->cluster != nullptr && strcmp(nd->cluster, cl->name) == 0);
			FUZZ_CHECK(nd->https <= 1);
			FUZZ_CHECK(nd->addr != nullptr && host_ok(nd->addr));
			FUZZ_CHECK(nd->port != nullptr && port_ok(nd->port));
			FUZZ_CHECK(nd->csh != nullptr);
			FUZZ_CHECK(nd->reqs.empty() && nd->n_backlog == 0 && nd->n_task == 0);
		}
	}
	zel_free_cluster_list(&clusters);
	FUZZ_CHECK(clusters.empty());
	return 0;
}
