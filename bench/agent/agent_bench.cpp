// Round trips of converter.capabilities.get over the agent socket, beside a plain Unix-socket
// server that sends the agent's own reply, measured in interleaved rounds with the same clients.
//   agent_bench ENGINE_PATH [REQUESTS_PER_CLIENT_1] [REQUESTS_PER_CLIENT_16]
// Prints, for 1 and 16 concurrent clients: round trips per second, p50 and p99 latency of both
// servers and the ratios agent/reference; first, the user-space instructions the agent spends on
// one request line in process (no socket), a steady figure on a busy machine.
#include <linux/perf_event.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/endpoint/socket_location.h"
#include "agent_api/server/agent_server.h"
#include "agent_api/server/request_line.h"
#include "core/paths.h"
#include "core/time.h"
#include "jobs/job_service.h"
#include "shell/setup.h"
#include "lib/scratch_folder.h"
#include "lib/usable_processors.h"

using namespace vaxo;
using Clock = std::chrono::steady_clock;

namespace {

// Connects a stream socket to the Unix socket at path, or ends the process with status 1 if the
// connection fails, so a caller only ever gets back a connected descriptor. The address is zeroed
// and strncpy copies at most one byte less than sun_path, so the path stays zero-terminated and a
// path that is too long is cut short.
int connect_to(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// Loops because one send may take only part of the buffer. A result of zero or less returns false.
// MSG_NOSIGNAL makes a peer that has closed its end show up as an error here instead of a SIGPIPE
// ending the process.
bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until one whole line has arrived; keeps what follows it.
bool read_line(int fd, std::string &pending, std::string &line) {
    for (;;) {
        size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            // The returned line leaves out the newline. A reply that came in the same recv as the
            // end of this one stays in pending for the next call.
            line.assign(pending, 0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        char buffer[65536];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // On end of stream or an error, line is left unchanged and any partial line stays in
        // pending.
        if (got <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(got));
    }
}

// The reference server: one thread per connection that answers each request line with the same
// reply the agent sends for it, so both sides move the same bytes and only the agent's own work
// (parsing, routing, writing the answer) differs.
class EchoServer {
public:
    // The stale socket file is unlinked first because bind fails on a path that already exists.
    // The accept thread starts only once the listener is bound and listening, so clients can
    // connect as soon as the constructor returns.
    EchoServer(std::string path, std::string reply) : m_path(std::move(path)), m_reply(std::move(reply)) {
        ::unlink(m_path.c_str());
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 64) != 0) {
            std::perror("echo bind");
            std::exit(1);
        }
        m_accept = std::thread([this] { accept_loop(); });
    }
    // The steps run in this order for a reason. Shutting the listener down wakes the blocked
    // accept4. The accept thread is joined before m_fds and m_threads are read, because that
    // thread appends to them. Shutting each connection down makes its read_line see end of stream,
    // so its thread returns. Descriptors are closed only after every thread has been joined.
    ~EchoServer() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_accept.join();
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &thread : m_threads)
            thread.join();
        for (int fd : m_fds)
            ::close(fd);
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }

private:
    // accept4 fails once the destructor has shut the listener down, which ends the loop. A
    // connection accepted after m_stopping is set is closed and gets no thread.
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || m_stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            m_fds.push_back(fd);
            // Each connection gets its own thread. It answers every complete line with m_reply,
            // whatever the line says, and stops when the peer closes or a send fails. The
            // destructor joins these threads before the server's members go away.
            m_threads.emplace_back([this, fd] {
                std::string pending, line;
                while (read_line(fd, pending, line))
                    if (!send_all(fd, m_reply))
                        return;
            });
        }
    }
    std::string m_path;
    std::string m_reply;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

