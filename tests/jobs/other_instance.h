#pragma once
// Another live instance of the host on the same store, in a process of its own (job_host_stub
// serve): a store takes one service per process, as two instances of the application are two
// processes. Its answers are read line by line; it ends cleanly when this goes (killed past 30 s).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "core/process.h"
#include "core/unique_fd.h"

namespace vaxo {

class OtherInstance {
public:
    // Starts it on the store at `database`; none (with the reason in `failure`) when it does not
    // come up.
    static std::unique_ptr<OtherInstance> start(const std::string &database, const std::string &engine,
                                                std::string *failure = nullptr) {
        int commands[2];
        if (pipe2(commands, O_CLOEXEC) != 0)
            return nullptr;
        UniqueFd read_end(commands[0]);
        std::unique_ptr<OtherInstance> other(new OtherInstance(UniqueFd(commands[1])));
        SpawnOptions options;
        options.program = JOB_HOST_STUB_PATH;
        options.args = {"serve", database, engine};
        options.stdin_spec = {StdioMode::Descriptor, read_end.get()};
        options.stdout_spec.mode = StdioMode::Pipe;
        options.tie_to_host = true;
        auto child = ChildProcess::spawn(options);
        if (child.is_error()) {
            if (failure)
                *failure = child.error();
            return nullptr;
        }
        other->m_child.emplace(child.release_value());
        std::string ready = other->next_line();
        if (ready.rfind("ready ", 0) != 0) {
            if (failure)
                *failure = ready;
            return nullptr;
        }
        ready = ready.substr(6);
        other->m_id = ready.substr(0, ready.find(' '));
        other->m_owns = ready.substr(ready.find(' ') + 1) == "1";
        return other;
    }

    ~OtherInstance() { close(); }

    const std::string &instance_id() const { return m_id; }
    bool owns_data_directory() const { return m_owns; }

    // One command and its one line of answer ("" when none came within 30 s).
    std::string ask(const std::string &command) { return send(command) ? next_line() : ""; }
    std::string status(const std::string &job_id) { return ask("get " + job_id); }
    // A command whose answer is read later (next_answer), so that this process works meanwhile.
    bool send(const std::string &command) {
        std::string line = command + "\n";
        return ::write(m_commands.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    std::string next_answer() { return next_line(); }

    // A clean exit: its lock file withdrawn, its workers done. Killed when it does not end in time.
    void close() {
        if (!m_child || m_child->reaped())
            return;
        (void)ask("close");
        m_commands.reset();
        struct pollfd ended {m_child->exit_descriptor(), POLLIN, 0};
        if (poll(&ended, 1, 30'000) != 1)
            (void)m_child->kill();
        (void)m_child->wait();
    }

private:
    explicit OtherInstance(UniqueFd commands) : m_commands(std::move(commands)) {}

    std::string next_line() {
        std::string line;
        for (char c = 0;;) {
            struct pollfd readable {m_child->stdout_pipe(), POLLIN, 0};
            if (poll(&readable, 1, 30'000) != 1 || ::read(m_child->stdout_pipe(), &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }

    UniqueFd m_commands;
    std::optional<ChildProcess> m_child;
    std::string m_id;
    bool m_owns = false;
};

}  // namespace vaxo
