#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/read_limit.h"
#include "core/time.h"

extern char **environ;

namespace vaxo {

namespace {

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// execvp's search, done before the fork so the child only calls async-signal-safe functions.
Result<std::string> resolve_program(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return program;
    const char *path_env = getenv("PATH");
    std::string search = path_env ? path_env : "/bin:/usr/bin";
    int first_error = ENOENT;
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos)
            end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            first_error = EACCES;
        }
        start = end + 1;
    }
    return make_error(os_message(first_error));
}

// What the child does with one standard stream before exec.
struct StreamPlan {
    StdioMode mode = StdioMode::Inherit;
    int descriptor = -1;  // Descriptor: the host's descriptor; Pipe: the write end
    int open_flags = 0;   // Null
};

// Room for the child's few frames between its start and exec (only system calls).
constexpr size_t kTiedStartStackBytes = 32 * 1024;

constexpr size_t kMaxPassedDescriptors = 8;

// What a tied child is told, and where it leaves the reason it could not start.
struct TiedStart {
    const char *path;
    char *const *argv;
    char *const *envp;
    const StreamPlan *streams;
    pid_t host;
    int error;  // written by the child when it cannot exec; read once it has ended
    int passed[kMaxPassedDescriptors];
    size_t passed_count;
    int read_limit;
};

