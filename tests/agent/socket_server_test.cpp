// The socket server: its private directory and socket file, stale and live sockets, the client
// limit, peers that vanish, and stopping.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "agent_api/server/agent_server.h"
#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/time.h"

using namespace vaxo;
using namespace vaxo::agent_api::server;

namespace {

class SocketServerTest : public AgentFixture {
protected:
    std::string directory() { return m_dir / "redovovaziviz"; }
    std::string path() { return directory() + "/agent-v1.sock"; }

    std::shared_ptr<SocketServer> start_server(const ServerSettings &settings = {}) {
        auto started = SocketServer::start(m_runtime, path(), settings);
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        return started.ok() ? started.release_value() : nullptr;
    }
    mode_t mode_of(const std::string &file) {
        struct stat info {};
        EXPECT_EQ(lstat(file.c_str(), &info), 0) << file;
        return info.st_mode;
    }
    // A connection that has been served a hello (so the server counts it).
    AgentClient served_client() {
        AgentClient client;
        EXPECT_TRUE(client.connect(path()));
        EXPECT_EQ(client.request(hello_text(1))["id"], 1);
        return client;
    }
    // A runtime whose manifest is more than a megabyte: its reply cannot fit in a socket's buffers.
    void use_large_manifest(int formats = 20000) {
        Json big = Json::array();
        for (int i = 0; i < formats; ++i)
            big.push_back("format-" + std::to_string(i) + std::string(60, 'x'));
        m_runtime = make_runtime(Json{{"formats", big}});
    }
    // Connections that ask for the large manifest and never read a byte of it.
    std::vector<AgentClient> peers_that_never_read(int count, const Json &session) {
        std::vector<AgentClient> peers;
        for (int i = 0; i < count; ++i) {
            AgentClient &peer = peers.emplace_back();
            EXPECT_TRUE(peer.connect(path()));
            EXPECT_TRUE(peer.send(request_text(i, "converter.capabilities.get",
                                               {{"protocol_version", "1.0"}, {"session_id", session["session_id"]}}) +
                                  "\n"));
        }
        // Each has had the first bytes of its reply (none of them read): every slot is writing.
        for (AgentClient &peer : peers) {
            pollfd replied{peer.fd(), POLLIN, 0};
            EXPECT_EQ(poll(&replied, 1, 10000), 1);
        }
        return peers;
    }
    // Whether a new connection is served a hello within `limit` (a busy refusal is tried again).
    bool a_new_agent_is_served(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            AgentClient agent;
            Json reply = agent.connect(path()) ? agent.request(hello_text(1)) : Json();
            if (reply.is_object() && reply.contains("result"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string capabilities_request(const Json &id, const Json &session) {
        return request_text(id, "converter.capabilities.get",
                            {{"protocol_version", "1.0"}, {"session_id", session["session_id"]}}) +
               "\n";
    }
    bool clients_drop_to(SocketServer &server, int count, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (server.active_clients() > count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.active_clients() <= count;
    }
};

}  // namespace

TEST_F(SocketServerTest, ListensOwnerOnlyAndRemovesItsSocketWhenStopped) {
    ASSERT_TRUE(create_directories(directory()).ok());
    ASSERT_EQ(chmod(directory().c_str(), 0755), 0);
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(mode_of(directory()) & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(mode_of(path())));
    EXPECT_EQ(mode_of(path()) & 07777, 0600u);
    AgentClient client = served_client();
    EXPECT_EQ(server->active_clients(), 1);
    server->stop();
    EXPECT_TRUE(client.closed_by_server(5000));
    EXPECT_EQ(file_kind_no_follow(path()), FileKind::Missing);
    server->stop();  // a second stop changes nothing
}

TEST_F(SocketServerTest, AStaleSocketIsReplacedAndALiveOneRefused) {
    ASSERT_TRUE(create_directories(directory()).ok());
    {
        // A socket file whose listener has gone, as a crashed host leaves it.
        int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(stale);
        ASSERT_TRUE(S_ISSOCK(mode_of(path())));
    }
    auto first = start_server();
    ASSERT_NE(first, nullptr);
    auto second = SocketServer::start(m_runtime, path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "another agent API instance is already listening on " + path());
    // The first one still serves, also the connection the refused start probed with.
    AgentClient client = served_client();
}

TEST_F(SocketServerTest, TheDirectoryMustBeThisUsersOwnAndNoLink) {
    ASSERT_TRUE(create_directories(m_dir / "elsewhere").ok());
    ASSERT_EQ(symlink((m_dir / "elsewhere").c_str(), directory().c_str()), 0);
    auto linked = SocketServer::start(m_runtime, path());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), "secure agent socket directory: " + directory() + " is a symbolic link");
    EXPECT_EQ(file_kind(m_dir / "elsewhere/agent-v1.sock"), FileKind::Missing);

    if (geteuid() != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    ASSERT_EQ(unlink(directory().c_str()), 0);
    ASSERT_TRUE(create_directories(directory()).ok());
    ASSERT_EQ(chown(directory().c_str(), 65534, 65534), 0);
    auto foreign = SocketServer::start(m_runtime, path());
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "secure agent socket directory: " + directory() + " is owned by another user");
}

TEST_F(SocketServerTest, TheSeventeenthConnectionTakesTheSlotOfTheLongestIdle) {
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    std::vector<AgentClient> clients;
    for (int i = 0; i < kMaxClients; ++i)
        clients.push_back(served_client());
    // The seventeenth takes the slot of the client that has waited longest without a request.
    AgentClient seventeenth = served_client();
    auto first_told = clients.front().read_line(5000);
    ASSERT_TRUE(first_told.has_value());
    EXPECT_EQ(message_key_of(Json::parse(*first_told)), "agent.protocol.connection_reclaimed") << *first_told;
    EXPECT_EQ(Json::parse(*first_told)["error"]["data"]["retryable"], true);
    EXPECT_TRUE(clients.front().closed_by_server(5000));

    EXPECT_LE(server->active_clients(), kMaxClients);
    // Sessions belong to no connection: a pairing made here is usable on another one.
    Json session = open_session(now());
    Json reply = clients.back().request(request_text(
        3, "converter.capabilities.get", {{"protocol_version", "1.0"}, {"session_id", session["session_id"]}}));
    EXPECT_EQ(message_key_of(reply), "") << reply.dump();
}

TEST_F(SocketServerTest, PeersThatTakeNoReplyLockNobodyOut) {
    use_large_manifest();
    // A server whose every slot is held by a peer that does not read.
    auto held_by_stuck_peers = [&](std::chrono::milliseconds reply_timeout, std::vector<AgentClient> &stuck) {
        ServerSettings settings;
        settings.connection.reply_timeout = reply_timeout;
        auto server = start_server(settings);
        if (server)
            stuck = peers_that_never_read(kMaxClients, open_session(now()));
        return server;
    };
    {
        // A new agent takes the slot of one of them long before their replies' time limit.
        std::vector<AgentClient> stuck;
        auto server = held_by_stuck_peers(std::chrono::seconds(60), stuck);
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(a_new_agent_is_served(std::chrono::seconds(10)));
        server->stop();
    }
    {
        // A reply not taken within its time limit ends its connection.
        std::vector<AgentClient> stuck;
        auto server = held_by_stuck_peers(std::chrono::milliseconds(300), stuck);
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(clients_drop_to(*server, 0, std::chrono::seconds(10))) << server->active_clients();
        for (AgentClient &peer : stuck) {
            // Closed by the server, with part of the reply still unread.
            pollfd hung_up{peer.fd(), POLLRDHUP, 0};
            EXPECT_EQ(poll(&hung_up, 1, 5000), 1);
            EXPECT_TRUE(hung_up.revents & (POLLHUP | POLLRDHUP));
        }
        EXPECT_TRUE(a_new_agent_is_served(std::chrono::seconds(5)));
    }
}

namespace {

// Reads one reply line from `fd` taking at most `rate` bytes a second (a chunk every 1/16 s) for
// `slow_for`, then as fast as it comes; none when the stream ends or 30 s pass first.
std::optional<std::string> read_line_slowly(int fd, size_t rate, std::chrono::milliseconds slow_for) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto tick = std::chrono::milliseconds(1000 / 16);
    std::string line;
    auto next = started;
    while (line.empty() || line.back() != '\n') {
        if (Clock::now() - started > std::chrono::seconds(30))
            return std::nullopt;
        const bool slow = Clock::now() - started < slow_for;
        if (slow) {
            std::this_thread::sleep_until(next);
            next += tick;
        }
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0)
            continue;
        char buffer[65536];
        ssize_t got = recv(fd, buffer, slow ? rate / 16 : sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        line.append(buffer, static_cast<size_t>(got));
    }
    line.pop_back();
    return line;
}

// Whether a line (whole by its line feed) is the successful reply to request `id`: checked
// without parsing megabytes, so the reader is back for its next reply at once, slowed by no
// sanitizer.
bool whole_reply(const std::optional<std::string> &line, int id) {
    const std::string start = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{";
    return line && line->compare(0, start.size(), start) == 0 && line->size() > 2'500'000 &&
           line->substr(line->size() - 2) == "}}";
}

}  // namespace

// With every slot taken, a new connection takes the slot of one that sits idle before that of a
// reply its peer has stopped taking, and that one's only once it has stalled for the limit.
TEST_F(SocketServerTest, AnIdleSlotIsReclaimedBeforeAStalledOneAndAStalledOneOnlyOnceStalled) {
    use_large_manifest();
    const auto stall_limit = std::chrono::seconds(3);
    ServerSettings settings;
    settings.connection.stall_limit = stall_limit;
    auto server = start_server(settings);
    ASSERT_NE(server, nullptr);
    Json session = open_session(now());
    const auto stalling_since = std::chrono::steady_clock::now();
    std::vector<AgentClient> stuck = peers_that_never_read(kMaxClients - 2, session);
    AgentClient idle = served_client();
    // The sixteenth asks and does not read either; the seventeenth takes the idle one's slot.
    std::vector<AgentClient> one_more = peers_that_never_read(1, session);
    AgentClient seventeenth = served_client();
    auto told = idle.read_line(5000);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(message_key_of(Json::parse(*told)), "agent.protocol.connection_reclaimed") << *told;
    // Now every slot is a reply not taken. Before the stall limit none of them is cut off: the
    // newcomer is told the server is busy.
    seventeenth.close();
    ASSERT_TRUE(clients_drop_to(*server, kMaxClients - 1, std::chrono::seconds(5)));
    std::vector<AgentClient> filler = peers_that_never_read(1, session);
    AgentClient early;
    ASSERT_TRUE(early.connect(path()));
    // Told at once, before it asks anything (a request sent after could meet the closed socket).
    auto busy = early.read_line(5000);
    ASSERT_LT(std::chrono::steady_clock::now() - stalling_since, stall_limit)
        << "the machine is too slow for this test's stall limit";
    ASSERT_TRUE(busy.has_value()) << "a newcomer was served in the slot of a reply not yet stalled";
    EXPECT_EQ(message_key_of(Json::parse(*busy)), "agent.protocol.server_busy") << *busy;
    // Past it, a newcomer is served in the slot of one of them.
    EXPECT_TRUE(a_new_agent_is_served(std::chrono::seconds(10)));
    int ended = 0;
    for (AgentClient &peer : stuck) {
        pollfd hung_up{peer.fd(), POLLRDHUP, 0};
        if (poll(&hung_up, 1, 0) == 1 && (hung_up.revents & (POLLHUP | POLLRDHUP)))
            ++ended;
    }
    EXPECT_GE(ended, 1);
    server->stop();
}

// A reader taking replies of megabytes, at full speed or at 64 KiB a second, gets every reply
// whole while idle peers hold the other slots and newcomers keep arriving, each of which needs a
// slot reclaimed: only idle ones are, and a reply's time limit counts from the last bytes its
// peer took, not from its first. The limits are shortened so the test runs in seconds.
TEST_F(SocketServerTest, ReadersTakingTheirRepliesGetThemWholeWhileIdlePeersAndNewcomersPress) {
    use_large_manifest(40000);  // about 3 MB a reply
    ServerSettings settings;
    settings.connection.reply_timeout = std::chrono::seconds(2);
    settings.connection.stall_limit = std::chrono::seconds(2);
    auto server = start_server(settings);
    ASSERT_NE(server, nullptr);
    Json session = open_session(now());

    struct Case {
        const char *label;
        size_t rate;                     // bytes a second; 0 for as fast as they come
        std::chrono::milliseconds for_;  // how long the reader reads
        bool pressed;                    // newcomers keep arriving meanwhile
    };
    const Case cases[] = {
        {"a reader at full speed", 0, std::chrono::seconds(3), true},
        // Three times the limits at 64 KiB a second, then the rest of the reply at full speed.
        {"a reader at 64 KiB a second", 64 * 1024, std::chrono::seconds(6), true},
        // The same with nobody pressing: only the reply's own time limit is at work.
        {"a reader at 64 KiB a second, alone", 64 * 1024, std::chrono::seconds(4), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<AgentClient> idle;
        for (int i = 0; i < kMaxClients - 1; ++i)
            idle.push_back(served_client());
        AgentClient reader = served_client();
        ASSERT_TRUE(clients_drop_to(*server, kMaxClients, std::chrono::seconds(5)));

        std::atomic<bool> done{false};
        std::atomic<int> newcomers_served{0};
        std::thread newcomers([&] {
            std::vector<AgentClient> arrived;  // kept: each one takes a slot that must be reclaimed
            while (c.pressed && !done.load()) {
                AgentClient &newcomer = arrived.emplace_back();
                if (newcomer.connect(path()) && newcomer.request(hello_text(1)).contains("result"))
                    ++newcomers_served;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        int replies = 0, whole = 0;
        auto until = std::chrono::steady_clock::now() + c.for_;
        do {
            ++replies;
            if (!reader.send(capabilities_request(replies, session)))
                break;
            auto line = c.rate ? read_line_slowly(reader.fd(), c.rate, c.for_) : reader.read_line(10000);
            if (!whole_reply(line, replies))
                break;
            ++whole;
        } while (std::chrono::steady_clock::now() < until);
        done = true;
        newcomers.join();

        EXPECT_EQ(whole, replies) << "reply " << replies << " came cut off or not at all";
        EXPECT_TRUE(!c.pressed || newcomers_served.load() > 10) << newcomers_served.load();
        // The reader still holds its connection.
        EXPECT_EQ(reader.request(hello_text(99))["id"], 99);
        reader.close();
        idle.clear();
    }
    server->stop();
}

TEST_F(SocketServerTest, APeerThatLeavesWhileRepliesAreWrittenDoesNotStopTheServer) {
    use_large_manifest();
    auto server = start_server();
    ASSERT_NE(server, nullptr);
    Json session = open_session(now());
    {
        AgentClient leaving;
        ASSERT_TRUE(leaving.connect(path()));
        ASSERT_TRUE(leaving.send(request_text(1, "converter.capabilities.get",
                                              {{"protocol_version", "1.0"}, {"session_id", session["session_id"]}}) +
                                 "\n"));
        pollfd ready{leaving.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        char first[16];
        ASSERT_GT(recv(leaving.fd(), first, sizeof first, 0), 0);
    }  // closed in the middle of the reply: the server's write fails, without a signal
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->active_clients() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(server->active_clients(), 0);
    AgentClient next = served_client();
}

TEST_F(SocketServerTest, PeersAreCheckedToBeThisUser) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(peer_is_same_user(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peer_is_same_user(-1));
}

TEST_F(SocketServerTest, TheProcessServerListensAtTheSocketPath) {
    auto path_started = start(m_runtime);
    ASSERT_TRUE(path_started.ok()) << path_started.error();
    EXPECT_EQ(*path_started, m_dir / "redovovaziviz/agent-v1.sock");
    EXPECT_EQ(*path_started, agent_api::socket_path());
    AgentClient client = served_client();
    stop();
    EXPECT_EQ(file_kind_no_follow(path()), FileKind::Missing);
}
