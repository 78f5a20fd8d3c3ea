/*
 * Runs the agent socket. start prepares a private directory, removes a socket file nobody answers
 * on, binds and secures the listener, then runs accept_loop on its own thread. Each accepted
 * same-user peer gets a Connection entry in the guarded list and a thread running handle_stream;
 * the thread marks its entry done and gives its slot back. accept_loop joins the finished entries
 * before it handles each new connection. When every slot is taken, reclaim_a_slot shuts one idle
 * or stalled connection down and waits for its slot. stop wakes the accept loop through the
 * eventfd, removes the socket file only when its device and inode are unchanged, then shuts down
 * and joins every connection.
 */
#include "agent_api/server/agent_server.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "agent_api/endpoint/private_directory.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/thread_names.h"

namespace vaxo::agent_api::server {

namespace {

// Why a failed with_locked is dropped: the poison stays and the next use answers it.
constexpr std::string_view kPoisonedLock = "the list stays poisoned and its next use answers it";

// The zeroed struct supplies the terminating zero, so the path must be shorter than sun_path. With
// Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
Result<sockaddr_un> unix_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        return make_error(os_message(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Whether something answers at the path: a host that is already serving it.
bool someone_listens(const std::string &path) {
    // Any failure counts as nobody listening, so the existing file is then treated as stale and
    // removed.
    auto address = unix_address(path);
    if (address.is_error())
        return false;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool answered = ::connect(probe, reinterpret_cast<const sockaddr *>(&address.value()), sizeof(sockaddr_un)) == 0;
    ::close(probe);
    return answered;
}

Result<int> bind_listener(const std::string &path) {
    auto address = TRY(unix_address(path));
    // Nonblocking, so an accept after a spurious wake from poll returns EAGAIN instead of blocking
    // the loop past a stop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return make_error(os_message(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        return make_error(os_message(error));
    }
    return fd;
}

// The bytes of what was written to a connection that its peer has not taken yet (0 when that
// cannot be told).
int64_t unread_reply_bytes(int fd) {
    int queued = 0;
    // A failed ioctl reports 0, which reclaim_a_slot treats as a connection whose reply has been
    // taken.
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// Sleeps up to `ms`, or until the wake descriptor is signalled.
void wait_for_wake(int wake, int ms) {
    // The eventfd is never read, so once stop signals it, it stays readable and every later wait
    // returns at once.
    pollfd fd{wake, POLLIN, 0};
    (void)::poll(&fd, 1, ms);
}

// A function-local static shared by the process-wide start and stop.
Guarded<std::vector<std::shared_ptr<SocketServer>>> &process_servers() {
    static Guarded<std::vector<std::shared_ptr<SocketServer>>> servers{"agent server list lock poisoned"};
    return servers;
}

}  // namespace

bool peer_is_same_user(int fd) {
    // Credentials are those the peer had when it connected. A failed or short read counts as
    // another user.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

SocketServer::SocketServer(std::shared_ptr<AgentRuntime> runtime, std::string path, ServerSettings settings)
    : m_runtime(std::move(runtime)), m_path(std::move(path)), m_settings(settings) {}

// Stopping here joins the threads, which use this object, before its members go.
SocketServer::~SocketServer() { stop(); }

Result<std::shared_ptr<SocketServer>> SocketServer::start(std::shared_ptr<AgentRuntime> runtime,
                                                          const std::string &path, const ServerSettings &settings) {
    if (!has_parent(path))
        return make_error("agent socket has no parent directory");
    TRY(make_private_directory(parent_dir(path), "create agent socket directory: ", "secure agent socket directory: "));

    struct stat existing {};
    // An existing file that someone answers on means another host is serving it. Otherwise the
    // file is stale and is unlinked so bind can succeed.
    if (::stat(path.c_str(), &existing) == 0) {
        if (someone_listens(path))
            return make_error("another agent API instance is already listening on " + path);
        if (::unlink(path.c_str()) != 0)
            return make_error("remove stale agent socket: " + os_message(errno));
    }

    auto listener = bind_listener(path);
    if (listener.is_error())
        return in_context("bind agent socket: ", listener.failure());
    int fd = listener.value();
    struct stat bound {};
    // The device and inode recorded here let stop remove only this file.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        int error = errno;
        ::close(fd);
        return make_error("secure agent socket: " + os_message(error));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int error = errno;
        ::close(fd);
        return make_error("start agent socket thread: " + os_message(error));
    }

    auto server = std::make_shared<SocketServer>(std::move(runtime), path, settings);
    server->m_listener = fd;
    server->m_wake = wake;
    server->m_socket_device = bound.st_dev;
    server->m_socket_inode = bound.st_ino;
    try {
        // The thread holds a raw pointer, not ownership. The destructor's stop joins it before the
        // object is destroyed.
        server->m_accept_thread = std::thread([raw = server.get()] { raw->accept_loop(); });
    } catch (const std::system_error &error) {
        // Closes the listener and the eventfd and removes the socket file, so a failed start
        // leaves nothing behind.
        server->stop();
        return make_error(std::string("start agent socket thread: ") + error.what());
    }
    return server;
}

void SocketServer::accept_loop() {
    name_this_thread("vaxo-agent-api");
    uint32_t failures = 0;
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        // The stop flag is checked after every wake and before any accept.
        if (m_stopping.load())
            return;
        if (ready < 0)
            continue;  // interrupted
        // No SOCK_NONBLOCK is passed, and on Linux the new socket does not inherit the listener's
        // O_NONBLOCK, so each connection blocks.
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            int error = errno;
            if (failures < UINT32_MAX)
                ++failures;
            // Reports the first failure and every 64th after it. The wait grows 50 ms per failure
            // up to 1 s: the 3rd waits 150 ms, the 20th and later 1000 ms. A stop cuts the wait
            // short.
            if (failures == 1 || failures % 64 == 0)
                diagnostic("agent API accept failed after " + std::to_string(failures) + " attempts: " + os_message(error));
            wait_for_wake(m_wake, static_cast<int>(std::min<uint64_t>(uint64_t(failures) * 50, 1000)));
            continue;
        }
        failures = 0;
        // Done entries are erased before the limit is checked, so their threads are joined first.
        join_finished_connections();
        if (!peer_is_same_user(fd)) {
            diagnostic("agent API refused a connection from another user");
            ::close(fd);
            continue;
        }
        // At the limit, a connection is reclaimed if one can be. Otherwise the peer gets the busy
        // line and is closed.
        if (m_active_clients.load() >= m_settings.max_clients && !reclaim_a_slot()) {
            diagnostic("agent API is at its client limit; refusing a connection");
            (void)write_all(fd, busy_error_line(kServerBusyKey));
            ::close(fd);
            continue;
        }
        start_connection(fd);
    }
}

bool SocketServer::reclaim_a_slot() {
    bool reclaimed = false;
    const int64_t stall_limit =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_settings.connection.stall_limit).count();
    ignore_failure(m_connections.with_locked([&](std::list<Connection> &connections) {
        for (;;) {
            // The one idle longest (or dripping a line) goes first; else the reply stalled
            // longest. A reply its peer is taking is never cut off, however slowly it goes, nor
            // is the last of it while it waits in the socket for its peer.
            const int64_t now = steady_nanoseconds();
            Connection *idle = nullptr;
            Connection *stalled = nullptr;
            int64_t stalled_since = 0;
            // A connection that has just ended gives its slot back in a moment: nobody is cut off
            // for a slot that is on its way (a new connection still waiting to ask its first
            // question would be the one idle longest).
            for (Connection &connection : connections) {
                // A finished connection gives its slot back shortly, so it counts as reclaimed and
                // only the wait below follows.
                if (connection.done) {
                    reclaimed = true;
                    return;
                }
            }
            for (Connection &connection : connections) {
                if (connection.fd < 0)
                    continue;
                ConnectionWatch &watch = *connection.watch;
                const int phase = watch.phase.load();
                if (phase != ConnectionWatch::Reading && phase != ConnectionWatch::Blocked)
                    continue;
                if (phase == ConnectionWatch::Reading) {
                    // The send queue is measured fresh on each look. Among empty queues, the
                    // earliest reading_since wins.
                    const int64_t unread = unread_reply_bytes(connection.fd);
                    if (unread == 0) {
                        watch.unread.store(0);
                        if (!idle || watch.reading_since.load() < idle->watch->reading_since.load())
                            idle = &connection;
                        continue;
                    }
                    // A queue that changed since the last look means the peer took some: 4096
                    // bytes last time and 1024 now sets progress_at to now.
                    if (watch.unread.exchange(unread) != unread)
                        watch.progress_at.store(now);  // its peer took some since the last look
                }
                // The end of a reply written is progress too: its peer took what the last bytes
                // needed room for (the connection has been reading since).
                const int64_t progress_at = phase == ConnectionWatch::Reading
                                                ? std::max(watch.progress_at.load(), watch.reading_since.load())
                                                : watch.progress_at.load();
                if (now - progress_at >= stall_limit && (!stalled || progress_at < stalled_since)) {
                    stalled = &connection;
                    stalled_since = progress_at;
                }
            }
            // An idle connection is preferred to a stalled one. The lock is held through the whole
            // loop, so a retry sees the list unchanged except for phases.
            Connection *taken = idle ? idle : stalled;
            if (!taken)
                return;
            int phase = taken->watch->phase.load();
            if (phase != ConnectionWatch::Reading && phase != ConnectionWatch::Blocked)
                continue;
            // It may have moved on meanwhile: then look again.
            if (!taken->watch->phase.compare_exchange_strong(phase, ConnectionWatch::Reclaimed))
                continue;
            // A reading one wakes, writes its error line and ends; a blocked one's write fails.
            ::shutdown(taken->fd, phase == ConnectionWatch::Reading ? SHUT_RD : SHUT_RDWR);
            reclaimed = true;
            return;
        }
    }), kPoisonedLock);
    // The wait is on m_slot_mutex, under which serve lowers the count before notifying, so the
    // wakeup cannot fall between the check and the wait. After 5 s without a slot the new
    // connection is refused.
    if (!reclaimed)
        return false;
    std::unique_lock lock(m_slot_mutex);
    return m_slot_freed.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return m_active_clients.load() < m_settings.max_clients; });
}