// The system's own form of a signal action (the library's form carries a larger mask).
struct KernelSigaction {
    sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// The child's side of a tied start. It runs in the host's memory (on a stack of its own) until
// exec, while the host's other threads run on: it calls nothing but the system (no allocation, no
// lock, no sanitizer bookkeeping) and leaves its failure in the shared start record.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void tied_child_fail(TiedStart *start, int error) {
    start->error = error;
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int start_tied_child(void *argument) {
    auto *start = static_cast<TiedStart *>(argument);
    // No handler of the host may run in the child; SIGPIPE back to its default.
    for (int sig = 1; sig < NSIG; ++sig) {
        KernelSigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof old.mask) != 0)
            continue;
        if ((old.flags & SA_SIGINFO) || old.handler != SIG_IGN || sig == SIGPIPE) {
            KernelSigaction dfl{};
            dfl.handler = SIG_DFL;
            syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    if (syscall(SYS_setpgid, 0, 0) != 0)
        tied_child_fail(start, errno);
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        tied_child_fail(start, errno);
    if (syscall(SYS_getppid) != start->host)
        syscall(SYS_exit_group, 127);  // the host ended before the signal was armed
    for (int target = 0; target < 3; ++target) {
        const StreamPlan &plan = start->streams[target];
        long source = plan.descriptor;
        if (plan.mode == StdioMode::Inherit)
            continue;
        if (plan.mode == StdioMode::Null) {
            source = syscall(SYS_openat, AT_FDCWD, "/dev/null", plan.open_flags | O_CLOEXEC, 0);
            if (source < 0)
                tied_child_fail(start, errno);
        }
        if (source == target) {
            if (syscall(SYS_fcntl, target, F_SETFD, 0) != 0)
                tied_child_fail(start, errno);
        } else if (syscall(SYS_dup3, source, target, 0) < 0) {
            tied_child_fail(start, errno);
        }
    }
    if (start->read_limit >= 0 && apply_read_limit_in_child(start->read_limit) != 0)
        tied_child_fail(start, errno);
    // The passed descriptors become 3, 4, ...: each first moved above all of those numbers, so
    // none is overwritten before its turn.
    const unsigned first_closed = 3U + static_cast<unsigned>(start->passed_count);
    for (size_t i = 0; i < start->passed_count; ++i) {
        long moved = syscall(SYS_fcntl, start->passed[i], F_DUPFD_CLOEXEC, first_closed);
        if (moved < 0)
            tied_child_fail(start, errno);
        start->passed[i] = static_cast<int>(moved);
    }
    for (size_t i = 0; i < start->passed_count; ++i)
        if (syscall(SYS_dup3, start->passed[i], static_cast<int>(3 + i), 0) < 0)
            tied_child_fail(start, errno);
    // Nothing else the host or its libraries opened leaks into the child.
    syscall(SYS_close_range, first_closed, ~0U, 0U);
    uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    syscall(SYS_execve, start->path, start->argv, start->envp);
    tied_child_fail(start, errno);
}

// Starts a child tied to the host: its own process group, the parent-death signal, and a check
// that the host did not end before the signal was armed. The child shares the host's memory until
// it execs (the spawning thread waits meanwhile), so no page table of a large host is copied.
Result<pid_t> spawn_tied(const std::string &path, std::vector<char *> &argv, const StreamPlan (&streams)[3],
                         const SpawnOptions &options) {
    // The child's stack lies in this frame: this thread does not run until the child has exec'd
    // or ended, and mapping one would cost every thread of the host a flush of its address cache.
    alignas(64) char stack[kTiedStartStackBytes];
    TiedStart start{path.c_str(), argv.data(), environ, streams, getpid(), 0, {}, 0, options.read_limit};
    if (options.passed_descriptors.size() > kMaxPassedDescriptors)
        return make_error(os_message(EMFILE));
    for (int fd : options.passed_descriptors)
        start.passed[start.passed_count++] = fd;
    // Every signal blocked (the library's own ones too) until the child has put its handlers back
    // to their defaults: no handler of the host may run in the child, on the host's memory.
    uint64_t all = ~uint64_t{0}, previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    pid_t pid = clone(start_tied_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int clone_error = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    if (pid < 0)
        return make_error(os_message(clone_error));
    // The spawning thread resumes once the child has exec'd or ended: the record is final now.
    int exec_error = *static_cast<volatile int *>(&start.error);
    if (exec_error != 0) {
        int raw;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return make_error(os_message(exec_error));
    }
    return pid;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions &options) {
    if (options.program.empty())
        return make_error(os_message(ENOENT));
    // Only a tied start wires descriptors and limits of its own.
    if (!options.tie_to_host && (!options.passed_descriptors.empty() || options.read_limit >= 0))
        return make_error(os_message(EINVAL));

    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto &p : pipes)
            for (int &fd : p)
                if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
    };
    // A tied start wires the streams itself from the plans; the library's actions are for the other
    // starts only (building them asks the system for the descriptor limit each time).
    const bool plain = !options.tie_to_host;
    FileActions fa;
    StreamPlan plans[3];
    auto wire = [&](const StdioSpec &spec, int target, int pipe_index) -> Status {
        plans[target].mode = spec.mode;
        switch (spec.mode) {
        case StdioMode::Inherit:
            return {};
        case StdioMode::Null:
            plans[target].open_flags = target == 0 ? O_RDONLY : O_WRONLY;
            if (plain)
                posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            return {};
        case StdioMode::Descriptor:
            plans[target].descriptor = spec.descriptor;
            if (plain)
                posix_spawn_file_actions_adddup2(&fa.actions, spec.descriptor, target);
            return {};
        case StdioMode::Pipe: {
            if (pipe_index < 0)
                return make_error("standard input cannot be piped");
            if (pipe2(pipes[pipe_index], O_CLOEXEC) != 0)
                return make_error(os_message(errno));
            plans[target].descriptor = pipes[pipe_index][1];
            if (plain)
                posix_spawn_file_actions_adddup2(&fa.actions, pipes[pipe_index][1], target);
            return {};
        }
        }
        return {};
    };
    struct Wiring {
        const StdioSpec *spec;
        int target;
        int pipe_index;
    };
    const Wiring wirings[] = {{&options.stdin_spec, 0, -1}, {&options.stdout_spec, 1, 0}, {&options.stderr_spec, 2, 1}};
    for (const auto &w : wirings) {
        auto status = wire(*w.spec, w.target, w.pipe_index);
        if (status.is_error()) {
            close_all();
            return status.release_error();
        }
    }
    // Nothing the host or its libraries opened leaks into the child.
    if (plain)
        posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(options.program.c_str()));
    for (const auto &arg : options.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    auto adopt = [&](pid_t pid, bool own_group) {
        ChildProcess child;
        child.m_pid = pid;
        child.m_own_group = own_group;
        for (int i = 0; i < 2; ++i) {
            if (pipes[i][1] >= 0) {
                close(pipes[i][1]);
                pipes[i][1] = -1;
            }
        }
        child.m_stdout_fd = pipes[0][0];
        child.m_stderr_fd = pipes[1][0];
        // Not yet reaped, so the pid is still this child's. Close-on-exec by default.
        child.m_exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        return child;
    };

    if (options.tie_to_host) {
        auto path = resolve_program(options.program);
        if (path.is_error()) {
            close_all();
            return path.release_error();
        }
        auto pid = spawn_tied(path.value(), argv, plans, options);
        if (pid.is_error()) {
            close_all();
            return pid.release_error();
        }
        return adopt(pid.value(), true);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &default_signals);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    bool search = options.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, options.program.c_str(), &fa.actions, &attr, argv.data(), environ)
                    : posix_spawn(&pid, options.program.c_str(), &fa.actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        return make_error(os_message(rc));
    }
    return adopt(pid, false);
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        close_descriptors();
        m_pid = other.m_pid;
        m_stdout_fd = other.m_stdout_fd;
        m_stderr_fd = other.m_stderr_fd;
        m_status = other.m_status;
        m_own_group = other.m_own_group;
        m_exit_fd = other.m_exit_fd;
        other.m_pid = -1;
        other.m_stdout_fd = other.m_stderr_fd = other.m_exit_fd = -1;
        other.m_status.reset();
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_descriptors(); }

