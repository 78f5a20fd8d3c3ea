// Hello, session open, resume and close, and the session check in front of every other method,
// all at chosen request times.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "agent_api/protocol/method_table.h"
#include "agent_fixture.h"

using namespace vaxo;

namespace {

// Every request in these tests gives its time as this base plus an offset in seconds, so expiry
// boundaries such as T + 60 or T + 900 can be hit to the second.
constexpr int64_t T = 1'700'000'000;

// Adds request builders over AgentFixture's call, each taking the request time explicitly so the
// session registry is judged at a chosen instant.
class Sessions : public AgentFixture {
protected:
    // A client identity holding only product_id; it defaults to kSibling, and the refusal cases
    // pass other ids.
    Json client(const std::string &product = kSibling) { return {{"product_id", product}}; }
    // Serves as the probe of a session: an empty message key means the session passed the check at
    // `now`, while "agent.session.expired" means it did not.
    Json capabilities(const std::string &session_id, int64_t now) {
        return call("converter.capabilities.get", {{"protocol_version", "1.0"}, {"session_id", session_id}}, now);
    }
    // Answers the ticket's challenge with `code`; the ticket is not changed, so the same challenge
    // can be tried again to learn whether the first try consumed it.
    Json open_with(const PairingTicket &ticket, const std::string &code, int64_t now) {
        return call("session.open",
                    {{"protocol_version", "1.0"},
                     {"challenge_id", ticket.challenge_id},
                     {"challenge_response", code},
                     {"client", client()}},
                    now);
    }
};

}  // namespace

