// virez-bench's look at the server and at a bridge from outside: CPU time,
// memory, threads and descriptors, from /proc.
#include "samples.hpp"

#include "common.hpp"
#include "proc.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace {

// The process's proportional memory: all of it, and its anonymous and
// shared-memory part alone.
void pss_kib(pid_t pid, long &all, long &anon) {
    std::string rollup;
    if (!proc::read_file(proc::dir(pid) + "/smaps_rollup", rollup))
        return;
    all += proc::number(rollup, "Pss", 0);
    anon += proc::number(rollup, "Pss_Anon", 0) + proc::number(rollup, "Pss_Shmem", 0);
}

long fd_count(pid_t pid) {
    return std::max(proc::descriptors(pid), 0);
}

} // namespace

tree_sample sample_tree(pid_t root) {
    tree_sample t;
    if (root <= 0)
        return t;
    // Every process's parent, then the tree under root, parents before
    // children in a walk over the list.
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    std::vector<pid_t> pids;
    proc::processes(pids);
    for (const pid_t pid : pids) {
        proc::stat_line stat;
        if (proc::read_stat(pid, stat))
            parent_of.emplace_back(pid, stat.ppid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t at = 0; at < tree.size(); ++at)
        for (const auto &[pid, ppid] : parent_of)
            if (ppid == tree[at])
                tree.push_back(pid);
    for (const pid_t pid : tree) {
        proc::stat_line stat;
        // A child's time counts once: in its own line while it runs, in its
        // parent's reaped children's once it has been waited for.
        if (!proc::read_stat(pid, stat)) {
            if (pid == root)
                return t;
            continue;
        }
        t.cpu_s += proc::cpu_seconds(stat, true);
        pss_kib(pid, t.pss_kib, t.pss_anon_kib);
        t.fds += fd_count(pid);
        ++t.processes;
    }
    t.ok = true;
    return t;
}

proc_sample sample_settled(pid_t pid, const proc_sample &before, std::int64_t deadline_ns) {
    proc_sample after;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        after = sample(pid);
    } while (after.ok && (after.fds > before.fds || after.threads > before.threads) &&
             now_ns() < deadline_ns);
    return after;
}

proc_sample sample(pid_t pid) {
    proc_sample s;
    if (pid <= 0)
        return s;
    proc::stat_line stat;
    s.ok = proc::read_stat(pid, stat);
    s.cpu_s = proc::cpu_seconds(stat);
    std::string status;
    if (proc::read_file(proc::dir(pid) + "/status", status)) {
        s.rss_kib = proc::number(status, "VmRSS", 0);
        s.threads = proc::number(status, "Threads", 0);
    }
    s.fds = fd_count(pid);
    return s;
}

// How many more games the server's descriptor limit leaves room for.
long games_room(pid_t pid) {
    long long soft = 0;
    proc::descriptor_limit(pid, soft);
    // Two descriptors a game, and one left over for the server's next accept.
    return (static_cast<long>(soft) - fd_count(pid) - 1) / 2;
}

} // namespace bench
