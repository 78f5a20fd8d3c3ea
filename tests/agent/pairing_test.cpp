// Pairing: challenge ids and six-digit codes, the request files for the sibling application and
// their purge, and what a session open removes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <regex>

#include "agent_api/methods/pairing.h"
#include "agent_fixture.h"
#include "core/files.h"

using namespace vaxo;

namespace {

// A fixed clock; tickets issued at this time expire 60 seconds later.
constexpr int64_t kPairNow = 1'700'000'000;

class Pairing : public AgentFixture {
protected:
    // A request file is named after the ticket's request id with a ".json" suffix, inside the
    // pairing directory.
    std::string request_file(const PairingTicket &ticket) { return pairing_dir() + "/" + ticket.request_id + ".json"; }
    // lstat inspects a link itself rather than its target. The mask keeps the permission and
    // special bits only.
    mode_t mode_of(const std::string &path) {
        struct stat info {};
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Sorted names in the pairing directory without "." and "..". A directory that cannot be
    // opened gives an empty list.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        if (DIR *dir = opendir(pairing_dir().c_str())) {
            while (dirent *entry = readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Fills with the given leading bytes, then 0x0f, 0x1f, ...
RandomFill fill_starting(std::vector<uint8_t> lead) {
    return [lead](uint8_t *out, size_t n) -> Status {
        for (size_t i = 0; i < n; ++i)
            out[i] = i < lead.size() ? lead[i] : static_cast<uint8_t>(0x0f + 16 * i);
        return {};
    };
}

}  // namespace

// The code is the first four bytes read big-endian, taken modulo 1,000,000 and zero-padded to six
// digits. The challenge id is all sixteen bytes in hexadecimal.
TEST_F(Pairing, CodesAreSixDigitsOfTheFirstFourBytes) {
    struct Case {
        std::vector<uint8_t> lead;
        const char *code;
    };
    const Case cases[] = {
        {{0x00, 0x01, 0x86, 0x9f}, "099999"},  // 99,999 keeps its leading zero
        {{0x00, 0x00, 0x00, 0x00}, "000000"},
        {{0xff, 0xff, 0xff, 0xff}, "967295"},  // 4,294,967,295 mod 1,000,000
        {{0x00, 0x0f, 0x42, 0x40}, "000000"},  // exactly 1,000,000
    };
    for (const Case &c : cases) {
        uint8_t bytes[16];
        (void)fill_starting(c.lead)(bytes, sizeof bytes);
        ChallengeIdentity identity = challenge_from_bytes(bytes);
        EXPECT_EQ(identity.code, c.code);
        EXPECT_TRUE(std::regex_match(identity.challenge_id, std::regex("[0-9a-f]{32}")));
        EXPECT_EQ(identity.challenge_id.substr(8, 2), "4f");  // byte 4 (0x4f) zero-padded, lower case
    }
    uint8_t small[16] = {0x01};
    // Each byte becomes two lower-case hex digits in order, so a single leading 1 gives "01"
    // followed by zeros.
    EXPECT_EQ(challenge_from_bytes(small).challenge_id, "01000000000000000000000000000000");
}

TEST_F(Pairing, TheTicketAndItsFileCarryTheSameChallenge) {
    // The injected random source fixes the code, so the ticket and its request file can be
    // compared exactly.
    m_runtime->set_random_source(fill_starting({0x00, 0x01, 0x86, 0x9f}));
    auto ticket = m_runtime->issue_pairing(kPairNow);
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    EXPECT_EQ(ticket->code, "099999");
    EXPECT_EQ(ticket->expires_at, kPairNow + 60);
    EXPECT_TRUE(std::regex_match(ticket->request_id, std::regex("req-[0-9]+-[0-9a-f]{16}"))) << ticket->request_id;
    EXPECT_EQ(ticket->deep_link, "quillon://converter/connect?request=" + ticket->request_id);
    // The ticket's JSON keeps its field order. The request file below lists its keys
    // alphabetically and adds the protocol version, a product id and the socket path under the
    // data directory.
    EXPECT_EQ(pairing_ticket_to_json(*ticket),
              R"({"request_id":")" + ticket->request_id + R"(","challenge_id":")" + ticket->challenge_id +
                  R"(","code":"099999","expires_at":)" + std::to_string(kPairNow + 60) + R"(,"deep_link":")" + ticket->deep_link + "\"}");

    EXPECT_EQ(read_file(request_file(*ticket)).value(),
              R"({"challenge_id":")" + ticket->challenge_id + R"(","code":"099999","expires_at":)" + std::to_string(kPairNow + 60) +
                  R"(,"protocol_version":"1.0","request_id":")" + ticket->request_id +
                  R"(","server_product_id":"com.vaxo.converter","socket_path":")" + m_dir.path() +
                  "/redovovaziviz/agent-v1.sock\"}");
    // Only the owner may read the request file, and the directories above it are closed to others.
    EXPECT_EQ(mode_of(request_file(*ticket)), 0600u);
    EXPECT_EQ(mode_of(pairing_dir()), 0700u);
    EXPECT_EQ(mode_of(m_dir / "redovovaziviz"), 0700u);
    EXPECT_EQ(entries(), std::vector<std::string>{ticket->request_id + ".json"});  // no temporary file left
}

// At each issue, a request file is removed when its name ends in lower-case ".json" and its
// expires_at is an integer no later than now. Every other form is left alone: fractional, textual
// or oversized values, broken JSON, arrays and other suffixes.
TEST_F(Pairing, StaleRequestFilesArePurgedByTheirIntegerExpiry) {
    ASSERT_TRUE(create_directories(pairing_dir()).ok());
    // The directory starts open to others, to show that issuing tightens it back.
    ASSERT_EQ(chmod(pairing_dir().c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string content;
        bool stays;
    };
    const Case cases[] = {
        {"expired-now.json", R"({"expires_at":)" + std::to_string(kPairNow) + "}", false},
        {"expired-before.json", R"({"expires_at":)" + std::to_string(kPairNow - 100) + "}", false},
        {"valid-one-more-second.json", R"({"expires_at":)" + std::to_string(kPairNow + 1) + "}", true},
        {"capitals.JSON", R"({"expires_at":1})", true},
        {"fraction.json", R"({"expires_at":1.5})", true},
        {"text.json", R"({"expires_at":"1"})", true},
        {"beyond-64-bits.json", R"({"expires_at":18446744073709551615})", true},
        {"not-json.json", "{expires_at: 1}", true},
        {"array.json", "[1]", true},
        {".old.tmp", R"({"expires_at":1})", true},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(write_file(pairing_dir() + "/" + c.name, c.content).ok());
    auto ticket = m_runtime->issue_pairing(kPairNow);
    ASSERT_TRUE(ticket.ok()) << ticket.error();
    for (const Case &c : cases)
        EXPECT_EQ(is_regular_file(pairing_dir() + "/" + c.name), c.stays) << c.name;
    EXPECT_EQ(mode_of(pairing_dir()), 0700u);  // secured again at every issue
}

// A file over 16 KiB is not parsed and stays even though expired, while one of exactly 16 KiB is
// read and removed.
TEST_F(Pairing, AScanOfTheRequestFolderReadsABoundedAmount) {
    // The folder is scanned under the session lock: no file beyond a request's size is read, and
    // no more files than a bound in one scan, whatever else has been put there.
    ASSERT_TRUE(create_directories(pairing_dir()).ok());
    const std::string expired = R"({"expires_at":)" + std::to_string(kPairNow) + "}";
    ASSERT_TRUE(write_file(pairing_dir() + "/large.json", expired + std::string(16 * 1024, ' ')).ok());
    ASSERT_TRUE(write_file(pairing_dir() + "/at-the-limit.json", expired + std::string(16 * 1024 - expired.size(), ' ')).ok());
    (void)m_runtime->issue_pairing(kPairNow).release_value();
    EXPECT_TRUE(is_regular_file(pairing_dir() + "/large.json"));
    EXPECT_FALSE(is_regular_file(pairing_dir() + "/at-the-limit.json"));
    ASSERT_EQ(unlink((pairing_dir() + "/large.json").c_str()), 0);

    // 1100 expired files exceed the per-scan bound, so one issue cannot clear them all.
    for (int i = 0; i < 1100; ++i)
        ASSERT_TRUE(write_file(pairing_dir() + "/stale-" + std::to_string(i) + ".json", expired).ok());
    (void)m_runtime->issue_pairing(kPairNow + 1).release_value();
    auto stale_left = [&] {
        auto names = entries();
        return std::count_if(names.begin(), names.end(), [](const std::string &n) { return n.rfind("stale-", 0) == 0; });
    };
    // At most 1024 files read: the two fresh requests may be among them.
    EXPECT_GE(stale_left(), 1100 - 1024);
    EXPECT_LE(stale_left(), 1100 - 1024 + 2);
    (void)m_runtime->issue_pairing(kPairNow + 2).release_value();
    // A third issue reads the rest and removes every remaining stale file.
    EXPECT_EQ(stale_left(), 0);
}

// Tickets issued in the same second differ in both ids. Opening a session removes only the request
// file matching its challenge, even with an unrelated file whose challenge_id is not a string.
TEST_F(Pairing, TwoIssuesInOneSecondAreIndependentAndAnOpenRemovesOnlyItsOwnFile) {
    auto first = m_runtime->issue_pairing(kPairNow).release_value();
    auto second = m_runtime->issue_pairing(kPairNow).release_value();
    EXPECT_NE(first.challenge_id, second.challenge_id);
    EXPECT_NE(first.request_id, second.request_id);
    ASSERT_TRUE(write_file(pairing_dir() + "/unrelated.json", "{\"challenge_id\":7}").ok());

    Json opened = call("session.open", session_open_params(second.challenge_id, second.code), kPairNow + 1);
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    EXPECT_FALSE(is_regular_file(request_file(second)));
    EXPECT_TRUE(is_regular_file(request_file(first)));
    EXPECT_TRUE(is_regular_file(pairing_dir() + "/unrelated.json"));
    // The first challenge is still valid.
    opened = call("session.open", session_open_params(first.challenge_id, first.code), kPairNow + 2);
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
}

// Expiry in the registry is inclusive. At kPairNow + 60 the first challenge goes, the second
// (expiring at kPairNow + 61) stays, and the new one is added, so the count stays at two.
TEST_F(Pairing, ExpiredChallengesLeaveTheRegistryAtTheNextIssue) {
    (void)m_runtime->issue_pairing(kPairNow).release_value();
    (void)m_runtime->issue_pairing(kPairNow + 1).release_value();
    auto count = [&] {
        return m_runtime->sessions().with_locked([](SessionRegistry &registry) { return registry.challenges.size(); }).value();
    };
    EXPECT_EQ(count(), 2u);
    (void)m_runtime->issue_pairing(kPairNow + 60).release_value();  // the first expires at kPairNow + 60: removed
    EXPECT_EQ(count(), 2u);
}

TEST_F(Pairing, FailuresNameTheirStep) {
    // A failing random source aborts the issue with the step named before the cause, and no
    // challenge is registered.
    m_runtime->set_random_source([](uint8_t *, size_t) -> Status { return make_error("getrandom: no entropy"); });
    EXPECT_EQ(m_runtime->issue_pairing(kPairNow).error(), "generate pairing challenge: getrandom: no entropy");
    EXPECT_EQ(m_runtime->sessions().with_locked([](SessionRegistry &r) { return r.challenges.size(); }).value(), 0u);

    // A request directory that is a link to somewhere else is never written through.
    m_runtime->set_random_source(secure_fill());
    ASSERT_TRUE(create_directories(m_dir / "elsewhere").ok());
    ASSERT_EQ(chmod((m_dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_TRUE(create_directories(m_dir / "redovovaziviz").ok());
    // The pairing directory is a symbolic link to a directory open to others. Issuing must refuse
    // it and leave the target's mode as it was.
    ASSERT_EQ(symlink((m_dir / "elsewhere").c_str(), pairing_dir().c_str()), 0);
    EXPECT_EQ(m_runtime->issue_pairing(kPairNow).error(),
              "secure pairing request directory: " + pairing_dir() + " is a symbolic link");
    EXPECT_EQ(mode_of(m_dir / "elsewhere"), 0755u);
    // entries() follows the link, so an empty list shows nothing was written into the target.
    EXPECT_TRUE(entries().empty());
}

// The window shows the user only that a pairing failed: a code that ran out unused (told once, however
// often the window asks), and an open refused for a late or a wrong code, each leave one line on
// standard error.
TEST_F(Pairing, AFailedPairingLeavesOneDiagnosticLine) {
    // Four tickets from one second, each driven to a different outcome.
    auto unused = m_runtime->issue_pairing(kPairNow).release_value();
    auto wrong = m_runtime->issue_pairing(kPairNow).release_value();
    auto late = m_runtime->issue_pairing(kPairNow).release_value();
    auto used = m_runtime->issue_pairing(kPairNow).release_value();
    auto state = [&](const PairingTicket &ticket, int64_t now) { return m_runtime->pairing_state(ticket.challenge_id, now).value(); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(state(unused, kPairNow + 60), "waiting");
    // The unused code is reported once, though its state is asked for twice after expiry.
    EXPECT_EQ(state(unused, kPairNow + 61), "ended");
    EXPECT_EQ(state(unused, kPairNow + 63), "ended");
    // Picks a six-digit code certain to differ from the real one.
    std::string bad = wrong.code == "000000" ? "000001" : "000000";
    EXPECT_EQ(message_key_of(call("session.open", session_open_params(wrong.challenge_id, bad), kPairNow + 1)), "agent.pairing.challenge_invalid");
    EXPECT_EQ(message_key_of(call("session.open", session_open_params(late.challenge_id, late.code), kPairNow + 61)), "agent.pairing.challenge_invalid");
    // A successful open has no message key and writes no line.
    EXPECT_EQ(message_key_of(call("session.open", session_open_params(used.challenge_id, used.code), kPairNow + 2)), "");
    EXPECT_EQ(state(used, kPairNow + 70), "connected");
    // The lines appear in the order the failures happened.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REDOVovaziviz pairing failed: the code expired before an agent used it\n"
              "REDOVovaziviz pairing failed: the agent answered with a wrong code\n"
              "REDOVovaziviz pairing failed: the agent answered after its code had expired\n");
}