void ChildProcess::close_descriptors() {
    if (m_stdout_fd >= 0)
        close(m_stdout_fd);
    if (m_stderr_fd >= 0)
        close(m_stderr_fd);
    if (m_exit_fd >= 0)
        close(m_exit_fd);
    m_stdout_fd = m_stderr_fd = m_exit_fd = -1;
}

void wait_for_exit(int exit_descriptor, int timeout_ms) {
    if (exit_descriptor < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{exit_descriptor, POLLIN, 0};
        int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready >= 0 || errno != EINTR)
            return;
    }
}

namespace {

// For a child with a process group of its own: once the leader has exited (seen without reaping
// it, so its pid and group id stay reserved), whatever it left running in its group is killed.
// Answers whether the child has exited.
Result<bool> sweep_group_after_exit(pid_t pid, bool block) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
        if (errno != EINTR)
            return make_error(os_message(errno));
    }
    if (info.si_pid == 0)
        return false;
    (void)::kill(-pid, SIGKILL);
    return true;
}

}  // namespace

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (m_status)
        return std::optional<ExitStatus>(*m_status);
    if (m_pid <= 0)
        return make_error(os_message(ECHILD));
    if (m_own_group && !TRY(sweep_group_after_exit(m_pid, false)))
        return std::optional<ExitStatus>();
    int raw = 0;
    while (true) {
        pid_t got = waitpid(m_pid, &raw, WNOHANG);
        if (got == 0)
            return std::optional<ExitStatus>();
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error(os_message(errno));
        }
        m_status = decode_status(raw);
        return std::optional<ExitStatus>(*m_status);
    }
}

Result<ExitStatus> ChildProcess::wait() {
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return make_error(os_message(ECHILD));
    if (m_own_group)
        TRY(sweep_group_after_exit(m_pid, true));
    int raw = 0;
    while (true) {
        pid_t got = waitpid(m_pid, &raw, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error(os_message(errno));
        }
        m_status = decode_status(raw);
        return *m_status;
    }
}

Status ChildProcess::kill() {
    if (m_status || m_pid <= 0)
        return {};
    // Until it is reaped the child's pid (and so its group id) cannot be reused.
    if (m_own_group && ::kill(-m_pid, SIGKILL) == 0)
        return {};
    if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH)
        return make_error(os_message(errno));
    return {};
}

