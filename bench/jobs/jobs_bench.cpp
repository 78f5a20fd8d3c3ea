// Two measurements of the job road:
//   jobs_bench digest DIR            digests every file of DIR as artifact registration does and
//                                    prints "seconds bytes"
//   jobs_bench jobs ENGINE COUNT PAR submits COUNT jobs, at most PAR in flight, on ENGINE and
//                                    prints "seconds cpu_seconds ready_count synced lazy";
//                                    cpu_seconds is the host's processor time, less the
//                                    benchmark's own polling; synced and lazy count the store's
//                                    commits of each kind during the batch
//   jobs_bench engines ENGINE COUNT PAR runs ENGINE COUNT times, at most PAR at once, straight
//                                    from a plain loop (the reference for the jobs figure) and
//                                    prints "seconds cpu_seconds engine_cpu_seconds median_ms":
//                                    this process's own time, the engines' own, and the median
//                                    milliseconds from a run's start to its reaping
//   jobs_bench floor ENGINE COUNT PAR  the least system work a job needs, from a plain loop: per
//                                    run two folders, the request file, the engine started (its
//                                    errors to a file) and reaped, its result read, and the
//                                    synced commits a sound host must make (see floor_work);
//                                    prints "seconds cpu_seconds commits", the processor time
//                                    being this process's own
//   (jobs and floor mark their batch with write(-1, "batch begins") and write(-1, "batch ends")
//   for bench/lib/host_calls.py, which counts the system calls between the marks under strace)
//   jobs_bench latency ENGINE COUNT  submits COUNT jobs one at a time and prints the median and
//                                    the largest milliseconds from submit to ready
//   jobs_bench cancel ENGINE COUNT   cancels COUNT running engines (FAKE_ENGINE_SLEEP_MS keeps them
//                                    running) and prints the median and largest milliseconds from
//                                    the cancel to the engine's end
//   jobs_bench machine               what this machine charges for the host's two commonest costs:
//                                    prints the microseconds of one system call (getppid) and of
//                                    one hand-over to a thread waiting in a read (half a round
//                                    trip through two pipes)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/heap_arenas.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "jobs/attempt_workspace.h"
#include "jobs/job_service.h"
#include "lib/scratch_folder.h"

extern char **environ;

using namespace vaxo;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The host only, not the engines it waited for.
double process_cpu_seconds() { return cpu_seconds(RUSAGE_SELF); }

// The engines this process has reaped.
double engines_cpu_seconds() { return cpu_seconds(RUSAGE_CHILDREN); }

int digest(const std::string &dir) {
    auto start = std::chrono::steady_clock::now();
    auto members = artifact_members(dir, dir);
    if (members.is_error()) {
        std::fprintf(stderr, "%s\n", members.error().c_str());
        return 1;
    }
    uint64_t bytes = 0;
    for (auto &m : *members)
        bytes += m.size_bytes;
    std::string total = artifact_digest(*members);
    std::printf("%.3f %llu\n", seconds_since(start), static_cast<unsigned long long>(bytes));
    return total.empty();
}

// A fresh scratch folder (named after the mode) holding a one-line input, and the request that
// converts it to glb.
std::pair<std::string, ConversionRequest> scratch_with_input(const std::string &mode) {
    std::string dir = bench_scratch_folder(mode + "-bench");
    if (dir.empty()) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    ConversionRequest request;
    request.input = dir + "/input.obj";
    request.to = "glb";
    (void)write_file(request.input, "o 1\n");
    return {dir, request};
}

struct Bench {
    std::string dir;
    std::shared_ptr<JobService> service;
    ConversionRequest request;
};

// Removes a mode's scratch folder when the mode ends, however it ends, once its service is closed.
struct ScratchRemoval {
    Bench &bench;
    ~ScratchRemoval() {
        bench.service.reset();
        (void)remove_tree(bench.dir);
    }
};

std::optional<Bench> open_bench(const std::string &engine) {
    Bench bench;
    std::tie(bench.dir, bench.request) = scratch_with_input("jobs");
    auto service = JobService::open(bench.dir + "/data/jobs.sqlite3", engine);
    if (service.is_error()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return std::nullopt;
    }
    bench.service = service.release_value();
    return bench;
}