void SocketServer::start_connection(int fd) {
    // Counted before its thread exists, so the limit includes it. The count is given back if the
    // thread cannot start.
    m_active_clients.fetch_add(1);
    std::string failure;
    ignore_failure(m_connections.with_locked([&](std::list<Connection> &connections) {
        // A std::list iterator stays valid while other entries are added or erased, so the thread
        // can keep its entry.
        auto entry = connections.insert(connections.end(), Connection{fd, {}, false});
        entry->watch->reading_since.store(steady_nanoseconds());
        try {
            // The thread is assigned inside the lock. Neither serve marking the entry done nor
            // join_finished_connections moving its thread can run before the assignment.
            entry->thread = std::thread([this, entry] { serve(entry); });
        } catch (const std::system_error &error) {
            failure = error.what();
            connections.erase(entry);
        }
    }), kPoisonedLock);
    if (!failure.empty()) {
        m_active_clients.fetch_sub(1);
        diagnostic("agent API cannot serve a client: " + failure);
        ::close(fd);
    }
}

void SocketServer::serve(std::list<Connection>::iterator connection) {
    name_this_thread("vaxo-agent-conn");
    // The descriptor is set before the thread starts and changes only below.
    int fd = connection->fd;
    try {
        handle_stream(fd, m_runtime, m_settings.connection, connection->watch.get());
    } catch (...) {
        // A fault in one request ends its connection, never the host.
    }
    // The descriptor is closed and set to -1 under the list lock. reclaim_a_slot reads it under
    // the same lock, so it never shuts down a closed or reused descriptor number.
    ignore_failure(m_connections.with_locked([&](std::list<Connection> &) {
        ::close(connection->fd);
        connection->fd = -1;
        connection->done = true;
    }), kPoisonedLock);
    {
        // Lowered under m_slot_mutex so a waiting reclaim_a_slot sees the change before it sleeps
        // or on its wakeup.
        std::lock_guard lock(m_slot_mutex);
        m_active_clients.fetch_sub(1);
    }
    m_slot_freed.notify_all();
}

