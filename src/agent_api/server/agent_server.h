#pragma once
// The agent socket server: one Unix-domain stream socket in the user's temporary directory, one
// accept thread, one thread per connection (at most 16 open), one reply line per request line.
// When every slot is taken, the connection idle longest (or dripping a line) is reclaimed for the
// new one, else one whose peer has taken none of its reply for the stall limit; with none of
// either, the new one is refused. A peer taking its reply, the last of it included, is never cut
// off. A reply has a time limit on progress: a peer that takes none of it for that long is closed.
// The socket's directory must be this user's own and not a link; a peer of another user is
// refused. Stopping closes the listener, removes the socket file and waits for every thread.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_api/endpoint/socket_location.h"
#include "agent_api/server/connection.h"
#include "core/guarded.h"
#include "core/result.h"

namespace vaxo {
class AgentRuntime;
}

namespace vaxo::agent_api::server {

inline constexpr int kMaxClients = 16;

struct ServerSettings {
    ConnectionSettings connection;
    int max_clients = kMaxClients;
};

class SocketServer {
public:
    // Prepares the directory, replaces a stale socket file, binds, listens and starts the accept
    // thread "vaxo-agent-api". Fails with the step's text (see agent_server.cpp).
    static Result<std::shared_ptr<SocketServer>> start(std::shared_ptr<AgentRuntime> runtime, const std::string &path,
                                                       const ServerSettings &settings = {});

    // Stops accepting, removes the socket file (when it is still ours), ends every connection
    // and waits for the accept thread and every connection thread. Safe to call again.
    void stop();
    ~SocketServer();

    const std::string &path() const { return m_path; }
    int active_clients() const { return m_active_clients.load(); }

    SocketServer(const SocketServer &) = delete;
    SocketServer &operator=(const SocketServer &) = delete;

    struct Connection {
        int fd = -1;
        std::thread thread;
        bool done = false;
        std::unique_ptr<ConnectionWatch> watch = std::make_unique<ConnectionWatch>();
    };
    SocketServer(std::shared_ptr<AgentRuntime> runtime, std::string path, ServerSettings settings);

private:
    void accept_loop();
    void serve(std::list<Connection>::iterator connection);
    void start_connection(int fd);
    void join_finished_connections();
    // Reclaims a connection (see above) and waits for its slot; false when none can be.
    bool reclaim_a_slot();

    std::shared_ptr<AgentRuntime> m_runtime;
    std::string m_path;
    ServerSettings m_settings;
    int m_listener = -1;
    int m_wake = -1;  // eventfd that ends the accept loop's wait
    dev_t m_socket_device = 0;
    ino_t m_socket_inode = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_active_clients{0};
    std::thread m_accept_thread;
    Guarded<std::list<Connection>> m_connections{"agent connection list lock poisoned"};
    std::mutex m_slot_mutex;
    std::condition_variable m_slot_freed;
    std::mutex m_stop_mutex;
    bool m_stopped = false;
};

// The process's server at socket_path(): the setup step starts it once; answers the socket path
// or why the host runs without the agent socket.
Result<std::string> start(std::shared_ptr<AgentRuntime> runtime);

// Stops the process's servers (at exit, and in tests that ran the setup step).
void stop();

// Whether the peer of a connected Unix socket runs as this user.
bool peer_is_same_user(int fd);

}  // namespace vaxo::agent_api::server
