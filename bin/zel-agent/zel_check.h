// What a start would find wrong: the paths, the CA files, the map; -K.
#pragma once

#include <string>
#include <vector>

#include "zel.h"

// -c and -C are read only for HTTPS peers whose certificates are checked.
bool zel_ca_needed(const struct zel_opts *opts, const cluster_s *clusters);
// Why -c or -C could not serve, each as "CA file (-c) PATH: cause".
std::vector<std::string> zel_ca_problems(const struct zel_opts *opts);
// The paths a start needs: problems said on standard error, counted;
// what is only a warning goes into *warnings.
unsigned zel_check_paths(const struct zel_opts *opts, std::vector<std::string> *warnings);
// "a, b, c", sorted, for a message that says a name is not among them.
std::string zel_node_names(const cluster_s &clusters);
// Maps that load but can never send, or send twice to one place.
std::vector<std::string> zel_map_warnings(const struct zel_opts *opts);
// Said at a start and after a reload.
void zel_say_map_warnings(struct zel *zel);
// "node NAME in cluster CL; N clusters, M peers"
std::string zel_map_summary(const struct zel_opts *opts);
// -K: every problem said, then status 1; or "configuration OK" and 0.
[[noreturn]] void zel_check_config(const struct zel_opts *opts);
