// One run of the workload: the coordinator forks the bench processes, lets
// them seat their games, opens the window of traffic, samples the server and
// the bridge, and adds up what every process reports.
#include "run.hpp"

#include "proc.hpp"
#include "samples.hpp"
#include "seating.hpp"
#include "socat.hpp"
#include "websocket.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

namespace {

// The progress line on standard error: games seated, time, messages a second.
void progress(const char *what, const shared_block &sh, int workers, std::int64_t start,
              std::uint64_t &last_msgs, std::int64_t &last_t) {
    std::uint64_t seated = 0;
    std::uint64_t msgs = 0;
    for (int w = 0; w < workers; ++w) {
        seated += sh.workers.at(static_cast<std::size_t>(w)).seated.load();
        msgs += sh.workers.at(static_cast<std::size_t>(w)).received.load();
    }
    const std::int64_t now = now_ns();
    const double rate =
        now > last_t ? static_cast<double>(msgs - last_msgs) * 1e9 / static_cast<double>(now - last_t) : 0;
    last_msgs = msgs;
    last_t = now;
    std::fprintf(stderr, "\r\033[K%s: %" PRIu64 " games seated, %.1f s, %.0f messages/s", what, seated,
                 static_cast<double>(now - start) / 1e9, rate);
}

// The coordinator of one run: the bench processes it forks, the pipes that
// start their seating, the socat processes of the socat baseline, and the
// figures it adds up.
struct coordinator {
    const options &opt;
    mode how;
    result r;
    void *mem = nullptr;
    shared_block *sh = nullptr;
    pid_t server = 0;
    pid_t bridge = 0;
    std::vector<relay> relays;
    std::vector<pid_t> kids;
    std::vector<int> go;
    bool tty = isatty(STDERR_FILENO) != 0;
    // The progress line's: since the bench processes were forked.
    std::int64_t start = 0;
    std::int64_t last_progress = 0;
    std::uint64_t last_msgs = 0;
    std::int64_t last_t = 0;

    coordinator(const options &o, mode m) : opt(o), how(m) {}

    [[noreturn]] static void give_up(const char *what) {
        std::perror(what);
        std::exit(2);
    }