// Round trips per second, and latencies in microseconds, for one measured round.
struct Figures {
    double round_trips_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// `clients` threads, each sending `requests` lines one after another and waiting for each reply.
Figures measure(const std::string &path, const std::string &line, int clients, int requests) {
    // Each client has its own vector, so the threads record latencies without locking. The vectors
    // are merged after the join.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<int> fds;
    // All connections are made before any thread starts, so connection setup is never timed.
    for (int i = 0; i < clients; ++i)
        fds.push_back(connect_to(path));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            int fd = fds[static_cast<size_t>(i)];
            std::string pending, reply;
            std::string request = line + "\n";
            // The 200 warm-up round trips per client are not recorded. They come before the client
            // counts itself ready.
            for (int w = 0; w < 200; ++w)  // warm-up
                if (!send_all(fd, request) || !read_line(fd, pending, reply))
                    std::exit(1);
            // ready and go form a start barrier. Every client finishes its warm-up first, then all
            // of them enter the timed loop together, spinning with yield so they start promptly.
            ready.fetch_add(1);
            while (!go.load())
                std::this_thread::yield();
            auto &mine = latencies[static_cast<size_t>(i)];
            mine.reserve(static_cast<size_t>(requests));
            for (int r = 0; r < requests; ++r) {
                auto sent = Clock::now();
                if (!send_all(fd, request) || !read_line(fd, pending, reply))
                    std::exit(1);
                // Each latency runs from just before the send to the arrival of the whole reply
                // line. The reply's content is not checked.
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        });
    }
    while (ready.load() < clients)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // start is taken just before go is set, so the elapsed time covers every client's timed loop
    // and none of the warm-up.
    start = Clock::now();
    go.store(true);
    for (auto &thread : threads)
        thread.join();
    // The elapsed time ends after the last join, so throughput is all round trips over the slowest
    // client's span. For example, 16 clients of 800 requests finishing in 0.5 s gives 12800 / 0.5
    // = 25600 per second.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        ::close(fd);
    std::vector<double> all;
    for (auto &mine : latencies)
        all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    Figures figures;
    figures.round_trips_per_second = static_cast<double>(all.size()) / seconds;
    // main calls measure only with at least one request per client, so all is never empty. p99 is
    // index size*99/100, capped at the last element: 800 samples give index 792, and 50 samples
    // give 49.
    figures.p50_us = all[all.size() / 2];
    figures.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return figures;
}

// main splits each client's requests evenly over this many rounds and reports the median of each
// figure over them.
constexpr int kRounds = 5;

