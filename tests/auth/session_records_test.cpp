// Reading account answers and stored records, and the texts and addresses of a browser login.
#include <gtest/gtest.h>

#include "auth/account_transport.h"
#include "auth/browser_login.h"
#include "auth/persisted_session.h"
#include "auth/session_answer.h"
#include "core/json.h"

using namespace vaxo;

namespace {

using Text = std::optional<std::string>;

struct AnswerCase {
    const char *answer;
    Text username, display_name, email;
    int64_t lifetime;
    Text refresh_token;
};

}  // namespace

// Each case pairs one answer text with the fields expected from it: an empty Text means the field
// must come out absent, and lifetime is the expected lifetime_seconds after the rules below are
// applied.
TEST(SessionAnswer, ReadsAccountFieldsByTheirFallbacks) {
    // The expected lifetimes show the rule for expires_in: an integer is clamped to 60..86400 (5
    // and -3 give 60, 100000 gives 86400), while a value that is absent, fractional, a string or
    // beyond int64 (as 2^63 is) gives the default of 3600; an empty or non-string refresh_token
    // reads as none.
    const AnswerCase cases[] = {
        {R"({"subject_id":"s","username":"ann","display_name":"Ann","email":"a@x","expires_in":600,"refresh_token":"r"})",
         "ann", "Ann", "a@x", 600, "r"},
        // display_name present but empty: displayName is not consulted, the username stands in
        {R"({"subject_id":"s","username":"ann","display_name":"","displayName":"Annie"})", "ann", "ann", {}, 3600, {}},
        {R"({"subject_id":"s","displayName":"Annie"})", {}, "Annie", {}, 3600, {}},
        // taken from user when the top level lacks them
        {R"({"subject_id":"s","user":{"username":"bo","email":"b@x","displayName":"Bo"}})", "bo", "Bo", "b@x", 3600, {}},
        // a top-level null does not fall back to user
        {R"({"subject_id":"s","username":null,"user":{"username":"bo"}})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","user":"bo"})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","expires_in":5})", {}, {}, {}, 60, {}},
        {R"({"subject_id":"s","expires_in":100000})", {}, {}, {}, 86400, {}},
        {R"({"subject_id":"s","expires_in":-3})", {}, {}, {}, 60, {}},
        {R"({"subject_id":"s","expires_in":7.5})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","expires_in":"3600"})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","expires_in":9223372036854775808})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","refresh_token":""})", {}, {}, {}, 3600, {}},
        {R"({"subject_id":"s","refresh_token":7})", {}, {}, {}, 3600, {}},
    };
    for (const auto &c : cases) {
        auto read = read_session_answer(Json::parse(c.answer));
        // ASSERT rather than EXPECT: an answer refused here ends the test, because the checks
        // below would dereference an empty result.
        ASSERT_TRUE(read) << c.answer;
        EXPECT_EQ(read->subject_id, "s");
        EXPECT_EQ(read->username, c.username) << c.answer;
        EXPECT_EQ(read->display_name, c.display_name) << c.answer;
        EXPECT_EQ(read->email, c.email) << c.answer;
        EXPECT_EQ(read->lifetime_seconds, c.lifetime) << c.answer;
        EXPECT_EQ(read->refresh_token, c.refresh_token) << c.answer;
    }
}

TEST(SessionAnswer, RefusesAnswersWithoutASubject) {
    // A subject must be a non-empty string at the top level of an object: one found only inside
    // user, a number, an empty string and documents that are not objects are all refused.
    for (const char *answer : {"[]", "{}", R"({"subject_id":""})", R"({"subject_id":5})", R"({"user":{"subject_id":"s"}})",
                               "\"s\"", "null"})
        EXPECT_FALSE(read_session_answer(Json::parse(answer))) << answer;
}

TEST(PersistedSession, WritesKeysInOrderWithNulls) {
    // Absent optional fields are written as null rather than left out, and the keys come in a
    // fixed, unsorted order: subject_id, expires_at, refresh_token, username, display_name, email.
    EXPECT_EQ(encode_persisted_session({"s", 1700000000, std::nullopt, "ann", std::nullopt, "a@x"}),
              R"({"subject_id":"s","expires_at":1700000000,"refresh_token":null,"username":"ann","display_name":null,"email":"a@x"})");
}

