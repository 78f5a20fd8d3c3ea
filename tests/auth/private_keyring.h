#pragma once
// Runs tests/auth/private-keyring for one test: a private session bus, with or without an unlocked
// Secret Service, stopped and waited for when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/child_exit.h"
#include "core/process.h"

namespace vaxo {

class PrivateKeyring {
public:
    PrivateKeyring(const std::string &dir, bool with_secrets = true) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        SpawnOptions options;
        options.program = PRIVATE_KEYRING_SCRIPT;
        options.args = {dir};
        if (!with_secrets)
            options.args.push_back("--no-secrets");
        options.stdin_spec = {StdioMode::Descriptor, input[0]};
        options.stdout_spec.mode = StdioMode::Pipe;
        auto child = ChildProcess::spawn(options);
        ::close(input[0]);
        m_input = input[1];
        if (child.is_error())
            return;
        m_child.emplace(child.release_value());
        std::string line = read_line(20'000).value_or("");
        const std::string key = "DBUS_SESSION_BUS_ADDRESS=";
        if (line.rfind(key, 0) == 0)
            m_address = line.substr(key.size());
    }
    // Closing its input ends the script, which stops both daemons; one that has not ended
    // within 20 s is killed.
    ~PrivateKeyring() {
        if (m_input >= 0)
            ::close(m_input);
        if (!m_child)
            return;
        auto ended = wait_for_child_end(*m_child, 20'000);
        if (!ended.ok() || !*ended)
            (void)m_child->kill();
        (void)m_child->wait();
    }
    PrivateKeyring(const PrivateKeyring &) = delete;
    PrivateKeyring &operator=(const PrivateKeyring &) = delete;

    // The bus address, none when the bus did not come up.
    const std::optional<std::string> &address() const { return m_address; }

    // Sends one command of the script ("lock", "restart") and answers its reply line.
    std::string tell(const std::string &command) {
        std::string line = command + "\n";
        if (!m_child || ::write(m_input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "";
        return read_line(30'000).value_or("");
    }

private:
    // The script's next line of output, without its LF.
    std::optional<std::string> read_line(int timeout_ms) {
        std::string line;
        char c;
        while (true) {
            pollfd ready{m_child->stdout_pipe(), POLLIN, 0};
            if (::poll(&ready, 1, timeout_ms) <= 0 || ::read(m_child->stdout_pipe(), &c, 1) <= 0)
                return std::nullopt;
            if (c == '\n')
                return line;
            line += c;
        }
    }

    std::optional<ChildProcess> m_child;
    int m_input = -1;
    std::optional<std::string> m_address;
};

}  // namespace vaxo
