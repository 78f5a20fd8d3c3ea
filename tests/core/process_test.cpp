#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/process.h"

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
