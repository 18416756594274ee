// The node file: zel_map_load on a file holding the input, then the map it built
// is checked and released.
#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "zel_map.h"

// Runs zel_map_load on fuzzed bytes and checks what it hands back. fuzz_one_node_file loads the
// whole input as a node file, then walks the clusters and nodes: names, hosts and ports must have
// a legal form, and no two clusters and no two nodes may share a name. An input that starts with
// 'A' may first go to check_one_address, which puts the rest in a one-node file and compares the
// loader's answer with that of model_addr. Both paths call init before the load and free the list
// after it, refused or not.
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

// The address rule written out a second time, independently, to compare
// with check_addr on one node line.
struct addr_model {
	// While this is false the other members may be half filled and mean nothing.
	bool ok;
	uint32_t https;
	std::string host, port;
};

static addr_model
model_addr(std::string_view t)
{
	addr_model m = {false, 0, "", ""};
	size_t i = 0;

	if (t.substr(0, 8) == "https://") {
		m.https = 1;
		t.remove_prefix(8);
	} else if (t.substr(0, 7) == "http://") {
		t.remove_prefix(7);
	}
	if (t.empty())
		return m;
	if (t[0] == '[') {
		int colons = 0, digits = 0, run = 0;
		bool dbl = false, closed = false;

		for (i = 1; i < t.size() && !closed; i++) {
			char c = t[i];
			if (c == ':') {
				if (++colons > 7)
					return m;
				digits = 0;
				// A second "::" is refused here. ":::" gets past, as run goes on to 3, and is left
				// to inet_pton below.
				if (++run == 2) {
					if (dbl)
						return m;
					dbl = true;
				}
			} else if (isxdigit((unsigned char)c)) {
				if (++digits > 4)
					return m;
				run = 0;
			} else if (c == ']') {
				// The last group needs digits unless "::" ends the address, and without a "::" all
				// seven colons must be there: [::] passes, [1:2] does not.
				if (!((digits > 0 || run >= 2) && (colons == 7 || dbl)))
					return m;
				closed = true;
			} else {
				return m;
			}
		}
		if (!closed)
			return m;
	} else {
		int dots = 0, run = 0, val = 0;

		for (i = 0; i < t.size(); i++) {
			char c = t[i];
			if (c == '.') {
				if (++dots > 3 || ++run >= 2)
					return m;
				val = 0;
			} else if (c >= '0' && c <= '9') {
				val = val * 10 + (c - '0');
				if (val > 255)
					return m;
				run = 0;
			} else {
				break;
			}
		}
		if (dots < 3)
			return m;
	}
	// i stands just past the host. For IPv6 the loop steps over ']' before it sees closed, so the
	// brackets are part of host.
	m.host = std::string(t.substr(0, i));
	// Leading zeros and empty groups mean another address to libcurl.
	{
		unsigned char buf[16];
		bool v6 = m.host[0] == '[';
		std::string bare = v6 ? m.host.substr(1, m.host.size() - 2) : m.host;

		if (inet_pton(v6 ? AF_INET6 : AF_INET, bare.c_str(), buf) != 1)
			return m;
	}
	if (i == t.size()) {
		m.port = m.https ? "443" : "80";
	} else if (t[i] == ':') {
		long v = 0;
		for (char c : t.substr(i + 1)) {
			if (c < '0' || c > '9')
				return m;
			v = v * 10 + (c - '0');
			if (v > 65535)
				return m;
		}
		m.port = std::string(t.substr(i + 1));
	} else {
		return m;
	}
	m.ok = true;
	return m;
}

// Input "A<address>": the node line "n = <address>" against the model.
static void
check_one_address(std::string_view a)
{
	std::string file = "[c]\nn = " + std::string(a) + "\n";
	cluster_s clusters;
	addr_model m = model_addr(a);

	std::string err;

	clusters.init();
	int ok = zel_map_load(fuzz_scratch_file(file.data(), file.size()),
	    &clusters, &err);
	zel_node *nd = clusters.first != nullptr ? clusters.first->nodes.first : nullptr;
	FUZZ_CHECK(ok == (m.ok ? 1 : 0));
	// A refused address must leave no node behind, even if its cluster was made.
	FUZZ_CHECK((nd != nullptr) == m.ok);
	if (nd != nullptr) {
		FUZZ_CHECK(nd->https == m.https);
		FUZZ_CHECK(m.host == nd->addr);
		FUZZ_CHECK(m.port == nd->port);
	}
	zel_free_cluster_list(&clusters);
}

int
fuzz_one_node_file(const uint8_t *data, size_t size)
{
	if (size > 1 && data[0] == 'A') {
		// The set of characters below is given its length, 8, so that the NUL in it counts.
		std::string_view a((const char *)data + 1, size - 1);
		// One token: no blank, '=', line end or NUL.
		if (a.find_first_of(std::string_view(" \t\n\v\f\r=\0", 8)) == std::string_view::npos)
			check_one_address(a);
	}

	cluster_s clusters;
	std::set<std::string> cnames, nnames;
	const char *path = fuzz_scratch_file(data, size);

	std::string err;

	clusters.init();
	int ok = zel_map_load(path, &clusters, &err);
	// A refusal says why, and only a refusal does.
	FUZZ_CHECK(ok == err.empty());
	FUZZ_CHECK(err.empty() || err.back() == '\n');

	for (zel_cluster *cl : clusters) {
		FUZZ_CHECK(cl->magic == ZEL_CLUSTER_MAGIC);
		FUZZ_CHECK(cl->name != nullptr);
		FUZZ_CHECK(name_ok(cl->name));
		FUZZ_CHECK(cnames.insert(cl->name).second);
		for (zel_node *nd : cl->nodes) {
			FUZZ_CHECK(nd->magic == ZEL_NODE_MAGIC);
			FUZZ_CHECK(nd->refcnt == 1);
			FUZZ_CHECK(nd->name != nullptr && *nd->name != '\0');
			FUZZ_CHECK(name_ok(nd->name));
			// nnames spans all the clusters, so a node name may not come back in another cluster
			// either.
			FUZZ_CHECK(nnames.insert(nd->name).second);
			FUZZ_CHECK(nd->cluster != nullptr && strcmp(nd->cluster, cl->name) == 0);
			FUZZ_CHECK(nd->https <= 1);
			FUZZ_CHECK(nd->addr != nullptr && host_ok(nd->addr));
			FUZZ_CHECK(nd->port != nullptr && port_ok(nd->port));
			FUZZ_CHECK(nd->peer == nullptr && nd->peer_free == nullptr);
		}
	}
	zel_free_cluster_list(&clusters);
	// Freeing must also empty the list itself, or it would still lead to freed clusters.
	FUZZ_CHECK(clusters.empty());
	return 0;
}
