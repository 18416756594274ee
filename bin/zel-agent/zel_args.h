// The agent's command line.
#pragma once

struct zel_opts;

// Sets opts from the command line: defaults, then each option in order;
// loads the node file and finds this node. A refusal is said and ends the
// process with status 1. Whether -K asks for the check alone.
bool zel_parse_args(struct zel_opts *opts, int argc, char **argv);
