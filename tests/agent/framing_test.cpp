// Framing over a socket pair: one reply line per request line, in order, with the line limit,
// the end of stream and the read time-outs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "agent_api/server/connection.h"
#include "agent_client.h"
#include "agent_fixture.h"

using namespace vaxo;
using namespace vaxo::agent_api::server;

namespace {

constexpr size_t kLimit = 1'048'576;

// A request line padded with leading blanks to `total` bytes, its LF included when `with_lf`.
std::string padded_hello(int id, size_t total, bool with_lf) {
    std::string hello = hello_text(id);
    size_t pad = total - hello.size() - (with_lf ? 1 : 0);
    return std::string(pad, ' ') + hello + (with_lf ? "\n" : "");
}

struct Expected {
    Json id;
    std::string message_key;  // "" for a success
};

class Framing : public AgentFixture {
protected:
    // Serves one end of a socket pair on a thread of its own; the test speaks on the other.
    AgentClient connect(const ConnectionSettings &settings = {}, bool server_end_blocks = true) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (!server_end_blocks) {
            EXPECT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
        }
        m_server = std::thread([this, fd = fds[1], settings] {
            handle_stream(fd, m_runtime, settings);
            ::close(fd);
        });
        return AgentClient(fds[0]);
    }
    void TearDown() override {
        if (m_server.joinable())
            m_server.join();
    }
    std::thread m_server;
};

}  // namespace

TEST_F(Framing, EveryLineGetsOneReplyInOrder) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // written one after another, with a pause between
        bool close_writing;               // the client ends its side after the pieces
        std::vector<Expected> replies;
        bool server_closes;  // the server ends the connection by itself
    };
    const std::string big_over(kLimit + 1, 'x');
    const Case cases[] = {
        {"two requests in one read", {hello_text(1) + "\n" + hello_text(2) + "\n"}, false, {{1, ""}, {2, ""}}, false},
        {"a request split in three", {hello_text(3).substr(0, 5), hello_text(3).substr(5, 20), hello_text(3).substr(25) + "\n"}, false, {{3, ""}}, false},
        {"CR LF", {hello_text(4) + "\r\n"}, false, {{4, ""}}, false},
        {"a line of exactly the limit", {padded_hello(5, kLimit, true)}, false, {{5, ""}}, false},
        {"one byte over, before its LF", {big_over}, false, {{nullptr, kFrameTooLargeKey}}, true},
        {"one byte over, then more lines", {padded_hello(6, kLimit + 1, true) + hello_text(7) + "\n"}, false, {{nullptr, kFrameTooLargeKey}}, true},
        {"end of stream without LF", {hello_text(8)}, true, {{8, ""}}, true},
        {"the limit without LF, then end of stream", {padded_hello(9, kLimit, false)}, true, {{9, ""}}, true},
        {"an empty line", {"\n" + hello_text(10) + "\n"}, false, {{nullptr, kInvalidJsonKey}, {10, ""}}, false},
        {"a line of blanks", {" \t \r\n" + hello_text(11) + "\n"}, false, {{nullptr, kInvalidJsonKey}, {11, ""}}, false},
        {"two objects on a line", {hello_text(12) + hello_text(13) + "\n" + hello_text(14) + "\n"}, false, {{nullptr, kInvalidJsonKey}, {14, ""}}, false},
        {"a character split between reads", {"{\"jsonrpc\":\"2.0\",\"id\":\"\xE6", "\xB3\xBD\",\"method\":\"system.hello\",\"params\":{\"protocol_versions\":[\"1.0\"],\"client\":{\"product_id\":\"com.quillon.zephel\"}}}\n"}, false, {{"\xE6\xB3\xBD", ""}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AgentClient client = connect();
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            (void)client.send(c.pieces[i]);  // may fail once the server has refused the line
        }
        if (c.close_writing)
            client.close_writing();
        for (const Expected &expected : c.replies) {
            auto line = client.read_line(10000);
            ASSERT_TRUE(line.has_value());
            Json reply = Json::parse(*line);
            EXPECT_EQ(reply["id"], expected.id) << *line;
            EXPECT_EQ(message_key_of(reply), expected.message_key) << *line;
        }
        if (c.server_closes) {
            EXPECT_TRUE(client.closed_by_server(10000));
        } else {
            client.close_writing();
            EXPECT_TRUE(client.closed_by_server(10000));
        }
        client.close();
        m_server.join();
    }
}

