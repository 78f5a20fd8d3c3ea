// Command bodies an attacker or a broken page could send: nested far deeper than any stack
// survives, cut by a NUL byte, or not an object at all. Each is refused with a clear text and the
// host keeps answering.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "core/json_bom.h"
#include "shell/command_message.h"
#include "test_host_fixture.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// Gives depth opening brackets followed by as many closing ones, a valid array nested depth levels
// deep: nested(2) is [[]].
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CommandMessage, ReadsTheWholeTextOrRefusesIt) {
    // The NUL case is built with an explicit length, 8, because a C string would end at the NUL
    // and drop the object after it.
    struct Case {
        const char *name;
        std::string text;
        std::string error;  // "" when read
    } cases[] = {
        {"plain", R"({"command":"get_job","args":{"jobId":"j"}})", ""},
        {"no args", R"({"command":"auth_config"})", ""},
        {"NUL then more", std::string(R"({"command":"auth_config"})") + std::string("\0{\"x\":1}", 8),
         "malformed command message: " + json_nul_byte_error()},
        {"deep args", R"({"command":"list_jobs","args":)" + nested(200000) + "}",
         "malformed command message: " + json_too_deep_error()},
        {"not an object", R"(["get_job"])", "malformed command message"},
        {"command not a string", R"({"command":5})", "malformed command message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text must be read: a NUL byte after a complete object is refused by name
        // rather than cut off there, and nesting too deep is refused with the depth text.
        auto read = read_command_message(c.text);
        // An accepted read compares as the empty string, so each case checks both whether it was
        // refused and the exact refusal text.
        EXPECT_EQ(read.ok() ? "" : read.error(), c.error);
    }
    // Beyond acceptance, the parsed fields are checked, and args defaults to an empty object when
    // the key is absent.
    auto read = read_command_message(R"({"command":"get_job","args":{"jobId":"j"}})");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->command, "get_job");
    EXPECT_EQ(read->args, (Json{{"jobId", "j"}}));
    EXPECT_EQ(read_command_message(R"({"command":"auth_config"})")->args, Json::object());
}

class HostileBodies : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        // The variable is set before start_host so the host inherits it; a fatal failure in
        // start_host ends SetUp and the test body is skipped.
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
        ASSERT_NO_FATAL_FAILURE(start_host());
    }
    void TearDown() override {
        // The host still answers, and (as the fixture checks) ends by its own signal handler, not
        // by a crash.
        if (m_host.started())
            EXPECT_EQ(m_host.invoke("list_jobs", "{}").status, 200);
        TestHostFixture::TearDown();
    }
};

TEST_F(HostileBodies, DeepNestingNulBytesAndNonObjectsAreRefusedWithAClearText) {
    // The nesting sits inside params of an otherwise well formed submission, so the depth limit
    // must hold below the top level too.
    const std::string deep_params = R"({"request":{"input":"/in.obj","to":"glb","params":)" + nested(100000) + "}}";
    // The NUL body is built with explicit length 27, both 13-character objects plus the NUL, so
    // the second object is really sent.
    struct Case {
        const char *name;
        std::string command;
        std::string body;
        std::string error_start;
    } cases[] = {
        {"100,000 levels in params", "submit_conversion", deep_params,
         "invalid JSON argument object: " + json_too_deep_error()},
        {"200,000 levels as the body", "list_jobs", nested(200000), "invalid JSON argument object: " + json_too_deep_error()},
        {"200,000 unclosed levels", "get_job", std::string(200000, '{'),
         "invalid JSON argument object: " + json_too_deep_error()},
        {"NUL before a second object", "get_job", std::string("{\"jobId\":\"a\"}\0{\"jobId\":\"b\"}", 27),
         "invalid JSON argument object: " + json_nul_byte_error()},
        {"byte-order mark before the object", "get_job", "\xEF\xBB\xBF{\"jobId\":\"a\"}",
         "invalid JSON argument object: " + json_bom_error()},
        {"array to a command without arguments", "auth_config", "[1]", "invalid args for command `auth_config`: "},
        {"string to a command without arguments", "agent_connection_info", "\"x\"",
         "invalid args for command `agent_connection_info`: "},
        {"null to a command without arguments", "engine_manifest", "null", "invalid args for command `engine_manifest`: "},
        {"number to a command with arguments", "list_jobs", "5", "invalid args for command `list_jobs`: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = m_host.invoke(c.command, c.body);
        // Each refusal is a 400 whose body is a JSON string; only its start is compared, since
        // argument errors go on with the reader's own text.
        EXPECT_EQ(reply.status, 400);
        auto text = try_parse_json(reply.body);
        ASSERT_TRUE(text && text->is_string()) << reply.body.substr(0, 200);
        // rfind from position 0 tests for a prefix: it gives 0 only when the text begins with
        // error_start.
        EXPECT_EQ(text->get<std::string>().rfind(c.error_start, 0), 0u) << text->get<std::string>();
    }
    // Nothing was queued by the refused submission.
    EXPECT_EQ(m_host.invoke("list_jobs", "{}").body, "[]");
}

}  // namespace
