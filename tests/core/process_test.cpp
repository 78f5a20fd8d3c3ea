#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/process.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

TEST(Process, ExecFailureIsAStartFailureNotExit127) {
    SpawnOptions options;
    options.program = "/nonexistent/vaxo-no-such-program";
    auto child = ChildProcess::spawn(options);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();

    options.program = "vaxo-no-such-program-on-path";
    EXPECT_FALSE(ChildProcess::spawn(options).ok());
}

TEST(Process, CapturesOutputAndExitStatus) {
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
    ASSERT_TRUE(child->kill().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, 9);
    EXPECT_TRUE(child->kill().ok());  // after reaping, a no-op

    auto limited = run_and_capture("/bin/sleep", {"30"}, 200);
    ASSERT_TRUE(limited.ok());
    EXPECT_TRUE(limited->timed_out);
    EXPECT_FALSE(limited->status.success());

    // Closing both streams does not escape the limit.
    auto closed = run_and_capture("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 30"}, 200);
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(closed->timed_out);
    EXPECT_EQ(closed->status.signal, 9);
}

namespace {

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
    options.args = {"-c", "sleep 60 & echo $! > " + pid_file + "; wait"};
    options.tie_to_host = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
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
    pid_t engine = read_pid(pid_file);
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(gone_within(engine, 5000));
}

TEST(Process, ATiedChildThatCannotStartIsAStartFailure) {
    for (const char *program : {"/nonexistent/vaxo-no-such-program", "vaxo-no-such-program-on-path"}) {
        SpawnOptions options;
        options.program = program;
        options.tie_to_host = true;
        auto child = ChildProcess::spawn(options);
        ASSERT_FALSE(child.ok()) << program;
        EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
    }
    SpawnOptions on_path;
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
    const Case cases[] = {
        {"ends at once", {"-c", "exit 0"}, false, false},
        {"killed", {"-c", "sleep 60"}, true, false},
        {"tied and killed", {"-c", "sleep 60"}, true, true},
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
        wait_for_exit(child->exit_descriptor(), 30'000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
        if (killer.joinable())
            killer.join();
        auto status = child->try_wait();
        ASSERT_TRUE(status.ok()) << c.name;
        EXPECT_TRUE(status->has_value()) << c.name;
    }
    auto start = std::chrono::steady_clock::now();
    wait_for_exit(-1, 30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}