    // As many processes as the descriptors need, the shared memory, the
    // figures before, and the socat processes of the socat baseline.
    void prepare() {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        const auto per_process = static_cast<long>((lim.rlim_cur - SPARE_DESCRIPTORS) / 2);
        r.processes = static_cast<int>((opt.games + per_process - 1) / per_process);
        if (r.processes > MAX_WORKERS) {
            std::fprintf(stderr, "virez-bench: %ld games need more than %d processes\n", opt.games,
                         MAX_WORKERS);
            std::exit(2);
        }
        mem = mmap(nullptr, sizeof(shared_block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            give_up("virez-bench: mmap");
        sh = new (mem) shared_block();
        server = how == mode::server ? opt.server_pid : 0;
        bridge = how == mode::server ? opt.bridge_pid : 0;
        r.before = sample(server);
        r.bridge_before = sample_tree(bridge);
        if (how == mode::socat) {
            std::string error;
            if (!start_relays(opt.games, relays, error)) {
                stop_relays(relays);
                std::fprintf(stderr, "virez-bench: %s\n", error.c_str());
                std::exit(2);
            }
        }
    }

    // A bench process for each share of the games, each waiting on its pipe.
    void fork_workers() {
        const long share = (opt.games + r.processes - 1) / r.processes;
        for (int w = 0; w < r.processes; ++w) {
            const long first = w * share;
            const long count = std::min(share, opt.games - first);
            std::array<int, 2> fds{};
            if (pipe(fds.data()) != 0)
                give_up("virez-bench: pipe");
            std::fflush(nullptr);
            const pid_t kid = fork();
            if (kid == 0) {
                close(fds[1]);
                // Stopping socat is the coordinator's business alone; a bench
                // process outlives it by no more than a signal.
                std::signal(SIGINT, SIG_DFL);
                std::signal(SIGTERM, SIG_DFL);
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                run_worker(opt, how, *sh, w, static_cast<std::size_t>(first), static_cast<std::size_t>(count),
                           relays, fds[0]);
            }
            close(fds[0]);
            kids.push_back(kid);
            go.push_back(fds[1]);
        }
        start = now_ns();
        last_t = start;
    }

    void show() {
        if (tty && now_ns() - last_progress > 250'000'000) {
            last_progress = now_ns();
            const char *label = how == mode::server ? "virez" : (how == mode::direct ? "direct" : "socat");
            progress(label, *sh, r.processes, start, last_msgs, last_t);
        }
    }

    // A worker that ends early has failed: report it and stop the others.
    void check_kids() {
        for (std::size_t w = 0; w < kids.size(); ++w) {
            int status = 0;
            if (kids[w] <= 0 || waitpid(kids[w], &status, WNOHANG) != kids[w])
                continue;
            kids[w] = -1;
            const worker_stats &st = sh->workers.at(w);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                continue;
            if (tty)
                std::fputs("\r\033[K", stderr);
            std::fprintf(stderr, "virez-bench: %s\n",
                         st.error[0] != '\0' ? st.error.data() : "a bench process failed");
            for (const pid_t k : kids)
                if (k > 0)
                    kill(k, SIGKILL);
            for (const pid_t k : kids)
                if (k > 0)
                    waitpid(k, nullptr, 0);
            stop_relays(relays);
            std::exit(st.status != 0 ? st.status : 2);
        }
    }

    // One of the live counts over every bench process.
    [[nodiscard]] std::uint64_t count_of(std::atomic<std::uint64_t> worker_stats::*field) const {
        std::uint64_t n = 0;
        for (int w = 0; w < r.processes; ++w)
            n += (sh->workers.at(static_cast<std::size_t>(w)).*field).load();
        return n;
    }

    [[nodiscard]] bool any_left() const {
        return std::any_of(kids.begin(), kids.end(), [](pid_t k) { return k > 0; });
    }

    // Waits pause at a time until done says so, watching the bench processes.
    template <typename Done> void wait_until(Done done, std::chrono::milliseconds pause) {
        while (!done()) {
            check_kids();
            show();
            std::this_thread::sleep_for(pause);
        }
    }

    // The processes seat their games one after another, each when the one
    // before has seated all of its own.
    void seat() {
        for (int w = 0; w < r.processes; ++w) {
            if (write(go.at(static_cast<std::size_t>(w)), "s", 1) != 1) {
            }
            close(go.at(static_cast<std::size_t>(w)));
            const worker_stats &st = sh->workers.at(static_cast<std::size_t>(w));
            wait_until([&st] { return st.seating_done.load() != 0; }, 2ms);
        }
    }

    // The run's window opens when every game has launched (or could no
    // longer), and lasts the duration for every game alike.
    void window() {
        const std::int64_t seated_at = now_ns();
        const auto games = static_cast<std::uint64_t>(opt.games);
        wait_until(
            [&] {
                return count_of(&worker_stats::launched) + count_of(&worker_stats::done) >= games ||
                       now_ns() - seated_at >= LAUNCH_DEADLINE_NS;
            },
            1ms);
        const proc_sample open_sample = sample(server);
        const tree_sample bridge_open = sample_tree(bridge);
        const std::uint64_t open_msgs = count_of(&worker_stats::received);
        const std::int64_t open_t = now_ns();
        const auto end = open_t + static_cast<std::int64_t>(opt.duration * 1e9);
        sh->end_ns.store(end);
        wait_until([&] { return now_ns() >= end || !any_left(); }, 5ms);
        r.peak = sample(server);
        r.bridge_peak = sample_tree(bridge);
        sh->peak_seen.store(1);
        r.window_msgs = count_of(&worker_stats::received) - open_msgs;
        r.window_s = static_cast<double>(now_ns() - open_t) / 1e9;
        r.cpu_window_s = r.peak.cpu_s - open_sample.cpu_s;
        r.bridge_cpu_window_s = r.bridge_peak.cpu_s - bridge_open.cpu_s;
    }

    // Every process to its end, then the server and the bridge as they are
    // once they have let the games go.
    void finish() {
        for (;;) {
            check_kids();
            show();
            if (!any_left())
                break;
            std::this_thread::sleep_for(5ms);
        }
        if (tty)
            std::fputs("\r\033[K", stderr);
        stop_relays(relays);
        // Game threads end a moment after their connections close.
        if (server > 0) {
            const auto settle = now_ns() + 3'000'000'000;
            do {
                std::this_thread::sleep_for(20ms);
                r.after = sample(server);
            } while ((r.after.threads > r.before.threads || r.after.fds > r.before.fds) && now_ns() < settle);
        }
        // A bridge closes its connections a moment after the server has.
        r.bridge_after = sample_tree(bridge);
        for (const auto settle = now_ns() + 3'000'000'000;
             r.bridge_after.fds > r.bridge_before.fds && now_ns() < settle;
             r.bridge_after = sample_tree(bridge))
            std::this_thread::sleep_for(20ms);
        for (int w = 0; w < r.processes; ++w) {
            const worker_stats &st = sh->workers.at(static_cast<std::size_t>(w));
            r.total.add(st.sum);
            if (st.ws_noted.load() != 0 && r.ws_note.empty())
                r.ws_note = st.ws_note.data();
        }
        sh->~shared_block();
        munmap(mem, sizeof(shared_block));
    }
};

} // namespace

result run(const options &opt, mode how) {
    coordinator c(opt, how);
    c.prepare();
    c.fork_workers();
    c.seat();
    c.window();
    c.finish();
    return c.r;
}

} // namespace bench
