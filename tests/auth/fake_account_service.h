#pragma once
// A stand-in for the account service on 127.0.0.1 that checks what the real one would: the PKCE
// challenge against the verifier (S256), one-time handoffs bound to the login's state and
// redirect, the exact JSON bodies, refresh tokens it issued and has not revoked. Answers can be
// scripted per endpoint: a status, a body that is not JSON, or a stall until released.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vaxo::testing_fakes {

struct FakeAccount {
    std::string subject_id = "acct-7f3e";
    std::string username = "hanmeimei";
    std::string display_name = "韩梅梅";
    std::string email = "meimei@example.com";
    long login_expires_in = 3600;
    long refresh_expires_in = 3600;
};

enum class Endpoint { LoginStart, Exchange, Refresh, Revoke };

// What the next request to an endpoint gets instead of the normal answer. A stall holds the
// normal (or scripted) answer until release_stall().
struct ScriptedAnswer {
    int status = 200;
    std::optional<std::string> body;
    bool stall = false;
};

class FakeAccountService {
public:
    FakeAccountService();
    ~FakeAccountService();  // stops listening, releases stalls, waits for every connection
    FakeAccountService(const FakeAccountService &) = delete;
    FakeAccountService &operator=(const FakeAccountService &) = delete;

    bool listening() const { return m_port > 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void set_account(FakeAccount account);
    void script(Endpoint endpoint, ScriptedAnswer answer);
    // True once a request is held by a stall, within 30 s.
    bool wait_until_stalled();
    void release_stall();

    int requests(Endpoint endpoint);
    // Every secret it handed out or was shown: handoffs, verifiers, refresh and access tokens.
    std::vector<std::string> secrets();
    std::set<std::string> live_refresh_tokens();
    std::set<std::string> revoked_refresh_tokens();
    // Why requests were refused, for the test's messages.
    std::vector<std::string> refusals();

private:
    struct Handoff {
        std::string state, redirect, challenge;
        bool used = false;
    };
    struct Reply {
        int status = 200;
        std::map<std::string, std::string> headers;
        std::string body;
    };

    void accept_loop();
    void serve(int fd);
    Reply route(const std::string &method, const std::string &target, const std::map<std::string, std::string> &headers,
                const std::string &body);
    Reply login_start(const std::string &query);
    Reply exchange(const std::string &body);
    Reply refresh(const std::string &body);
    Reply revoke(const std::string &body);
    Reply session_answer(long expires_in);
    Reply refuse(int status, const std::string &why);
    std::string issue(const std::string &prefix);

    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<std::thread> m_connections;
    FakeAccount m_account;
    std::map<Endpoint, std::vector<ScriptedAnswer>> m_scripts;
    std::map<Endpoint, int> m_counts;
    std::map<std::string, Handoff> m_handoffs;
    std::set<std::string> m_live, m_revoked;
    std::vector<std::string> m_secrets, m_refusals;
    bool m_stalled = false, m_released = false;
};

}  // namespace vaxo::testing_fakes