void SocketServer::join_finished_connections() {
    std::vector<std::thread> finished;
    ignore_failure(m_connections.with_locked([&](std::list<Connection> &connections) {
        for (auto entry = connections.begin(); entry != connections.end();) {
            if (entry->done) {
                finished.push_back(std::move(entry->thread));
                entry = connections.erase(entry);
            } else {
                ++entry;
            }
        }
    }), kPoisonedLock);
    // Joined outside the lock, so a finishing connection never waits for the list on this join.
    for (std::thread &thread : finished)
        if (thread.joinable())
            thread.join();
}

void SocketServer::stop() {
    // The mutex and m_stopped make a second or concurrent call return at once.
    std::lock_guard stop_lock(m_stop_mutex);
    if (m_stopped)
        return;
    m_stopped = true;
    // The flag is set before the eventfd is signalled, so the woken accept loop sees it and
    // returns.
    m_stopping.store(true);
    if (m_wake >= 0) {
        uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    // The accept thread is joined before the listener and eventfd are closed, since its poll uses
    // both.
    if (m_accept_thread.joinable())
        m_accept_thread.join();
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
        // Only our own socket file: another host may have replaced it meanwhile.
        struct stat now {};
        if (::lstat(m_path.c_str(), &now) == 0 && now.st_dev == m_socket_device && now.st_ino == m_socket_inode)
            (void)::unlink(m_path.c_str());
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
    std::vector<std::thread> running;
    // Shutting down each live descriptor ends its handle_stream. The threads are joined outside
    // the lock, because each one takes the lock as it ends.
    ignore_failure(m_connections.with_locked([&](std::list<Connection> &connections) {
        for (Connection &connection : connections) {
            if (connection.fd >= 0)
                ::shutdown(connection.fd, SHUT_RDWR);
            running.push_back(std::move(connection.thread));
        }
    }), kPoisonedLock);
    for (std::thread &thread : running)
        if (thread.joinable())
            thread.join();
    ignore_failure(m_connections.with_locked([](std::list<Connection> &connections) { connections.clear(); }), kPoisonedLock);
}

Result<std::string> start(std::shared_ptr<AgentRuntime> runtime) {
    auto server = TRY(SocketServer::start(std::move(runtime), socket_path()));
    std::string path = server->path();
    // The path is copied first because the server is moved into the list.
    ignore_failure(process_servers().with_locked([&](std::vector<std::shared_ptr<SocketServer>> &servers) {
        servers.push_back(std::move(server));
    }), kPoisonedLock);
    return path;
}

void stop() {
    std::vector<std::shared_ptr<SocketServer>> servers;
    // The list is swapped out under its lock. Each stop then runs with the lock released.
    ignore_failure(process_servers().with_locked([&](std::vector<std::shared_ptr<SocketServer>> &held) { servers.swap(held); }), kPoisonedLock);
    for (auto &server : servers)
        server->stop();
}

}  // namespace vaxo::agent_api::server
