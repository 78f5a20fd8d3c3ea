// The reaper of children started without waiting for them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/child_reaper.h"
#include "core/files.h"
#include "test_support/temp_dir.h"
#include "test_support/thread_names.h"

using namespace vaxo;

namespace {

constexpr std::chrono::seconds kReaperLimit{20};

ChildProcess start(const std::string &script) {
    auto child = ChildProcess::spawn(SpawnOptions{"/bin/sh", {"-c", script}, {}, {}, {}});
    EXPECT_TRUE(child.ok()) << child.error();
    return child.release_value();
}

// The waiting thread names itself once it runs: looked for until `limit`.
bool thread_named_within(const std::string &name, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!has_thread_named(name)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(ChildReaper, ReapsEveryChildAndJoinsFinishedWaitersAsNewChildrenArrive) {
    TempDir dir;
    const std::string log = dir / "log";
    ChildReaper reaper("vaxo-test-reap", "test child");
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(reaper.adopt(start("echo x >> '" + log + "'")).ok());
    ASSERT_TRUE(reaper.join_within(kReaperLimit));
    std::string text = read_file(log).value_or("");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "nothing is left unreaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildReaper, WaitsOnANamedThreadAndStopsWithoutWaitingForTheChild) {
    TempDir dir;
    const std::string fifo = dir / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child runs until the test writes to the fifo.
    ChildProcess child = start("read line < '" + fifo + "'");
    pid_t pid = child.pid();
    auto reaper = std::make_unique<ChildReaper>("vaxo-test-wait", "test child");
    ASSERT_TRUE(reaper->adopt(std::move(child)).ok());
    EXPECT_TRUE(thread_named_within("vaxo-test-wait", kReaperLimit));
    EXPECT_FALSE(reaper->join_within(std::chrono::milliseconds(50))) << "the child still runs";

    reaper.reset();  // returns although the child still runs
    EXPECT_FALSE(has_thread_named("vaxo-test-wait"));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "left running, not reaped";

    std::ofstream(fifo) << "go\n";  // opens once the child reads, which it does until it ends
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

// A follow-up runs once its child has ended on its own, with the child's status, on the waiting
// thread, and the child it answers is waited for the same way; none runs for a child the reaper
// stopped waiting for.
TEST(ChildReaper, AFollowUpRunsOnlyAfterItsChildEndedAndItsOwnChildIsReapedToo) {
    TempDir dir;
    const std::string log = dir / "log";
    {
        ChildReaper reaper("vaxo-test-then", "test child");
        std::atomic<int> seen_code{-1};
        ASSERT_TRUE(reaper
                        .adopt(start("exit 3"),
                               [&](const ExitStatus &status) -> std::optional<ChildProcess> {
                                   seen_code = status.exited ? status.code : -2;
                                   return start("echo follow-up >> '" + log + "'");
                               })
                        .ok());
        ASSERT_TRUE(reaper.join_within(kReaperLimit));
        EXPECT_EQ(seen_code.load(), 3);
        EXPECT_EQ(read_file(log).value_or(""), "follow-up\n");
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the follow-up's child is reaped too";
        EXPECT_EQ(errno, ECHILD);
    }

    const std::string fifo = dir / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess child = start("read line < '" + fifo + "'");
    pid_t pid = child.pid();
    std::atomic<bool> followed{false};
    {
        ChildReaper reaper("vaxo-test-then", "test child");
        ASSERT_TRUE(reaper
                        .adopt(std::move(child),
                               [&](const ExitStatus &) -> std::optional<ChildProcess> {
                                   followed = true;
                                   return std::nullopt;
                               })
                        .ok());
        EXPECT_FALSE(reaper.join_within(std::chrono::milliseconds(50))) << "the child still runs";
    }  // stops waiting
    EXPECT_FALSE(followed.load());
    std::ofstream(fifo) << "go\n";
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_FALSE(followed.load());
}
