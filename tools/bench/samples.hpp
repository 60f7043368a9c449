// The server's and a bridge's figures from /proc, through the tree's /proc
// reader (samples.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace bench {

struct proc_sample {
    bool ok = false;
    double cpu_s = 0;
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

// The server's CPU time, memory, threads and descriptors now; not ok when
// pid is 0 or gone.
proc_sample sample(pid_t pid);
// The server's figures once it has given back the descriptors and threads it
// held beyond `before`, sampled every 20 ms until it has or `deadline_ns`
// (now_ns's clock) has passed; the last sample either way.
proc_sample sample_settled(pid_t pid, const proc_sample &before, std::int64_t deadline_ns);
// How many more games the server's descriptor limit leaves room for.
long games_room(pid_t pid);

// A bridge's whole process tree, children included: CPU time (with that of
// children already reaped), proportional memory (PSS, from smaps_rollup),
// processes and descriptors. Its anonymous memory apart: the share of
// file-backed pages (code, libraries) moves as other processes map the same
// files, the bench's own among them.
struct tree_sample {
    bool ok = false;
    double cpu_s = 0;
    long pss_kib = 0;
    long pss_anon_kib = 0;
    long processes = 0;
    long fds = 0;
};
tree_sample sample_tree(pid_t root);

} // namespace bench