std::string status_of(Bench &bench, const std::string &job_id) {
    auto job = bench.service->get(job_id);
    return job.ok() && job.value() ? job.value()->status : "failed";
}

bool ended(const std::string &status) { return status == "ready" || status == "failed" || status == "cancelled"; }

// Whether a worker of the service still runs the job (an in-memory look, no database read).
bool worker_running(Bench &bench, const std::string &job_id) {
    return bench.service->cancel_flags()->with_locked([&](auto &flags) { return flags.count(job_id) > 0; }).value_or(false);
}

// The engine a worker of this process runs now: the one child of this process (a mode that asks
// runs one job at a time), found by the parent each process names in /proc; -1 while none runs.
pid_t running_engine() {
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        auto stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        if (stat.is_error())
            continue;
        // "pid (name) state ppid ...": the name may hold anything but ends before the last ')'.
        const std::string &text = stat.value();
        size_t close = text.rfind(')');
        char state = 0;
        long parent = -1;
        if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

// Submits one job; the job id, or none (with the reason on the standard error stream).
std::optional<std::string> submit(Bench &bench) {
    auto job = bench.service->insert(bench.request);
    if (job.is_error()) {
        std::fprintf(stderr, "submit: %s\n", job.error().c_str());
        return std::nullopt;
    }
    return job->job_id;
}

// Waits (polling every 100 us, up to 30 s) until the job's worker is done with it, so the next
// measurement starts on a quiet host.
void wait_worker_gone(Bench &bench, const std::string &job_id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && worker_running(bench, job_id))
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Marks where a batch begins and ends for a system call count under strace: a write to no
// descriptor fails at once and does nothing else.
void mark_batch(const char *text) { (void)syscall(SYS_write, -1, text, std::strlen(text)); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int jobs(const std::string &engine, int count, int parallel) {
    auto bench = open_bench(engine);
    if (!bench)
        return 1;
    ScratchRemoval removal{*bench};
    const size_t synced_before = bench->service->store()->synced_commits();
    const size_t lazy_before = bench->service->store()->lazy_commits();
    double cpu_before = process_cpu_seconds();
    double own_before = thread_cpu_seconds();
    double own_submitting = 0;  // submitting is the host's work, though it runs on this thread
    auto start = std::chrono::steady_clock::now();
    std::deque<std::string> in_flight;
    std::vector<std::string> done;
    int submitted = 0, ready = 0;
    mark_batch("batch begins");
    while (submitted < count || !in_flight.empty()) {
        while (submitted < count && static_cast<int>(in_flight.size()) < parallel) {
            double before = thread_cpu_seconds();
            auto job_id = submit(*bench);
            own_submitting += thread_cpu_seconds() - before;
            if (!job_id)
                return 1;
            in_flight.push_back(*job_id);
            ++submitted;
        }
        // A job counts once its worker is gone (its end is written by then): the look is in
        // memory, so the benchmark adds no reads of its own to the store the workers write.
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            if (!worker_running(*bench, *it)) {
                done.push_back(*it);
                it = in_flight.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double elapsed = seconds_since(start);
    double polling = thread_cpu_seconds() - own_before - own_submitting;
    double cpu = process_cpu_seconds() - cpu_before - polling;
    mark_batch("batch ends");
    const size_t synced = bench->service->store()->synced_commits() - synced_before;
    const size_t lazy = bench->service->store()->lazy_commits() - lazy_before;
    // The ends are read once the batch is over: the bench's own reads are not the host's work.
    for (const auto &job_id : done)
        ready += status_of(*bench, job_id) == "ready";
    std::printf("%.3f %.3f %d %zu %zu\n", elapsed, cpu, ready, synced, lazy);
    return 0;
}

// The engine alone: each run gets its request file and attempt directory beforehand, then the
// runs are started with posix_spawn and reaped with waitpid, PAR at a time.
int engines(const std::string &engine, int count, int parallel) {
    const auto [dir, request] = scratch_with_input("engines");
    std::vector<std::vector<std::string>> arguments;
    for (int i = 0; i < count; ++i) {
        std::string attempt = join_path(dir, "run-" + std::to_string(i));
        (void)create_directories(attempt);
        std::string request_path = join_path(attempt, "request.json");
        (void)write_file(request_path, engine_request_text("run-" + std::to_string(i), request, request.input,
                                                           staged_output_path(attempt, request)));
        arguments.push_back({engine, "convert", "--request", request_path, "--result", join_path(attempt, "result.json")});
    }
    double cpu_before = process_cpu_seconds();
    double engines_before = engines_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<pid_t, std::chrono::steady_clock::time_point>> running;
    std::vector<double> run_ms;
    int started = 0, failed = 0;
    while (started < count || !running.empty()) {
        while (started < count && static_cast<int>(running.size()) < parallel) {
            std::vector<char *> argv;
            for (auto &a : arguments[started])
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            auto spawned = std::chrono::steady_clock::now();
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
                return 1;
            running.emplace_back(pid, spawned);
            ++started;
        }
        int raw = 0;
        pid_t ended = waitpid(-1, &raw, 0);
        auto found = std::find_if(running.begin(), running.end(), [&](auto &r) { return r.first == ended; });
        if (found == running.end())
            continue;
        run_ms.push_back(seconds_since(found->second) * 1000);
        running.erase(found);
        failed += !(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    }
    std::printf("%.3f %.3f %.3f %.3f\n", seconds_since(start), process_cpu_seconds() - cpu_before,
                engines_cpu_seconds() - engines_before, median(run_ms));
    (void)remove_tree(dir);
    return failed != 0;
}

// The reference for the host's processor time per job: what any host must do for a run, with no
// job logic around it. The commits use a database in the same write-ahead mode and sync level as
// the job store.
//
// Its synced commits are those a sound host must make. A run is accepted with one synced commit
// before it is answered, and its end is written with one before anyone is told of it; the job
// store does exactly these two (the running mark, progress and the like are lazy: they reach the
// disk with the next synced commit, and a host needs none of them to be sound, since recovery
// ends a queued or running job alike). Its group commit lets writes that wait at the same moment
// share one commit and so one disk sync, which is why the host makes fewer than two disk syncs a
// job with several in flight, and two and a little more (the log's checkpoints) with one; run.sh
// counts both sides' syncs under strace. The floor shares where a host could: the ends of the
// runs reaped at one wake-up are one commit.
// It does not put an end into the commit of the next acceptance: that submission comes from a
// client who was told of the end, so it can only arrive once the end is on the disk.
int floor_work(const std::string &engine, int count, int parallel) {
    const auto [dir, request] = scratch_with_input("floor");
    auto db = Database::open(join_path(dir, "floor.sqlite3"));
    if (db.is_error() || db->exec("PRAGMA journal_mode=WAL; CREATE TABLE runs(id TEXT, step INTEGER, at INTEGER)").is_error())
        return 1;
    size_t commits = 0;
    auto commit = [&](const std::vector<std::string> &ids, int step) {
        ++commits;
        return db->in_transaction([&]() -> Status {
            for (const std::string &id : ids) {
                auto stmt = TRY(db->prepare("INSERT INTO runs(id,step,at) VALUES (?1,?2,?3)"));
                TRY(stmt.bind(1, id));
                TRY(stmt.bind(2, step));
                TRY(stmt.bind(3, static_cast<int64_t>(time(nullptr))));
                TRY(stmt.run());
            }
            return {};
        });
    };
    double cpu_before = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<pid_t, std::string>> running;
    int started = 0, failed = 0;
    mark_batch("batch begins");
    while (started < count || !running.empty()) {
        while (started < count && static_cast<int>(running.size()) < parallel) {
            const std::string id = "run-" + std::to_string(started);
            const std::string attempt = join_path(join_path(join_path(dir, "jobs"), id), "attempt-1");
            if (commit({id}, 0).is_error() || create_directories(attempt).is_error())
                return 1;
            const std::string request_path = join_path(attempt, "request.json");
            (void)write_file(request_path, engine_request_text(id, request, request.input, staged_output_path(attempt, request)));
            std::vector<std::string> args{engine, "convert", "--request", request_path, "--result", join_path(attempt, "result.json")};
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 2, join_path(attempt, "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            pid_t pid = -1;
            int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0)
                return 1;
            running.emplace_back(pid, attempt);
            ++started;
        }
        // Every run that has ended by now: one wait, then those already done.
        std::vector<std::string> ended_runs;
        for (int options = 0;; options = WNOHANG) {
            int raw = 0;
            pid_t ended = waitpid(-1, &raw, options);
            if (ended <= 0)
                break;
            auto found = std::find_if(running.begin(), running.end(), [&](auto &r) { return r.first == ended; });
            if (found == running.end())
                continue;
            failed += !(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) || read_file(join_path(found->second, "result.json")).is_error();
            ended_runs.push_back(found->second);
            running.erase(found);
        }
        if (!ended_runs.empty())
            failed += commit(ended_runs, 2).is_error();
    }
    double seconds = seconds_since(start);
    double cpu = process_cpu_seconds() - cpu_before;
    mark_batch("batch ends");
    std::printf("%.3f %.3f %zu\n", seconds, cpu, commits);
    (void)remove_tree(dir);
    return failed != 0;
}

int latency(const std::string &engine, int count) {
    auto bench = open_bench(engine);
    if (!bench)
        return 1;
    ScratchRemoval removal{*bench};
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto submitted = submit(*bench);
        if (!submitted)
            return 1;
        const std::string id = *submitted;
        auto deadline = start + std::chrono::seconds(30);
        std::string status;
        while (!ended(status = status_of(*bench, id)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (status != "ready") {
            std::fprintf(stderr, "job ended %s\n", status.c_str());
            return 1;
        }
        ms.push_back(seconds_since(start) * 1000);
        wait_worker_gone(*bench, id);
    }
    std::printf("%.2f %.2f\n", median(ms), *std::max_element(ms.begin(), ms.end()));
    return 0;
}

int cancel(const std::string &engine, int count) {
    auto bench = open_bench(engine);
    if (!bench)
        return 1;
    ScratchRemoval removal{*bench};
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        auto submitted = submit(*bench);
        if (!submitted)
            return 1;
        const std::string id = *submitted;
        // The engine's pid once the worker has started it.
        pid_t pid = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid < 0 && std::chrono::steady_clock::now() < deadline) {
            pid = running_engine();
            if (pid < 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (pid < 0) {
            std::fprintf(stderr, "the engine did not start\n");
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        (void)bench->service->cancel(id);
        // Gone once the worker has reaped it (a zombie still answers signal 0).
        while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ms.push_back(seconds_since(start) * 1000);
        wait_worker_gone(*bench, id);
    }
    std::printf("%.2f %.2f\n", median(ms), *std::max_element(ms.begin(), ms.end()));
    return 0;
}

int machine() {
    constexpr int kCalls = 200000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i)
        syscall(SYS_getppid);
    double call_us = seconds_since(start) * 1e6 / kCalls;

    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0)
        return 1;
    constexpr int kTrips = 20000;
    std::thread echo([&] {
        char byte;
        for (int i = 0; i < kTrips; ++i)
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1)
                break;
    });
    char byte = 'x';
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i)
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1)
            break;
    double wake_us = seconds_since(start) * 1e6 / kTrips / 2;
    echo.join();
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    std::printf("%.2f %.2f\n", call_us, wake_us);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The host's allocator as the application sets it up.
    limit_heap_arenas();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "digest" && argc == 3)
        return digest(argv[2]);
    if (mode == "jobs" && argc == 5)
        return jobs(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "engines" && argc == 5)
        return engines(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "floor" && argc == 5)
        return floor_work(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "latency" && argc == 4)
        return latency(argv[2], std::atoi(argv[3]));
    if (mode == "cancel" && argc == 4)
        return cancel(argv[2], std::atoi(argv[3]));
    if (mode == "machine" && argc == 2)
        return machine();
    std::fprintf(stderr, "usage: jobs_bench digest DIR | jobs ENGINE COUNT PARALLEL | engines ENGINE COUNT PARALLEL | floor ENGINE COUNT PARALLEL | latency ENGINE COUNT | cancel ENGINE COUNT | machine\n");
    return 2;
}
