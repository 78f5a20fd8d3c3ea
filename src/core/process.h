#pragma once
// Child processes: spawned with every descriptor but the three standard streams closed, standard
// streams inherited, sent to the null device, to a file descriptor, or to a pipe. A program that
// cannot be executed is a start failure (never an exit status 127). Each child is waited for by
// its own pid only.
//
// A child tied to the host (engines) runs in a process group of its own, so a kill reaches
// everything it started, and the kernel kills it when the thread that spawned it ends: that
// thread must wait for the child, as the job workers and run_and_capture do.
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
    // Own process group, killed with the host (see above).
    bool tie_to_host = false;
    // Tied starts only: descriptors handed to the child, which it holds as 3, 4, ... in this order
    // (every other one is closed as usual).
    std::vector<int> passed_descriptors;
    // Tied starts only: a read limit (read_limit.h) the child puts on itself before it runs the
    // program, or -1.
    int read_limit = -1;
};

// Who a process is, beyond its pid: the kernel's start time (clock ticks since boot) and the
// boot it belongs to. A pid alone may have been reused by an unrelated process.
struct ProcessIdentity {
    pid_t pid = -1;
    std::string started;  // "<boot id>/<start ticks>"
};
std::optional<ProcessIdentity> process_identity(pid_t pid);
// Kills the process if it still is the one identified, with its process group (its tree), and
// the group's members left behind when the leader is already gone. Waits (up to the limit) until
// none of them runs. Answers how many processes were sent the kill signal.
int kill_process_tree(const ProcessIdentity &identity, int wait_limit_ms = 2000);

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
    // SIGKILL (to the whole process group for a tied child); does nothing once the child has been
    // reaped.
    Status kill();
    bool reaped() const { return m_status.has_value(); }
    // A descriptor that turns readable when the child ends (owned by this object, valid while it
    // lives), or -1 where the system has none; for wait_for_exit.
    int exit_descriptor() const { return m_exit_fd; }

private:
    ChildProcess() = default;
    void close_descriptors();

    pid_t m_pid = -1;
    int m_stdout_fd = -1;
    int m_stderr_fd = -1;
    std::optional<ExitStatus> m_status;
    bool m_own_group = false;
    int m_exit_fd = -1;
};

// Blocks until the child behind `exit_descriptor` has ended or `timeout_ms` has passed (the whole
// time when the descriptor is -1). Reaps nothing: try_wait does. Takes no lock, so a caller that
// shares the ChildProcess behind one waits outside it.
void wait_for_exit(int exit_descriptor, int timeout_ms);

struct CapturedRun {
    ExitStatus status;
    std::string stdout_text;  // raw bytes
    std::string stderr_text;
    bool timed_out = false;
};

// Runs a program with stdin from the null device and stdout/stderr captured; waits for it to end.
// With a time limit, a child still running past it is killed and reaped (timed_out set). The
// child is tied to the host.
Result<CapturedRun> run_and_capture(const std::string &program, const std::vector<std::string> &args,
                                    std::optional<int> time_limit_ms = std::nullopt);

}  // namespace vaxo
