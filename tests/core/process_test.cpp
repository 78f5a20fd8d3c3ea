/*
 * Exercises starting child processes. It covers start failures that spawn itself reports, capture
 * of output and exit status under a time limit, and which descriptors a child inherits. Most tests
 * set tie_to_host. A tied child must lead its own process group and take what it started down with
 * it when it is killed or exits. It must also end when its host dies, start with a fresh signal
 * state, and start reliably from many threads at once. It receives only the descriptors passed to
 * it, plus a Landlock read limit that only tied starts accept. The helpers poll /proc and pid
 * files, because exits and writes happen in other processes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/read_limit.h"
#include "core/unique_fd.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

// spawn must report a missing program as its own error carrying the system's message, so a caller
// can tell it apart from a program that ran and failed.
TEST(Process, ExecFailureIsAStartFailureNotExit127) {
    SpawnOptions options;
    options.program = "/nonexistent/vaxo-no-such-program";
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();

    // A bare name is looked up on PATH, and when it is found nowhere the start still fails in
    // spawn.
    options.program = "vaxo-no-such-program-on-path";
    EXPECT_FALSE(ChildProcess::spawn(options).ok());
}

TEST(Process, CapturesOutputAndExitStatus) {
    // The two streams are captured separately, and exit 3 shows up as an ordinary exit with that
    // code, which is not a success.
    auto run = run_and_capture("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->stdout_text, "out");
    EXPECT_EQ(run->stderr_text, "err");
    EXPECT_TRUE(run->status.exited);
    EXPECT_EQ(run->status.code, 3);
    EXPECT_FALSE(run->status.success());
}

TEST(Process, HostDescriptorsDoNotLeakIntoChildren) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // The child lists its own descriptor table; an inherited copy of the /dev/null descriptor
    // would add a fifth line.
    auto run = run_and_capture("/bin/sh", {"-c", "ls /proc/self/fd"});
    close(leaked);
    ASSERT_TRUE(run.ok());
    // Only 0, 1, 2 and the descriptor ls uses to read the directory.
    int count = 0;
    for (char c : run->stdout_text)
        count += c == '\n';
    EXPECT_LE(count, 4) << run->stdout_text;
}

TEST(Process, KillAndTimeLimit) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok());
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    // kill delivers SIGKILL, so the status shows signal 9 and no ordinary exit.
    ASSERT_TRUE(child->kill().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, 9);
    EXPECT_TRUE(child->kill().ok());  // after reaping, a no-op

    // The limit is far below the sleep's 30 seconds, so the run can only end by timing out.
    auto limited = run_and_capture("/bin/sleep", {"30"}, 200);
    ASSERT_TRUE(limited.ok());
    EXPECT_TRUE(limited->timed_out);
    EXPECT_FALSE(limited->status.success());

    // Closing both streams does not escape the limit.
    auto closed = run_and_capture("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 30"}, 200);
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(closed->timed_out);
    // Signal 9 shows the child was killed when the limit passed, not ended because its streams
    // closed.
    EXPECT_EQ(closed->status.signal, 9);
}

namespace {

// Polls /proc/<pid>/stat every 10 ms until limit_ms. A missing file, or state Z or X, counts as
// gone. The state is read two characters after the last ")", because the command name in
// parentheses may itself hold spaces or ")": in "123 (sleep) S", the ")" is followed by a space
// and then "S".
bool gone_within(pid_t pid, int limit_ms) {
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (text.is_error())
            return true;
        size_t paren = text->rfind(')');
        if (paren != std::string::npos && paren + 2 < text->size() && (text->at(paren + 2) == 'Z' || text->at(paren + 2) == 'X'))
            return true;
        usleep(10'000);
    }
    return false;
}

// Waits for a trailing newline, so a pid file the shell is still writing is not read half done;
// gives -1 once the limit passes.
pid_t read_pid(const std::string &path, int limit_ms = 5000) {
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        auto text = read_file(path);
        if (text.ok() && !text->empty() && text->back() == '\n')
            return static_cast<pid_t>(std::stol(*text));
        usleep(10'000);
    }
    return -1;
}

}  // namespace

TEST(Process, KillingATiedChildKillsEverythingItStarted) {
    TempDir dir;
    std::string pid_file = dir.path() + "/grandchild.pid";
    SpawnOptions options;
    options.program = "/bin/sh";
    // The shell starts a sleep in the background, records its pid, and waits, so the grandchild is
    // alive when its parent is killed.
    options.args = {"-c", "sleep 60 & echo $! > " + pid_file + "; wait"};
    options.tie_to_host = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    // Leading its own group lets one kill reach everything the child started.
    EXPECT_EQ(getpgid(child->pid()), child->pid());  // a process group of its own
    ASSERT_TRUE(child->kill().ok());
    ASSERT_TRUE(child->wait().ok());
    EXPECT_TRUE(gone_within(grandchild, 5000));
}

TEST(Process, WhatATiedChildLeavesBehindEndsWithIt) {
    TempDir dir;
    std::string pid_file = dir.path() + "/left.pid";
    SpawnOptions options;
    options.program = "/bin/sh";
    // The shell exits at once and leaves the sleep running; that sleep must still end because its
    // parent was tied.
    options.args = {"-c", "sleep 60 & echo $! > " + pid_file + "; exit 0"};
    options.tie_to_host = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok() && status->success());
    pid_t left = read_pid(pid_file);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(gone_within(left, 5000));
}

TEST(Process, ATiedChildDiesWithItsHost) {
    TempDir dir;
    std::string pid_file = dir.path() + "/engine.pid";
    // A stand-in host: spawns a tied child and ends abruptly, as under kill -9.
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "echo $$ > " + pid_file + "; exec sleep 60"};
        options.tie_to_host = true;
        auto child = ChildProcess::spawn(options);
        if (child.ok())
            read_pid(pid_file);
        _exit(child.ok() ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(host, &raw, 0), host);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    // echo $$ and then exec keep the same pid, so the file names the sleep that must die.
    pid_t engine = read_pid(pid_file);
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(gone_within(engine, 5000));
}

TEST(Process, ATiedChildThatCannotStartIsAStartFailure) {
    // Both an absolute path and a PATH lookup must fail inside spawn on the tied path as well.
    for (const char *program : {"/nonexistent/vaxo-no-such-program", "vaxo-no-such-program-on-path"}) {
        SpawnOptions options;
        options.program = program;
        options.tie_to_host = true;
        auto child = ChildProcess::spawn(options);
        ASSERT_FALSE(child.ok()) << program;
        EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
    }
    SpawnOptions on_path;
    // A tied start still finds a bare name on PATH.
    on_path.program = "true";
    on_path.tie_to_host = true;
    auto ran = ChildProcess::spawn(on_path);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran->wait()->success());
}

TEST(Process, KillProcessTreeChecksWhoTheProcessIs) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok());
    auto identity = process_identity(child->pid());
    ASSERT_TRUE(identity);
    ProcessIdentity someone_else = *identity;
    // The identity pairs a pid with its start moment; a different start means a process that
    // reused the pid, so the kill returns 0 and the child keeps running.
    someone_else.started += "1";  // the same pid, started at another moment
    EXPECT_EQ(kill_process_tree(someone_else), 0);
    EXPECT_FALSE(child->try_wait().value());
    EXPECT_EQ(kill_process_tree(*identity), 1);
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, 9);
}

// The wait on a child's end returns when it ends, long before its limit, for a child that ends by
// itself and for one that is killed from another thread; without a descriptor it takes its limit.
TEST(Process, WaitForExitReturnsWhenTheChildEnds) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool kill_from_another_thread;
        bool tied;
    };
    // The shell execs the sleep, so the process killed is the sleep itself: a sleep forked by a
    // killed shell would outlive the test, holding its output open.
    const Case cases[] = {
        {"ends at once", {"-c", "exit 0"}, false, false},
        {"killed", {"-c", "exec sleep 60"}, true, false},
        {"tied and killed", {"-c", "exec sleep 60"}, true, true},
    };
    for (const auto &c : cases) {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = c.args;
        options.tie_to_host = c.tied;
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child.ok()) << c.name;
        ASSERT_GE(child->exit_descriptor(), 0) << c.name;
        std::thread killer;
        if (c.kill_from_another_thread)
            killer = std::thread([pid = child->pid(), tied = c.tied] { ::kill(tied ? -pid : pid, SIGKILL); });
        auto start = std::chrono::steady_clock::now();
        // The limit is 30 seconds; returning well under 20 shows the wait woke because the child
        // ended.
        wait_for_exit(child->exit_descriptor(), 30'000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
        if (killer.joinable())
            killer.join();
        // Once the wait has returned, the child has ended, so try_wait must already have a status.
        auto status = child->try_wait();
        ASSERT_TRUE(status.ok()) << c.name;
        EXPECT_TRUE(status->has_value()) << c.name;
    }
    auto start = std::chrono::steady_clock::now();
    // With no descriptor there is nothing to wake the wait, so it takes its full 30.
    wait_for_exit(-1, 30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

namespace {

// The signal masks a process's status file lists (SigBlk, SigIgn, SigCgt) as numbers.
std::map<std::string, unsigned long long> signal_masks(const std::string &status_text) {
    // Reads lines such as "SigIgn:\t0000000000000004" as hexadecimal masks, where signal n is bit
    // n-1: 4 means signal 3 is ignored.
    std::map<std::string, unsigned long long> masks;
    size_t at = 0;
    while (at < status_text.size()) {
        size_t end = status_text.find('\n', at);
        if (end == std::string::npos)
            end = status_text.size();
        std::string line = status_text.substr(at, end - at);
        for (const char *name : {"SigBlk", "SigIgn", "SigCgt"})
            if (line.rfind(std::string(name) + ":", 0) == 0)
                masks[name] = std::stoull(line.substr(std::strlen(name) + 1), nullptr, 16);
        at = end + 1;
    }
    return masks;
}

// It does nothing; installing it makes SIGUSR1 handled in the host, so a child SigCgt of zero
// shows handlers were reset.
void on_signal(int) {}

}  // namespace

// A tied child starts with no handler of the host, nothing blocked, SIGPIPE at its default, and
// what the host ignores otherwise still ignored.
TEST(Process, ATiedChildStartsWithTheSignalStateOfAFreshProgram) {
    struct sigaction handler {}, ignore {}, old_usr1 {}, old_usr2 {}, old_pipe {};
    handler.sa_handler = on_signal;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &old_usr1), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    // SIGTERM is blocked only in this thread, and the child must still start with nothing blocked.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);

    // cat prints its own status, so the masks are those of the program the child became.
    auto run = run_and_capture("/bin/cat", {"/proc/self/status"}, 20'000);
    auto host = read_file("/proc/self/status");

    // Restored before any assertion, so a failed check can't leave the test process with the
    // altered signal state.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGUSR2, &old_usr2, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);

    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success());
    ASSERT_TRUE(host.ok());
    auto child = signal_masks(run->stdout_text);
    auto ignored_by_host = signal_masks(*host)["SigIgn"];
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    ASSERT_EQ(child.size(), 3u) << run->stdout_text;
    EXPECT_EQ(child["SigBlk"], 0u);
    EXPECT_EQ(child["SigCgt"], 0u);
    EXPECT_TRUE(child["SigIgn"] & bit(SIGUSR2));
    EXPECT_FALSE(child["SigIgn"] & bit(SIGPIPE));
    // Everything the host ignores stays ignored, except SIGPIPE, which goes back to its default.
    EXPECT_EQ(child["SigIgn"], (ignored_by_host | bit(SIGUSR2)) & ~bit(SIGPIPE));
}

// Tied children started from many threads at once, while the others allocate and free, each
// start, get their own streams and end with their own status.
TEST(Process, TiedChildrenStartFromManyThreadsAtOnce) {
    constexpr int kThreads = 8, kEach = 12;
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &right] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<std::string> noise(64, std::string(256, 'x'));  // the heap busy meanwhile
                // The codes 0 to 95 are distinct, so output or a status swapped between threads
                // would fail to match.
                std::string code = std::to_string((t * kEach + i) % 100);
                auto run = run_and_capture("/bin/sh", {"-c", "printf %s " + code + "; exit " + code}, 20'000);
                if (run.ok() && run->stdout_text == code && run->status.exited &&
                    run->status.code == std::stoi(code) && noise.back().size() == 256)
                    right.fetch_add(1);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), kThreads * kEach);
}

TEST(Process, ATiedChildGetsItsPassedDescriptorsAndKeepsItsReadLimit) {
    TempDir dir;
    ASSERT_TRUE(create_directories(dir / "granted").ok());
    ASSERT_TRUE(create_directories(dir / "outside").ok());
    ASSERT_TRUE(create_directories(dir / "work/a").ok());
    ASSERT_TRUE(write_file(dir / "granted/in.txt", "inside\n").ok());
    ASSERT_TRUE(write_file(dir / "outside/secret.txt", "secret\n").ok());
    ASSERT_EQ(symlink("../outside/secret.txt", (dir / "granted/link.txt").c_str()), 0);
    // O_PATH gives folder handles for the limit; going by the script, granted is read through and
    // work is written in.
    UniqueFd granted(open((dir / "granted").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd work(open((dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto limit = make_read_limit({granted.get()}, {work.get()});
    ASSERT_TRUE(limit.ok()) << limit.error();
    // An empty limit means the kernel offers no Landlock, so there is nothing to test.
    if (!*limit)
        GTEST_SKIP() << "no Landlock here";

    SpawnOptions options;
    options.program = "/bin/sh";
    // Reads through the passed folder (a link out of it leads to nothing readable), a system file,
    // moves a file between folders of its working folder, and lists its descriptors (in its own
    // /proc entry).
    const std::string w = dir / "work";
    options.args = {"-c", "cat /proc/self/fd/3/in.txt; cat /proc/self/fd/3/link.txt 2>/dev/null || echo refused; "
                          "cat " + (dir / "outside/secret.txt") + " 2>/dev/null || echo refused; "
                          "test -s /etc/passwd && cat /etc/passwd >/dev/null && echo system; "
                          "echo x > " + w + "/a/f && mv " + w + "/a/f " + w + "/f && echo moved; ls /proc/$$/fd"};
    options.stdout_spec.mode = StdioMode::Pipe;
    options.tie_to_host = true;
    // The passed descriptor arrives as 3 in the child, which the script reaches as
    // /proc/self/fd/3.
    options.passed_descriptors = {granted.get()};
    options.read_limit = (*limit)->get();
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out;
    char buffer[4096];
    // Reads to the end before waiting, so the child can't block on a full pipe while the host
    // waits.
    for (ssize_t got; (got = read(child->stdout_pipe(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    ASSERT_TRUE(child->wait().ok());
    // The first "0\n" is where the descriptor listing starts, so everything before it is what the
    // commands printed.
    EXPECT_EQ(out.substr(0, out.find("0\n")), "inside\nrefused\nrefused\nsystem\nmoved\n") << out;
    // 0, 1, 2 and the passed 3: nothing else of the host.
    EXPECT_EQ(out.substr(out.find("moved\n") + 6), "0\n1\n2\n3\n") << out;

    // A limit is put on a tied start only.
    options.tie_to_host = false;
    // spawn refuses a read limit without tie_to_host instead of starting the child with no limit.
    EXPECT_FALSE(ChildProcess::spawn(options).ok());
}
