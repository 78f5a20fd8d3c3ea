#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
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

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions &options) {
    if (options.program.empty())
        return make_error(os_message(ENOENT));

    int pipes[2][2] = {{-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto &p : pipes)
            for (int &fd : p)
                if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
    };
    FileActions fa;
    auto wire = [&](const StdioSpec &spec, int target, int pipe_index) -> Status {
        switch (spec.mode) {
        case StdioMode::Inherit:
            return {};
        case StdioMode::Null:
            posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            return {};
        case StdioMode::Descriptor:
            posix_spawn_file_actions_adddup2(&fa.actions, spec.descriptor, target);
            return {};
        case StdioMode::Pipe: {
            if (pipe_index < 0)
                return make_error("standard input cannot be piped");
            if (pipe2(pipes[pipe_index], O_CLOEXEC) != 0)
                return make_error(os_message(errno));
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
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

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

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(options.program.c_str()));
    for (const auto &arg : options.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    bool search = options.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, options.program.c_str(), &fa.actions, &attr, argv.data(), environ)
                    : posix_spawn(&pid, options.program.c_str(), &fa.actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        return make_error(os_message(rc));
    }
    ChildProcess child;
    child.m_pid = pid;
    for (int i = 0; i < 2; ++i) {
        if (pipes[i][1] >= 0) {
            close(pipes[i][1]);
            pipes[i][1] = -1;
        }
    }
    child.m_stdout_fd = pipes[0][0];
    child.m_stderr_fd = pipes[1][0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        close_pipes();
        m_pid = other.m_pid;
        m_stdout_fd = other.m_stdout_fd;
        m_stderr_fd = other.m_stderr_fd;
        m_status = other.m_status;
        other.m_pid = -1;
        other.m_stdout_fd = other.m_stderr_fd = -1;
        other.m_status.reset();
    }
    return *this;
}

ChildProcess::~ChildProcess() { close_pipes(); }

void ChildProcess::close_pipes() {
    if (m_stdout_fd >= 0)
        close(m_stdout_fd);
    if (m_stderr_fd >= 0)
        close(m_stderr_fd);
    m_stdout_fd = m_stderr_fd = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (m_status)
        return std::optional<ExitStatus>(*m_status);
    if (m_pid <= 0)
        return make_error(os_message(ECHILD));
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
    if (::kill(m_pid, SIGKILL) != 0 && errno != ESRCH)
        return make_error(os_message(errno));
    return {};
}

Result<CapturedRun> run_and_capture(const std::string &program, const std::vector<std::string> &args,
                                    std::optional<int> time_limit_ms) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.stdin_spec.mode = StdioMode::Null;
    options.stdout_spec.mode = StdioMode::Pipe;
    options.stderr_spec.mode = StdioMode::Pipe;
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
        (void)child.kill();
    run.status = TRY(child.wait());
    return run;
}

}  // namespace vaxo