TEST_F(Framing, SilentPeersAreDisconnectedAfterTheReadTimeOuts) {
    ConnectionSettings quick{std::chrono::milliseconds(300), std::chrono::milliseconds(600), kLimit};
    // The server's end is read with the time left as its receive time-out, or, when it does not
    // block, waited for: the time-outs are the same either way.
    for (bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "a blocking socket" : "a socket that does not block");
        {
            AgentClient client = connect(quick, blocking);
            auto start = std::chrono::steady_clock::now();
            // Waiting costs the server no processor time: it does not spin on its socket.
            clockid_t server_clock;
            ASSERT_EQ(pthread_getcpuclockid(m_server.native_handle(), &server_clock), 0);
            EXPECT_FALSE(client.closed_by_server(200));
            timespec used{};
            ASSERT_EQ(clock_gettime(server_clock, &used), 0);
            EXPECT_LT(used.tv_sec * 1000.0 + used.tv_nsec / 1e6, 20.0);
            EXPECT_TRUE(client.closed_by_server(10000));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
            m_server.join();
        }
        {
            // After one line (even an invalid one) the longer time-out applies.
            AgentClient client = connect(quick, blocking);
            ASSERT_TRUE(client.send("\n"));
            ASSERT_TRUE(client.read_line().has_value());
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(client.closed_by_server(10000));
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
            m_server.join();
        }
    }
}

TEST_F(Framing, ALineMustBeWholeWithinItsLimitHoweverSlowlyItDrips) {
    ConnectionSettings quick{std::chrono::milliseconds(400), std::chrono::seconds(30), kLimit,
                             std::chrono::milliseconds(400)};
    // One byte every 100 ms: each read comes well inside any per-read time-out, yet neither the
    // first line nor a later one is ever whole within its limit.
    auto drip_until_closed = [](AgentClient &client) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) {
            if (!client.send(" ") || client.closed_by_server(100))
                return std::chrono::steady_clock::now() - start;
        }
        return std::chrono::steady_clock::duration::max();
    };
    {
        AgentClient client = connect(quick);
        EXPECT_LT(drip_until_closed(client), std::chrono::seconds(3));
        m_server.join();
    }
    {
        AgentClient client = connect(quick);
        ASSERT_TRUE(client.send(hello_text(1) + "\n"));
        ASSERT_TRUE(client.read_line().has_value());
        EXPECT_LT(drip_until_closed(client), std::chrono::seconds(3));
        m_server.join();
    }
}

TEST_F(Framing, ALineReadAsTheServerReclaimsItsConnectionIsStillAnswered) {
    // The server took the slot just as a whole line had come: that line gets its answer, with its
    // own id, before the connection ends.
    struct Case {
        const char *name;
        std::string bytes;
        Json id;
    };
    const Case cases[] = {
        {"a request", hello_text(5) + "\n", 5},
        {"a string id", hello_text("r-7") + "\n", "r-7"},
        {"a line that is no request", "not json\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        AgentClient client(fds[0]);
        ASSERT_TRUE(client.send(c.bytes));
        ConnectionWatch watch;
        watch.phase.store(ConnectionWatch::Reclaimed);
        std::thread server([&, fd = fds[1]] {
            handle_stream(fd, m_runtime, {}, &watch);
            ::close(fd);
        });
        auto line = client.read_line(10000);
        server.join();
        ASSERT_TRUE(line.has_value());
        Json reply = Json::parse(*line);
        EXPECT_EQ(reply["id"], c.id) << *line;
        EXPECT_EQ(message_key_of(reply), kConnectionReclaimedKey) << *line;
        EXPECT_EQ(reply["error"]["data"]["retryable"], true);
        EXPECT_TRUE(client.closed_by_server(5000));
    }
}
