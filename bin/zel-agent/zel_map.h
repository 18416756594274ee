// The node map: the node file's clusters and nodes as configured, loaded,
// searched and released. It knows nothing of what the engine hangs on a
// node at run time, so that a tool may load a map without the engine.
#pragma once

#include <cstdint>
#include <string>

#include "quarryapi/qas.h"
#include "quarryapi/qtq.h"

struct zel_peer;

struct zel_node {
	uint32_t magic;
#define ZEL_NODE_MAGIC		0x4f2ab1ccU
	int32_t refcnt;
	uint32_t https;
	char *cluster;		// name of the cluster the node was defined in
	char *name;
	char *addr;		// IPv4 text, or IPv6 with its brackets
	char *port;
	tq_link<zel_node> list;
	// What the engine attached, and what releases it with the last
	// reference; both null in a map without the engine.
	struct zel_peer *peer;
	void (*peer_free)(struct zel_node *nd);
};
using node_s = tq_head<zel_node, &zel_node::list>;

struct zel_cluster {
	uint32_t magic;
#define ZEL_CLUSTER_MAGIC	0x003af869U
	char *name;
	node_s nodes;
	tq_link<zel_cluster> list;
};
using cluster_s = tq_head<zel_cluster, &zel_cluster::list>;

// Loads the node file into clusters (the file's last cluster first); 1 when
// every line is valid. What refused it is appended to *err, lines ending in
// a line feed, for the caller to say; a refused load may leave records.
int zel_map_load(const char *filename, cluster_s *clusters, std::string *err);
// Builds a node with one reference and links it at the head of cl's nodes;
// takes over addr and port (heap strings).
zel_node *zel_node_new(const char *name, zel_cluster *cl, uint32_t https,
    char *addr, char *port);
zel_cluster *zel_cluster_new(const char *name);
// The first node called name, taken out of its cluster with the map's
// reference; null when none is.
zel_node *zel_map_take(cluster_s *clusters, const char *name);

// Drops one reference; the last releases the node and what is attached.
void zel_free_node(zel_node *nd);
void zel_free_node_list(node_s *nodes);
void zel_free_cluster_list(cluster_s *clusters);
