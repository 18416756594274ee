"""The world of processes the end-to-end tests, scripts/demo.sh and the
benchmarks run, by concern:

records    what the agent reads and writes: log records, node files, the
           status and metrics files, its output
procs      the build's binaries, child processes, free ports, FIFOs, the
           agent run on a node map of its own, the agent as a daemon
peers      recording peers, misbehaving and silent peers, a test CA
scenarios  wire scenarios as rows of data, and play()
nginx      nginx: the nginx.conf writer, the origin and its kinds of
           objects, nginx as our child, a cache node, the benchmarks' peers
cluster    a cache cluster (nodes, zel-nginx-conf, log sources, agents),
           and one cache node with its log source and agent
wan        network namespaces joined by a delaying link
"""