namespace {

struct ProcStat {
    pid_t pid = -1;
    char state = '?';
    pid_t group = -1;
    unsigned long long start_ticks = 0;
};

// The one line of /proc/<pid>/stat: the kernel hands it over whole in one read when there is
// room, so the read stops at its line feed (an open, a read and a close for each process).
std::optional<std::string> read_stat_line(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string line;
    char buffer[1024];
    while (line.empty() || line.back() != '\n') {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (line.empty())
        return std::nullopt;
    return line;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    auto text = read_stat_line(pid);
    if (!text)
        return std::nullopt;
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    size_t close_paren = text->rfind(')');
    if (close_paren == std::string::npos)
        return std::nullopt;
    std::vector<std::string> fields;
    size_t at = close_paren + 1;
    while (at < text->size() && fields.size() < 20) {
        while (at < text->size() && (*text)[at] == ' ')
            ++at;
        size_t end = text->find(' ', at);
        if (end == std::string::npos)
            end = text->size();
        if (end > at)
            fields.push_back(text->substr(at, end - at));
        at = end;
    }
    // Fields from the state on: state, ppid, pgrp, ..., starttime is the 20th.
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    ProcStat stat;
    stat.pid = pid;
    stat.state = fields[0][0];
    stat.group = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
    stat.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
    return stat;
}

const std::string &boot_id() {
    static const std::string id = [] {
        auto text = read_file("/proc/sys/kernel/random/boot_id");
        std::string value = text.ok() ? text.value() : std::string();
        while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
            value.pop_back();
        return value;
    }();
    return id;
}

std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> out;
    DIR *dir = opendir("/proc");
    if (!dir)
        return out;
    while (dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        if (auto stat = read_proc_stat(static_cast<pid_t>(pid)))
            out.push_back(*stat);
    }
    closedir(dir);
    return out;
}

bool running(const ProcStat &stat) {
    auto now = read_proc_stat(stat.pid);
    return now && now->start_ticks == stat.start_ticks && now->state != 'Z' && now->state != 'X';
}

}  // namespace

std::optional<ProcessIdentity> process_identity(pid_t pid) {
    auto stat = read_proc_stat(pid);
    if (!stat)
        return std::nullopt;
    return ProcessIdentity{pid, boot_id() + "/" + std::to_string(stat->start_ticks)};
}

int kill_process_tree(const ProcessIdentity &identity, int wait_limit_ms) {
    size_t slash = identity.started.rfind('/');
    if (identity.pid <= 0 || slash == std::string::npos || identity.started.substr(0, slash) != boot_id())
        return 0;  // recorded in another boot: nothing of it can run now
    unsigned long long started = std::strtoull(identity.started.c_str() + slash + 1, nullptr, 10);

    std::vector<ProcStat> doomed;
    bool leader_reused = false;
    std::vector<ProcStat> processes = all_processes();
    for (const ProcStat &p : processes)
        if (p.pid == identity.pid && p.start_ticks != started)
            leader_reused = true;  // then its old group is gone too: the kernel keeps a group's id reserved
    if (leader_reused)
        return 0;
    for (const ProcStat &p : processes) {
        bool is_leader = p.pid == identity.pid;
        bool in_its_group = p.group == identity.pid && p.start_ticks >= started;
        if ((is_leader || in_its_group) && p.state != 'Z' && p.state != 'X')
            doomed.push_back(p);
    }
    for (const ProcStat &p : doomed)
        ::kill(p.pid, SIGKILL);

    int64_t deadline = monotonic_ms() + wait_limit_ms;
    for (const ProcStat &p : doomed) {
        while (running(p) && monotonic_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return static_cast<int>(doomed.size());
}

Result<CapturedRun> run_and_capture(const std::string &program, const std::vector<std::string> &args,
                                    std::optional<int> time_limit_ms) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_spec.mode = StdioMode::Null;
    options.stdout_spec.mode = StdioMode::Pipe;
    options.stderr_spec.mode = StdioMode::Pipe;
    options.tie_to_host = true;
    auto child = TRY(ChildProcess::spawn(options));

    CapturedRun run;
    int64_t deadline = time_limit_ms ? monotonic_ms() + *time_limit_ms : 0;
    pollfd fds[2] = {{child.stdout_pipe(), POLLIN, 0}, {child.stderr_pipe(), POLLIN, 0}};
    std::string *sinks[2] = {&run.stdout_text, &run.stderr_text};
    int open_streams = 2;
    char buffer[65536];
    while (open_streams > 0) {
        int timeout = -1;
        if (time_limit_ms) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0) {
                run.timed_out = true;
                break;
            }
            timeout = static_cast<int>(left);
        }
        int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    // A child may close its streams and still run on: the time limit covers the wait as well.
    while (time_limit_ms && !run.timed_out) {
        if (TRY(child.try_wait()))
            break;
        if (monotonic_ms() >= deadline) {
            run.timed_out = true;
            break;
        }
        poll(nullptr, 0, 10);
    }
    if (run.timed_out)
        ignore_failure(child.kill(), "a child that has just ended cannot be killed; the wait reaps it either way");
    run.status = TRY(child.wait());
    return run;
}

}  // namespace vaxo