// User-space instructions per call of `serve` on this thread, the median of 5 runs of `calls`;
// none when the kernel does not let this process count them (count under callgrind then).
template <typename Serve>
std::optional<double> instructions_per_call(Serve serve, int calls) {
    // Counts user-space hardware instructions of the calling thread (pid 0) on any CPU (cpu -1).
    // The counter starts disabled, so only the enabled windows below are counted.
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    // The warm-up makes calls/10 + 1 calls, so there is at least one even when calls is 0.
    for (int i = 0; i < calls / 10 + 1; ++i)  // warm-up
        serve();
    if (fd < 0) {
        for (int i = 0; i < calls; ++i)  // for a count under callgrind
            serve();
        return std::nullopt;
    }
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        ::ioctl(fd, PERF_EVENT_IOC_RESET, 0);
        ::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        for (int i = 0; i < calls; ++i)
            serve();
        ::ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        long long count = 0;
        if (::read(fd, &count, sizeof count) != sizeof count) {
            ::close(fd);
            return std::nullopt;
        }
        // Each run is its count divided by calls: for example, 120000000 instructions over 20000
        // calls gives 6000. Sorting the five runs and taking index 2 yields their median.
        runs.push_back(static_cast<double>(count) / calls);
    }
    ::close(fd);
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// Each figure's median over the rounds.
Figures median_figures(const std::vector<Figures> &rounds) {
    // A pointer to a member lets one lambda serve all three fields. Each field's median is taken
    // on its own, so the result can mix values from different rounds. With 5 rounds, index 2 is
    // the third smallest.
    auto median_of = [&](double Figures::*member) {
        std::vector<double> values;
        for (auto &round : rounds)
            values.push_back(round.*member);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {median_of(&Figures::round_trips_per_second), median_of(&Figures::p50_us), median_of(&Figures::p99_us)};
}

// Gives the lowest and highest p99 over the rounds as text such as "41.2-57.9".
std::string p99_spread(const std::vector<Figures> &rounds) {
    auto [low, high] = std::minmax_element(rounds.begin(), rounds.end(),
                                           [](const Figures &a, const Figures &b) { return a.p99_us < b.p99_us; });
    char text[64];
    std::snprintf(text, sizeof text, "%.1f-%.1f", low->p99_us, high->p99_us);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: agent_bench ENGINE_PATH [REQUESTS_1] [REQUESTS_16]\n");
        return 2;
    }
    std::string engine = argv[1];
    // atoi gives 0 for text that is not a number. A count below kRounds then makes the loop below
    // skip that client count.
    int requests_one = argc > 2 ? std::atoi(argv[2]) : 20000;
    int requests_many = argc > 3 ? std::atoi(argv[3]) : 4000;

    // TMPDIR is then pointed at this folder before any service opens, so code that honours TMPDIR
    // writes inside the folder that is removed at the end.
    std::string dir = bench_scratch_folder("agent-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    // Composed as the host composes it: on the job service's store.
    auto jobs = JobService::open(dir + "/jobs.sqlite3", engine);
    if (jobs.is_error()) {
        std::fprintf(stderr, "job service: %s\n", jobs.error().c_str());
        return 1;
    }
    auto runtime = make_agent_runtime(*jobs, engine, dir);
    if (runtime.is_error()) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    auto server = agent_api::server::SocketServer::start(*runtime, agent_api::socket_path());
    if (server.is_error()) {
        std::fprintf(stderr, "server: %s\n", server.error().c_str());
        return 1;
    }
    // The pairing ticket's challenge id and code answer session.open. That yields the session id
    // the capabilities request has to carry.
    auto ticket = (*runtime)->issue_pairing(now()).release_value();
    Json open_request{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "session.open"},
                      {"params",
                       {{"protocol_version", "1.0"},
                        {"challenge_id", ticket.challenge_id},
                        {"challenge_response", ticket.code},
                        {"client", {{"product_id", kSiblingProductId}}}}}};
    // session.open is served in process through serve_request_line, not over the socket.
    Json opened = Json::parse(agent_api::server::serve_request_line(**runtime, dump_compact(open_request)));
    std::string capabilities = dump_compact(Json{{"jsonrpc", "2.0"},
                                                 {"id", 2},
                                                 {"method", "converter.capabilities.get"},
                                                 {"params",
                                                  {{"protocol_version", "1.0"},
                                                   {"session_id", opened["result"]["session_id"]}}}});
    // The agent's reply is captured once, with the newline added, and handed to the reference
    // server. Both servers then send replies of the same length.
    std::string reply = agent_api::server::serve_request_line(**runtime, capabilities) + "\n";

    EchoServer echo(dir + "/echo.sock", reply);
    // The request size adds 1 for the newline that measure appends to each line.
    std::printf("converter.capabilities.get: request %zu bytes, reply %zu bytes, the reference server sends the same reply "
                "(manifest %s)\n",
                capabilities.size() + 1, reply.size(), (*runtime)->context().manifest.value("available", true) ? "from the engine" : "fallback");
    // AGENT_BENCH_CALLS overrides the number of in-process calls per counted run, which is 20000
    // by default.
    int calls = std::getenv("AGENT_BENCH_CALLS") ? std::atoi(std::getenv("AGENT_BENCH_CALLS")) : 20000;
    auto instructions = instructions_per_call(
        [&] { (void)agent_api::server::serve_request_line(**runtime, capabilities); }, calls);
    if (instructions)
        std::printf("agent, in process: %.0f user-space instructions per request line (median of 5 runs)\n", *instructions);
    else
        std::printf("agent, in process: instructions not countable here (no hardware counter; "
                    "valgrind --tool=callgrind --toggle-collect='*serve_request_line*' counts them)\n");
    std::printf("each figure: the median of %d interleaved rounds (agent, reference, agent, ...), with the spread\n", kRounds);
    std::printf("%-8s %-9s %12s %10s %10s %s\n", "clients", "server", "round trips/s", "p50 us", "p99 us", "p99 spread");
    // requests is a client's total across all rounds, and each round gets requests / kRounds. For
    // example, 4000 gives 800 per client per round, which is 12800 round trips per round for 16
    // clients.
    for (auto [clients, requests] : {std::pair{1, requests_one}, std::pair{16, requests_many}}) {
        if (requests < kRounds)
            continue;
        std::vector<Figures> agent_rounds, plain_rounds;
        // The agent and the reference alternate within each round, so a change in machine load
        // over the run touches both of them about equally.
        for (int round = 0; round < kRounds; ++round) {
            agent_rounds.push_back(measure((*server)->path(), capabilities, clients, requests / kRounds));
            plain_rounds.push_back(measure(dir + "/echo.sock", capabilities, clients, requests / kRounds));
        }
        Figures agent = median_figures(agent_rounds), plain = median_figures(plain_rounds);
        std::printf("%-8d %-9s %12.0f %10.1f %10.1f %s\n", clients, "agent", agent.round_trips_per_second, agent.p50_us, agent.p99_us,
                    p99_spread(agent_rounds).c_str());
        std::printf("%-8d %-9s %12.0f %10.1f %10.1f %s\n", clients, "reference", plain.round_trips_per_second, plain.p50_us, plain.p99_us,
                    p99_spread(plain_rounds).c_str());
        // Each ratio is of the medians. A throughput ratio below 1, or latency ratios above 1,
        // mean the agent is slower than the reference.
        std::printf("%-8d ratio  throughput agent/reference %.2f, p50 agent/reference %.2f, p99 agent/reference %.2f (target <= 2)\n",
                    clients, agent.round_trips_per_second / plain.round_trips_per_second, agent.p50_us / plain.p50_us,
                    agent.p99_us / plain.p99_us);
    }
    double load[3] = {0, 0, 0};
    // getloadavg returns how many samples it filled, and the line is printed only when all three
    // are there.
    if (::getloadavg(load, 3) == 3)
        std::printf("load average: %.2f %.2f %.2f on %d usable processors\n", load[0], load[1], load[2], usable_processors());
    (*server)->stop();
    // The runtime and the job service end before their folder goes.
    server->reset();
    // Teardown runs in reverse of creation: the server was started on the runtime, and the runtime
    // was made on the job service.
    runtime->reset();
    jobs->reset();
    (void)remove_path(dir);
    return 0;
}