TEST(PersistedSession, ReadsOnlyWellFormedRecords) {
    // Decoding checks types and form, not content. An empty subject, a negative expiry, unknown
    // keys, surrounding whitespace and null optionals pass. A fractional or overflowing
    // expires_at, a missing or null subject, a non-string name, a repeated key, trailing text, a
    // non-object and empty input fail.
    struct Case {
        const char *text;
        bool readable;
    } cases[] = {
        {R"({"subject_id":"s","expires_at":5,"refresh_token":"r","username":"u","display_name":"d","email":"e"})", true},
        {R"({"subject_id":"s","expires_at":5})", true},
        {R"({"subject_id":"","expires_at":-5,"extra":[1]})", true},
        {R"( {"subject_id":"s","expires_at":5,"email":null} )", true},
        {R"({"subject_id":"s","expires_at":5.5})", false},
        {R"({"subject_id":"s","expires_at":9223372036854775808})", false},
        {R"({"subject_id":"s","expires_at":"5"})", false},
        {R"({"expires_at":5})", false},
        {R"({"subject_id":null,"expires_at":5})", false},
        {R"({"subject_id":"s","expires_at":5,"username":3})", false},
        {R"({"subject_id":"s","expires_at":5,"subject_id":"t"})", false},
        {R"({"subject_id":"s","expires_at":5}x)", false},
        {R"([])", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode_persisted_session(c.text).has_value(), c.readable) << c.text;
    // The round trip keeps a negative expiry and every optional field, so encode and decode agree
    // on a full record.
    auto full = decode_persisted_session(encode_persisted_session({"s", -7, "r", "u", "d", "e"}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->expires_at, -7);
    EXPECT_EQ(full->refresh_token, "r");
    EXPECT_EQ(full->display_name, "d");
}

TEST(AccountTransport, StatusTextsEndpointsAndAcceptedAddresses) {
    EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    // A code with no known reason phrase still gets text: the marker shown here for 299.
    EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
    // Trailing slashes on the base are dropped before the path is joined, so the double slash
    // never reaches the endpoint.
    EXPECT_EQ(account_endpoint("https://a.example//", "/desktop/session/refresh"),
              "https://a.example/desktop/session/refresh");

    struct Case {
        const char *url;
        bool accepted;
    } cases[] = {
        {"https://account.example.com", true}, {"HTTPS://account.example.com/x", true},
        {"http://127.0.0.1:9", true},          {"http://127.8.0.1/", true},
        {"http://[::1]:80", true},             {"http://localhost:5/", true},
        {"http://account.example.com", false}, {"http://127.0.0.1.example.com/", false},
        {"ftp://127.0.0.1/", false},           {"not a url", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_account_service_url(c.url).ok(), c.accepted) << c.url;
}

TEST(BrowserLogin, TokensChallengeAndLoginAddress) {
    auto state = random_url_token("state");
    auto verifier = random_url_token("verifier");
    ASSERT_TRUE(state.ok() && verifier.ok());
    // Each token is longer than its label by 44 characters, for both labels. The state uses only
    // URL-safe characters, and two calls give different tokens.
    EXPECT_EQ(state->size(), 49u);
    EXPECT_EQ(verifier->size(), 52u);
    EXPECT_EQ(state->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(*state, *random_url_token("state"));
    // The example verifier and challenge of RFC 7636.
    EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // An S256 challenge is the unpadded base64url form of a 32-byte SHA-256 digest, which is 43
    // characters for any verifier.
    EXPECT_EQ(pkce_code_challenge(*verifier).size(), 43u);

    std::string redirect = loopback_redirect_address(4711);
    EXPECT_EQ(redirect, "http://127.0.0.1:4711/callback");
    // Every character outside letters and digits is percent-encoded, even '-', '_', '.' and '~'.
    // The base's trailing slashes are dropped before /desktop/login/start is appended.
    EXPECT_EQ(login_address("https://a.example///", "state-a_b", redirect, "c~.d"),
              "https://a.example/desktop/login/start?state=state%2Da%5Fb"
              "&redirect_uri=http%3A%2F%2F127%2E0%2E0%2E1%3A4711%2Fcallback&code_challenge=c%7E%2Ed"
              "&code_challenge_method=S256");
}

TEST(BrowserLogin, CallbackParametersFromTheRequestLine) {
    using Params = std::map<std::string, std::string>;
    // Only the query of the request line counts, whatever the method or path. '+' becomes a space
    // while %2B stays a plus, and a key without '=' gets an empty value. A repeated key keeps its
    // last value, an empty pair is skipped but an empty key is kept, and malformed escapes stay as
    // written. Extra blanks after the method are tolerated, and a line without a query gives no
    // parameters.
    struct Case {
        std::string request;
        Params expected;
    } cases[] = {
        {"GET /callback?handoff=h1&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n", {{"handoff", "h1"}, {"state", "s1"}}},
        {"POST /other/path?state=s&handoff=h HTTP/1.1\r\n", {{"handoff", "h"}, {"state", "s"}}},
        {"GET /callback?handoff=a%2Bb+c%20d&x HTTP/1.1\r\n", {{"handoff", "a+b+c d"}, {"x", ""}}},
        {"GET /callback?handoff=1&handoff=2&&=v HTTP/1.1", {{"handoff", "2"}, {"", "v"}}},
        {"GET  \t/callback?h%ZZ=%e4%b8%ad%2 HTTP/1.1\n", {{"h%ZZ", "中%2"}}},
        {"GET /callback?a=%FF HTTP/1.1\r\n", {{"a", "\xEF\xBF\xBD"}}},
        {"GET /favicon.ico HTTP/1.1\r\n", {}},
        {"GET\r\n", {}},
        {"", {}},
    };
    // Bytes that decode to invalid UTF-8, as %FF does, come out as the three bytes that case
    // expects, not as the raw byte.
    for (const auto &c : cases)
        EXPECT_EQ(callback_parameters(c.request), c.expected) << c.request;
}

TEST(BrowserLogin, CallbackPagesAreFixedAnswers) {
    struct Case {
        CallbackPage page;
        // Content-Length counts bytes, not characters: the wrapping markup is 48 bytes and each
        // character of these texts takes three bytes in UTF-8, so 102 is 48 plus 54.
        size_t body_length;
        const char *text;
    } cases[] = {
        {CallbackPage::Completed, 102, "登录完成，可以返回飞岩格式转换工具。"},
        {CallbackPage::Invalid, 117, "登录回调无效或已过期，请返回工具重新发起登录。"},
        {CallbackPage::NotCompleted, 102, "登录未完成，请返回工具重新发起登录。"},
    };
    for (const auto &c : cases) {
        std::string response = callback_response(c.page);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(c.body_length) + "\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(response.substr(0, head.size()), head);
        EXPECT_EQ(response.substr(head.size()), std::string("<html><meta charset=\"utf-8\"><body>") + c.text + "</body></html>");
        EXPECT_EQ(response.size() - head.size(), c.body_length);
    }
}
