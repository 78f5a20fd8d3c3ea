/*
 * Runs the vaxo-cli binary as a child process the way the host does. convert writes request.json
 * into a fresh attempt directory and calls run_engine. run_engine forks and execs the engine with
 * stdin from the null device and stdout and stderr going to temporary capture files, then waits up
 * to a deadline and reaps it. The child gets a parent-death signal and an optional file-size
 * limit. TempDir and stray_entries serve tests that inspect what the engine leaves behind.
 */
#include "support/run_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace engine_test {

// A file that cannot be opened yields an empty string, which run_engine and convert rely on for
// files the engine never wrote.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so pattern becomes the created directory's name;
    // failure aborts because no test can proceed without it.
    std::string pattern = (fs::temp_directory_path() / "vaxo-engine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(m_path, ec);
}

namespace {

// fork and exec, so the child can be tied to this process (killed when it dies) and limited in the
// size of the files it writes, with SIGXFSZ ignored so a write beyond the limit fails instead of
// killing the engine. Between fork and exec only async-signal-safe calls.
pid_t spawn_engine(char *const argv[], const char *out_path, const char *err_path, const RunLimits &limits) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // If the parent died between fork and prctl, the death signal would never arrive; a changed
    // parent id catches that case. Exit code 127 marks every failure before exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (limits.max_file_bytes > 0) {
        const rlimit limit{static_cast<rlim_t>(limits.max_file_bytes), static_cast<rlim_t>(limits.max_file_bytes)};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
}

// Waits for the child until the deadline; answers false when it was still running then.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // A pidfd becomes readable when the process ends, so polling it waits with a timeout without
    // reaping; wait4 in the caller still collects the status.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return true;  // no pidfd: the plain wait below, without a deadline
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pidfd, POLLIN, 0};
        // Each poll waits at most 60 s and the loop recomputes what is left, so a timeout or EINTR
        // just goes round again until the deadline passes.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) {
            ended = true;
            break;
        }
        if (n < 0 && errno != EINTR) {
            ended = true;  // cannot watch it: fall back to the plain wait
            break;
        }
    }
    ::close(pidfd);
    return ended;
}

}  // namespace

EngineRun run_engine(const std::vector<std::string> &args, const RunLimits &limits) {
    static std::atomic<int> counter{0};
    // The pid and a per-process counter keep capture files apart between concurrent test processes
    // and successive runs.
    const fs::path capture = fs::temp_directory_path() /
                             ("vaxo-engine-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    const std::string out_path = capture.string() + ".out", err_path = capture.string() + ".err";

    std::vector<std::string> argv_text{VAXO_CLI_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers point into argv_text, which must stay alive and unchanged until spawn_engine
    // has called exec.
    for (auto &a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    EngineRun run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn_engine(argv.data(), out_path.c_str(), err_path.c_str(), limits);
    // A failed fork leaves exit_code at -1 and out and err empty, because the capture files were
    // never created.
    if (pid > 0) {
        if (!wait_until(pid, started + limits.deadline)) {
            ::kill(pid, SIGKILL);
            run.timed_out = true;
        }
        int status = 0;
        rusage usage{};
        pid_t waited;
        // The child is reaped even after SIGKILL, retrying on EINTR; a signalled engine reports
        // 128 plus the signal number, so SIGKILL gives 137.
        while ((waited = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
        }
        if (waited == pid) {
            run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // On Linux, ru_maxrss is reported in kilobytes, hence the factor of 1024.
            run.peak_memory_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    if (run.timed_out) run.err += "\n[killed: still running after " + std::to_string(limits.deadline.count()) + " s]";
    std::error_code ec;
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return run;
}

Conversion convert(const fs::path &base, const nlohmann::json &src_format, const std::string &dst_format,
                   const fs::path &input, const std::string &output_name, const nlohmann::json &params,
                   const RunLimits &limits) {
    static std::atomic<int> counter{0};
    Conversion c;
    // The counter starts at 1 and is shared by all calls, so directories under one base are
    // attempt-1, attempt-2 and so on.
    c.attempt_dir = base / ("attempt-" + std::to_string(++counter));
    fs::create_directories(c.attempt_dir);
    c.output = c.attempt_dir / output_name;
    // nlohmann::json objects keep their keys sorted, so dump(2) writes them alphabetically with
    // two-space indentation.
    nlohmann::json request = {{"dst_format", dst_format},
                              {"input", {{"path", input.string()}}},
                              {"job_id", "job-1-1"},
                              {"output", {{"path", c.output.string()}}},
                              {"params", params},
                              {"schema_version", 1},
                              {"src_format", src_format}};
    // The temporary stream is flushed and closed at the end of this statement, before the engine
    // reads the file.
    std::ofstream(c.attempt_dir / "request.json") << request.dump(2);
    c.run = run_engine({"convert", "--request", (c.attempt_dir / "request.json").string(), "--result",
                        (c.attempt_dir / "result.json").string()},
                       limits);
    // Parsing without exceptions gives a discarded value for a missing or malformed result, which
    // is turned into null.
    c.result = nlohmann::json::parse(read_file(c.attempt_dir / "result.json"), nullptr, false);
    if (c.result.is_discarded()) c.result = nullptr;
    return c;
}

std::vector<std::string> stray_entries(const fs::path &attempt_dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(attempt_dir)) {
        const std::string name = entry.path().filename().string();
        // Only these three names are skipped, so the output file named in convert is listed too.
        if (name != "request.json" && name != "result.json" && name != "progress.ndjson") names.push_back(name);
    }
    return names;
}

}  // namespace engine_test