// Each case calls system.hello once; an empty message_key marks the cases that must succeed.
TEST_F(Sessions, HelloAdmitsOnlyTheSibling) {
    struct Case {
        const char *name;
        Json params;
        std::string message_key;
    };
    // A protocol_versions array is enough if "1.0" is among its elements, whatever the others are;
    // an empty array is unsupported, but a bare string counts as missing. A client that is not an
    // object with a string product_id is identity_missing, and a string product_id other than
    // kSibling, even one that differs only in letter case, is not_allowed.
    const Case cases[] = {
        {"older and current version", {{"protocol_versions", {"0.9", "1.0"}}, {"client", client()}}, ""},
        {"other elements of any type", {{"protocol_versions", {1, nullptr, "1.0"}}, {"client", client()}}, ""},
        {"no version", {{"protocol_versions", Json::array()}, {"client", client()}}, "agent.protocol.version_unsupported"},
        {"version as a string", {{"protocol_versions", "1.0"}, {"client", client()}}, "agent.protocol.version_missing"},
        {"client without product_id", {{"protocol_versions", {"1.0"}}, {"client", {{"name", "x"}}}}, "agent.peer.identity_missing"},
        {"client not an object", {{"protocol_versions", {"1.0"}}, {"client", "com.quillon.zephel"}}, "agent.peer.identity_missing"},
        {"product_id a number", {{"protocol_versions", {"1.0"}}, {"client", {{"product_id", 7}}}}, "agent.peer.identity_missing"},
        {"another application", {{"protocol_versions", {"1.0"}}, {"client", client("com.example.agent")}}, "agent.peer.not_allowed"},
        {"the sibling in other case", {{"protocol_versions", {"1.0"}}, {"client", client("com.quillon.Zephel")}}, "agent.peer.not_allowed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The request id "h" must come back on success and on refusal alike.
        Json reply = call("system.hello", c.params, T, "h");
        EXPECT_EQ(message_key_of(reply), c.message_key) << reply.dump();
        EXPECT_EQ(reply["id"], "h");
        // Success is compared with a whole fixed result, so any field added to the hello reply
        // breaks this check; every refusal must be marked not retryable.
        if (c.message_key.empty())
            EXPECT_EQ(reply["result"], Json::parse(R"({"authentication":{"pairing_required":true,"session_required":true},)"
                                                   R"("limits":{"max_frame_bytes":1048576},"protocol_version":"1.0",)"
                                                   R"("server":{"product_id":"com.vaxo.converter"}})"));
        else
            EXPECT_EQ(reply["error"]["data"]["retryable"], false);
    }
}

TEST_F(Sessions, OpenRefusesBadProofsAndConsumesTheChallengeAtItsFirstUse) {
    auto ticket = m_runtime->issue_pairing(T).release_value();
    struct Case {
        const char *name;
        Json params;
        std::string message_key;
    };
    // Each refusal fails on a field checked before the challenge is looked up: version, client,
    // the challenge_id type, the response type, then an id that matches nothing. A client lacking
    // product_id is not_allowed here, where hello says identity_missing.
    const Case refusals[] = {
        {"another version", {{"protocol_version", "2.0"}, {"challenge_id", ticket.challenge_id}, {"challenge_response", ticket.code}, {"client", client()}}, "agent.protocol.version_unsupported"},
        {"client without product_id", {{"protocol_version", "1.0"}, {"challenge_id", ticket.challenge_id}, {"challenge_response", ticket.code}, {"client", Json::object()}}, "agent.peer.not_allowed"},
        {"challenge id a number", {{"protocol_version", "1.0"}, {"challenge_id", 5}, {"challenge_response", ticket.code}, {"client", client()}}, "agent.pairing.challenge_missing"},
        {"response a number", {{"protocol_version", "1.0"}, {"challenge_id", ticket.challenge_id}, {"challenge_response", 123456}, {"client", client()}}, "agent.pairing.response_missing"},
        {"unknown challenge", {{"protocol_version", "1.0"}, {"challenge_id", "0123"}, {"challenge_response", ticket.code}, {"client", client()}}, "agent.pairing.challenge_unknown"},
    };
    // None of these reaches the challenge: it stays usable.
    for (const Case &c : refusals)
        EXPECT_EQ(message_key_of(call("session.open", c.params, T)), c.message_key) << c.name;

    // Yields a code that surely differs from the ticket's: if the ticket's is "000000", the wrong
    // one is "000001".
    std::string wrong = ticket.code == "000000" ? "000001" : "000000";
    // A wrong response is challenge_invalid and uses the challenge up, so the right code sent
    // afterwards finds the challenge unknown.
    EXPECT_EQ(message_key_of(open_with(ticket, wrong, T)), "agent.pairing.challenge_invalid");
    EXPECT_EQ(message_key_of(open_with(ticket, ticket.code, T)), "agent.pairing.challenge_unknown");
}

// Both tickets are issued at T; one is answered in its expiry second and the other one second
// later.
TEST_F(Sessions, AChallengeIsUsableUntilItsExpirySecondIncluded) {
    auto on_time = m_runtime->issue_pairing(T).release_value();
    auto late = m_runtime->issue_pairing(T).release_value();
    // A challenge lives 60 seconds: issued at T, it expires at T + 60.
    EXPECT_EQ(on_time.expires_at, T + 60);
    // An answer given in the expiry second itself still opens the session, so the expiry bound is
    // inclusive.
    Json opened = open_with(on_time, on_time.code, T + 60);
    // The session id is the challenge id with "ses-" in front; its expiry is the open time plus
    // 900, here T + 60 + 900.
    EXPECT_EQ(opened["result"]["session_id"], "ses-" + on_time.challenge_id);
    EXPECT_EQ(opened["result"]["expires_at"], T + 60 + 900);
    EXPECT_EQ(opened["result"]["protocol_version"], "1.0");
    // One second past expiry the challenge is reported invalid, not unknown.
    EXPECT_EQ(message_key_of(open_with(late, late.code, T + 61)), "agent.pairing.challenge_invalid");
}

// Opened at T, the session expires at T + 900; a resume at T + 600 moves that to T + 600 + 900 = T
// + 1500, which passes, while T + 1501 fails.
TEST_F(Sessions, ASessionLastsNineHundredSecondsAndOnlyResumeRenewsIt) {
    Json session = open_session(T);
    std::string id = session["session_id"], token = session["resume_token"];
    // The wrong token used below has the same shape, so it is refused on its value and not on its
    // format.
    EXPECT_TRUE(std::regex_match(token, std::regex("resume-[0-9]+-[0-9a-f]{16}"))) << token;
    // Use in the expiry second itself still passes, as it does for challenges.
    EXPECT_EQ(message_key_of(capabilities(id, T + 900)), "");
    Json resume_params{{"protocol_version", "1.0"}, {"session_id", id}, {"resume_token", token}, {"client", client()}};

    Json wrong_token = resume_params;
    wrong_token["resume_token"] = "resume-0-0000000000000000";
    // A wrong token gives resume_invalid without ending the session: the correct resume that
    // follows still succeeds.
    EXPECT_EQ(message_key_of(call("session.resume", wrong_token, T + 600)), "agent.session.resume_invalid");
    Json resumed = call("session.resume", resume_params, T + 600);
    EXPECT_EQ(resumed["result"], Json({{"expires_at", T + 1500}, {"protocol_version", "1.0"}, {"session_id", id}}));
    EXPECT_EQ(message_key_of(capabilities(id, T + 1500)), "");
    // Once a session has expired, resume is refused as well, so nothing revives it.
    EXPECT_EQ(message_key_of(capabilities(id, T + 1501)), "agent.session.expired");
    EXPECT_EQ(message_key_of(call("session.resume", resume_params, T + 1502)), "agent.session.expired");

    Json other = open_session(T);
    // Each bad resume differs from a valid one in one field: a numeric token, a null session id, a
    // client other than kSibling.
    Json bad_resumes[] = {
        {{"protocol_version", "1.0"}, {"session_id", other["session_id"]}, {"resume_token", 1}, {"client", client()}},
        {{"protocol_version", "1.0"}, {"session_id", nullptr}, {"resume_token", other["resume_token"]}, {"client", client()}},
        {{"protocol_version", "1.0"}, {"session_id", other["session_id"]}, {"resume_token", other["resume_token"]}, {"client", client("x")}},
    };
    EXPECT_EQ(message_key_of(call("session.resume", bad_resumes[0], T)), "agent.session.resume_missing");
    EXPECT_EQ(message_key_of(call("session.resume", bad_resumes[1], T)), "agent.session.missing");
    EXPECT_EQ(message_key_of(call("session.resume", bad_resumes[2], T)), "agent.peer.not_allowed");
    // A refused resume leaves the expiry as it was.
    EXPECT_EQ(message_key_of(capabilities(other["session_id"], T + 900)), "");
    EXPECT_EQ(message_key_of(capabilities(other["session_id"], T + 901)), "agent.session.expired");
}

// Close ignores the protocol_version value; afterwards the session counts as expired both for a
// second close and for other methods.
TEST_F(Sessions, CloseEndsTheSessionOnce) {
    Json session = open_session(T);
    Json params{{"protocol_version", "whatever"}, {"session_id", session["session_id"]}};
    EXPECT_EQ(call("session.close", params, T + 1)["result"], Json({{"closed", true}}));
    EXPECT_EQ(message_key_of(call("session.close", params, T + 2)), "agent.session.expired");
    EXPECT_EQ(message_key_of(capabilities(session["session_id"], T + 2)), "agent.session.expired");
    // A non-string session_id is reported missing rather than expired.
    EXPECT_EQ(message_key_of(call("session.close", {{"protocol_version", "1.0"}, {"session_id", 4}}, T)), "agent.session.missing");
}

TEST_F(Sessions, CapabilitiesAnswerTheManifestHeldSinceStartUp) {
    Json session = open_session(T);
    // if_none_match does not stop the full manifest from being returned.
    Json reply = call("converter.capabilities.get",
                      {{"protocol_version", "1.0"}, {"session_id", session["session_id"]}, {"if_none_match", "etag"}}, T);
    EXPECT_EQ(reply["result"], Json({{"manifest", test_manifest()},
                                     {"protocol_version", "1.0"},
                                     {"server", {{"product_id", "com.vaxo.converter"}}}}));

    // The runtime is rebuilt with an engine marked unavailable, and a session is opened against
    // the new runtime before asking for its manifest.
    m_runtime = make_runtime(unavailable_engine_manifest());
    session = open_session(T);
    EXPECT_EQ(capabilities(session["session_id"], T)["result"]["manifest"],
              Json::parse(R"({"available":false,"engine_id":"vaxo-cli"})"));
}

// Every method outside hello and the "session." family must pass the same session check.
TEST_F(Sessions, EveryOtherMethodNeedsAnActiveSession) {
    Json session = open_session(T);
    for (const MethodSpec &method : method_table()) {
        // rfind with position 0 tests whether the name starts with "session.".
        if (method.name == "system.hello" || method.name.rfind("session.", 0) == 0)
            continue;
        SCOPED_TRACE(std::string(method.name));
        // Every required parameter is set to null, so only the version and session checks decide
        // the first outcomes.
        Json params = Json::object();
        for (std::string_view name : method.required)
            params[std::string(name)] = nullptr;
        params["protocol_version"] = "1.0";
        // An unknown id of the right type counts as expired; the numeric id below counts as
        // missing.
        params["session_id"] = "ses-unknown";
        EXPECT_EQ(message_key_of(call(std::string(method.name), params, T)), "agent.session.expired");
        params["session_id"] = 17;
        EXPECT_EQ(message_key_of(call(std::string(method.name), params, T)), "agent.session.missing");
        // The version is tested first.
        params["session_id"] = session["session_id"];
        params["protocol_version"] = "1.1";
        Json refused = call(std::string(method.name), params, T);
        EXPECT_EQ(message_key_of(refused), "agent.protocol.version_unsupported");
        // The version refusal carries the error code protocol_incompatible.
        EXPECT_EQ(refused["error"]["data"]["error_code"], "protocol_incompatible");
        // Using a session never extends it.
        params["session_id"] = session["session_id"];
        params["protocol_version"] = "1.0";
        (void)call(std::string(method.name), params, T + 899);
    }
    // Every method was called at T + 899 with this session; had any use renewed its expiry, T +
    // 901 would still pass.
    EXPECT_EQ(message_key_of(capabilities(session["session_id"], T + 901)), "agent.session.expired");
}

// The test holds the registry's shared lock while a request runs on another thread: if the session
// check needed the lock exclusively, the request would stall past the ten-second bound.
TEST_F(Sessions, SessionChecksOfOtherConnectionsDoNotWaitForOneAnother) {
    Json session = open_session(T);
    const Json session_params{{"protocol_version", "1.0"}, {"session_id", session["session_id"]}};
    Json job_params = session_params;
    job_params["job_id"] = "job-1";
    struct Case {
        const char *method;
        Json params;
        std::string message_key;  // past the session check: the session owns no job-1
    };
    const Case cases[] = {{"converter.capabilities.get", session_params, ""},
                          {"converter.job.get", job_params, "agent.job.not_found"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // Another request is still inside its session check while this one comes.
        std::future<Json> answered;
        bool in_time = m_runtime->sessions()
                           .with_shared([&](const SessionRegistry &) {
                               // If the wait times out, get() below still blocks until the reply
                               // arrives after the lock is released, so the test fails on in_time
                               // instead of hanging.
                               answered = std::async(std::launch::async, [&] { return call(c.method, c.params, T + 1); });
                               return answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                           })
                           .value();
        Json reply = answered.get();
        EXPECT_TRUE(in_time);
        EXPECT_EQ(message_key_of(reply), c.message_key) << reply.dump();
    }
    // A session that has expired is refused by the same check, though nothing has dropped it yet;
    // it goes when the next session opens.
    EXPECT_EQ(message_key_of(capabilities(session["session_id"], T + 901)), "agent.session.expired");
    // The expired session is still held until this open at T + 902 sweeps it; afterwards the
    // registry holds only the new id.
    Json next = open_session(T + 902);
    auto held = m_runtime->sessions().with_shared([](const SessionRegistry &registry) {
        std::vector<std::string> ids;
        for (const auto &entry : registry.active_sessions)
            ids.push_back(entry.first);
        return ids;
    });
    EXPECT_EQ(held.value(), std::vector<std::string>{next["session_id"].get<std::string>()});
}

// Poisoning the session lock makes hello and session-gated methods alike fail with a retryable
// state_unavailable, and pairing fails with a text error.
TEST_F(Sessions, APoisonedSessionLockFailsEveryMethodRetryably) {
    Json session = open_session(T);
    m_runtime->sessions().poison();
    // Each entry is a whole request line, sent through call's raw-text form.
    for (const std::string &line : {hello_text(1), request_text(1, "converter.job.get", {{"protocol_version", "1.0"},
                                                                                        {"session_id", session["session_id"]},
                                                                                        {"job_id", "job-1"}})}) {
        Json reply = call(line, T);
        EXPECT_EQ(message_key_of(reply), "agent.session.state_unavailable");
        EXPECT_EQ(reply["error"]["data"]["error_code"], "session_expired");
        EXPECT_EQ(reply["error"]["data"]["retryable"], true);
    }
    EXPECT_EQ(m_runtime->issue_pairing(T).error(), "pairing state is poisoned");
}

TEST_F(Sessions, AFailingRandomSourceOpensNoSessionAndKeepsTheChallenge) {
    auto ticket = m_runtime->issue_pairing(T).release_value();
    // The replacement source fails every fill, so no session id or token can be drawn.
    m_runtime->set_random_source([](uint8_t *, size_t) -> Status { return make_error("getrandom: no entropy"); });
    Json refused = open_with(ticket, ticket.code, T);
    EXPECT_EQ(message_key_of(refused), "agent.session.state_unavailable");
    EXPECT_EQ(refused["error"]["data"]["retryable"], true);
    // Restoring a working source lets the same ticket open a session, showing that the failed open
    // left the challenge in place.
    m_runtime->set_random_source(secure_fill());
    EXPECT_EQ(message_key_of(open_with(ticket, ticket.code, T)), "");
}
