#pragma once
// Child processes: spawned with every descriptor but the three standard streams closed, standard
// streams inherited, sent to the null device, to a file descriptor, or to a pipe. A program that
// cannot be executed is a start failure (never an exit status 127). Each child is waited for by
// its own pid only.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vaxo {

enum class StdioMode { Inherit, Null, Pipe, Descriptor };

struct StdioSpec {
    StdioMode mode = StdioMode::Inherit;
    int descriptor = -1;  // for Descriptor: duplicated into the child
};

struct SpawnOptions {
    std::string program;             // a path, or a bare name looked up along PATH
    std::vector<std::string> args;   // arguments after the program name
    StdioSpec stdin_spec;
    StdioSpec stdout_spec;
    StdioSpec stderr_spec;
};

struct ExitStatus {
    bool exited = false;  // ended normally
    int code = -1;        // exit status when exited
    int signal = 0;       // terminating signal otherwise
    bool success() const { return exited && code == 0; }
};

class ChildProcess {
public:
    // Answers the running child, or the operating system's message for the failed start.
    static Result<ChildProcess> spawn(const SpawnOptions &options);

    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }
    // Read ends of piped stdout / stderr (owned by this object), or -1.
    int stdout_pipe() const { return m_stdout_fd; }
    int stderr_pipe() const { return m_stderr_fd; }

    // Without waiting: the exit status once the child has ended, none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends.
    Result<ExitStatus> wait();
    // SIGKILL; does nothing once the child has been reaped.
    Status kill();
    bool reaped() const { return m_status.has_value(); }

private:
    ChildProcess() = default;
    void close_pipes();

    pid_t m_pid = -1;
    int m_stdout_fd = -1;
    int m_stderr_fd = -1;
    std::optional<ExitStatus> m_status;
};

struct CapturedRun {
    ExitStatus status;
    std::string stdout_text;  // raw bytes
    std::string stderr_text;
    bool timed_out = false;
};

// Runs a program with stdin from the null device and stdout/stderr captured; waits for it to end.
// With a time limit, a child still running past it is killed and reaped (timed_out set).
Result<CapturedRun> run_and_capture(const std::string &program, const std::vector<std::string> &args,
                                    std::optional<int> time_limit_ms = std::nullopt);

}  // namespace vaxo
