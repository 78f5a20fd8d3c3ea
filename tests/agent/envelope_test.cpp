// The request envelope as the agent sees it: which lines are read as requests, which pass the
// envelope test, and what the replies look like on the wire.
#include <gtest/gtest.h>

#include "agent_api/protocol/json_rpc.h"
#include "agent_api/protocol/method_table.h"
#include "agent_api/protocol/request_reader.h"
#include "agent_api/server/line_text.h"
#include "agent_fixture.h"

using namespace vaxo;

namespace {

constexpr int64_t kNow = 1'700'000'000;

// Nested arrays around `inner`, `levels` deep.
std::string nested(size_t levels, const std::string &inner = "1") {
    // With levels 2 and the default inner this gives [[1]]. The depth cases count the enclosing
    // objects too: nested(128) as params makes 129 levels and nested(127) makes 128. Inside
    // params.client.x, nested(125) also makes 128.
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Concatenates piece count times. A count of 0 gives an empty string.
std::string repeat(const std::string &piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// These params make system.hello succeed (see "id 0"), so a hello case's reply shows only the
// effect of its envelope.
const std::string kHelloParams = R"({"protocol_versions":["1.0"],"client":{"product_id":"com.quillon.zephel"}})";

std::string hello_with_id(const std::string &id_text) {
    // id_text is inserted as JSON source, not encoded. Passing "\"7\"" gives a string id, passing
    // 1e400 gives a number the reader cannot hold, and passing [1] gives an array.
    return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"method":"system.hello","params":)" + kHelloParams + "}";
}

class Envelope : public AgentFixture {};

}  // namespace

TEST_F(Envelope, LinesAreReadTestedAndAnsweredWithTheRequestId) {
    // Left without its closing brace so that each case can append members and then close the
    // object itself.
    const std::string session_params = R"({"protocol_version":"1.0","session_id":"ses-none")";
    struct Case {
        const char *name;
        std::string line;
        std::string message_key;  // "" for a success
        Json id;                  // the reply's id
        std::string reason;       // validate_envelope's reason, when the line is read
    };
    // Lines that are not read get a null id because there is no request to echo. Read lines echo
    // the parsed id, not its text: "-0" comes back as 0 and "1e3" as 1000.0. A number beyond a
    // double's range is unreadable at the top level but, inside params, only makes that member
    // unreadable. 1e-400 underflows and is read. A repeated name is refused at the top level but
    // inside params the last one counts.
    const Case cases[] = {
        // Lines that are no request record.
        {"empty line", "", kInvalidJsonKey, nullptr, ""},
        {"number in jsonrpc", R"({"jsonrpc":2.0,"id":1,"method":"system.hello","params":{}})", kInvalidJsonKey, nullptr, ""},
        {"no id member", R"({"jsonrpc":"2.0","method":"system.hello","params":{}})", kInvalidJsonKey, nullptr, ""},
        {"fifth member", R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{},"meta":1})", kInvalidJsonKey, nullptr, ""},
        {"member named with another case", R"({"jsonrpc":"2.0","ID":1,"id":1,"method":"system.hello"})", kInvalidJsonKey, nullptr, ""},
        {"duplicate top-level member", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"system.hello","params":{}})", kInvalidJsonKey, nullptr, ""},
        {"two objects on one line", hello_with_id("1") + hello_with_id("2"), kInvalidJsonKey, nullptr, ""},
        {"value followed by text", hello_with_id("1") + " x", kInvalidJsonKey, nullptr, ""},
        {"a string", R"("system.hello")", kInvalidJsonKey, nullptr, ""},
        {"null", "null", kInvalidJsonKey, nullptr, ""},
        {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", kInvalidJsonKey, nullptr, ""},
        {"129 levels", R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":)" + nested(128) + "}", kInvalidJsonKey, nullptr, ""},
        {"a NUL byte after the request", hello_with_id("1") + std::string("\0{", 2), kInvalidJsonKey, nullptr, ""},
        {"a byte-order mark before the request", "\xEF\xBB\xBF" + hello_with_id("1"), kInvalidJsonKey, nullptr, ""},
        {"method beyond the double range", R"({"jsonrpc":"2.0","id":1,"method":1e400})", kInvalidJsonKey, nullptr, ""},
        // Read, but refused by the envelope test (the id echoed whatever it is).
        {"jsonrpc 2", R"({"jsonrpc":"2","id":1,"method":"system.hello","params":{}})", "agent.protocol.invalid_request", 1, "invalid_jsonrpc_version"},
        {"jsonrpc 2.00", R"({"jsonrpc":"2.00","id":1,"method":"system.hello","params":{}})", "agent.protocol.invalid_request", 1, "invalid_jsonrpc_version"},
        {"jsonrpc with a blank", R"({"jsonrpc":"2.0 ","id":1,"method":"system.hello","params":{}})", "agent.protocol.invalid_request", 1, "invalid_jsonrpc_version"},
        {"id null", hello_with_id("null"), "agent.protocol.invalid_request", nullptr, "invalid_request_id"},
        {"id true", hello_with_id("true"), "agent.protocol.invalid_request", true, "invalid_request_id"},
        {"id -1", hello_with_id("-1"), "agent.protocol.invalid_request", -1, "invalid_request_id"},
        {"id -0", hello_with_id("-0"), "agent.protocol.invalid_request", 0, "invalid_request_id"},
        {"id 1.5", hello_with_id("1.5"), "agent.protocol.invalid_request", 1.5, "invalid_request_id"},
        {"id 1e3", hello_with_id("1e3"), "agent.protocol.invalid_request", 1000.0, "invalid_request_id"},
        {"id 1.0", hello_with_id("1.0"), "agent.protocol.invalid_request", 1.0, "invalid_request_id"},
        {"id beyond 64 bits", hello_with_id("18446744073709551616"), "agent.protocol.invalid_request", 18446744073709551616.0, "invalid_request_id"},
        {"id empty string", hello_with_id(R"("")"), "agent.protocol.invalid_request", "", "invalid_request_id"},
        {"id of 129 characters", hello_with_id("\"" + std::string(129, 'a') + "\""), "agent.protocol.invalid_request", std::string(129, 'a'), "invalid_request_id"},
        {"id an object", hello_with_id(R"({"n":1})"), "agent.protocol.invalid_request", Json{{"n", 1}}, "invalid_request_id"},
        {"id an array", hello_with_id("[1]"), "agent.protocol.invalid_request", Json::array({1}), "invalid_request_id"},
        // Valid JSON numbers that no double holds only make their member unreadable (an id of
        // such a number: see the next test).
        {"1e400 inside params", R"({"jsonrpc":"2.0","id":8,"method":"system.hello","params":{"protocol_versions":["1.0"],"client":{"product_id":"com.quillon.zephel","n":[1e400]}}})", "agent.protocol.invalid_request", 8, "invalid_params"},
        {"1e400 as a param, string id", R"({"id":"r-9","jsonrpc":"2.0","method":"converter.job.get","params":{"protocol_version":"1.0","session_id":"s","job_id":-1e400}})", "agent.protocol.invalid_request", "r-9", "invalid_params"},
        {"1e-400 is read (as 0)", R"({"jsonrpc":"2.0","id":9,"method":"converter.job.get","params":{"protocol_version":"1.0","session_id":5,"job_id":1e-400}})", "agent.session.missing", 9, ""},
        {"method in other case", R"({"jsonrpc":"2.0","id":1,"method":"System.hello","params":)" + kHelloParams + "}", "agent.protocol.invalid_request", 1, "method_not_found"},
        {"method with a trailing blank", R"({"jsonrpc":"2.0","id":1,"method":"system.hello ","params":)" + kHelloParams + "}", "agent.protocol.invalid_request", 1, "method_not_found"},
        {"params missing", R"({"jsonrpc":"2.0","id":1,"method":"converter.job.get"})", "agent.protocol.invalid_request", 1, "invalid_params"},
        {"params null", R"({"jsonrpc":"2.0","id":1,"method":"session.close","params":null})", "agent.protocol.invalid_request", 1, "invalid_params"},
        {"params an array", R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":["1.0"]})", "agent.protocol.invalid_request", 1, "invalid_params"},
        {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"events.next","params":"x"})", "agent.protocol.invalid_request", 1, "invalid_params"},
        {"job.get without job_id", R"({"jsonrpc":"2.0","id":1,"method":"converter.job.get","params":)" + session_params + "}}", "agent.protocol.invalid_request", 1, "required_param_missing"},
        {"job.get with limit", R"({"jsonrpc":"2.0","id":1,"method":"converter.job.get","params":)" + session_params + R"(,"job_id":"j","limit":5}})", "agent.protocol.invalid_request", 1, "unknown_param"},
        {"fifth member inside params", R"({"jsonrpc":"2.0","id":1,"method":"converter.job.get","params":)" + session_params + R"(,"job_id":"j","meta":1}})", "agent.protocol.invalid_request", 1, "unknown_param"},
        {"hello with protocol_version", R"({"jsonrpc":"2.0","id":1,"method":"system.hello","params":{"protocol_version":"1.0","client":{}}})", "agent.protocol.invalid_request", 1, "required_param_missing"},
        // Passing the envelope test.
        {"id 0", hello_with_id("0"), "", 0, ""},
        {"largest 64-bit id", hello_with_id("18446744073709551615"), "", 18446744073709551615ULL, ""},
        {"id of 128 four-byte characters", hello_with_id("\"" + repeat("\xF0\x9F\x98\x80", 128) + "\""), "", repeat("\xF0\x9F\x98\x80", 128), ""},
        {"string id stays a string", hello_with_id(R"("7")"), "", "7", ""},
        {"job.get passes whatever the values", R"({"jsonrpc":"2.0","id":3,"method":"converter.job.get","params":{"protocol_version":"1.0","session_id":5,"job_id":null}})", "agent.session.missing", 3, ""},
        {"128 levels", R"({"jsonrpc":"2.0","id":4,"method":"system.hello","params":{"protocol_versions":["1.0"],"client":{"product_id":"com.quillon.zephel","x":)" + nested(125) + "}}}", "", 4, ""},
        {"repeated name inside params: the last counts", R"({"jsonrpc":"2.0","id":5,"method":"system.hello","params":{"client":{"product_id":"x"},"client":{"product_id":"com.quillon.zephel"},"protocol_versions":["1.0"]}})", "", 5, ""},
        {"leading blanks and a trailing CR", "  \t" + hello_with_id("6") + "\r", "", 6, ""},
    };
    // Each case is checked through both the full agent path and the reader alone, so a wrong
    // message key can be traced to the layer that produced it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every reply must carry jsonrpc "2.0" and the expected id, including replies to lines
        // that were never read.
        Json reply = call(c.line, kNow);
        EXPECT_EQ(message_key_of(reply), c.message_key) << reply.dump();
        EXPECT_EQ(reply["id"], c.id) << reply.dump();
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        // The reader gets the line after line_text, as the agent does, so the trailing CR of the
        // last case is already gone.
        auto read = read_request(agent_api::server::line_text(c.line));
        // A line that is not read has nothing to validate, so the loop stops at the reader's
        // refusal.
        if (c.message_key == kInvalidJsonKey) {
            EXPECT_FALSE(read.ok());
            continue;
        }
        // Every remaining case must be read, whether its envelope then passes or not.
        ASSERT_TRUE(read.ok()) << read.error();
        Status envelope = read->validate_envelope();
        // An ok status maps to the empty reason. Cases that pass the envelope but fail later, such
        // as agent.session.missing, also expect "".
        EXPECT_EQ(envelope.ok() ? "" : envelope.error(), c.reason);
    }
}

// Ids that no double can hold cannot round-trip through a Json value, so this test compares raw
// wire text instead of parsed replies.
TEST_F(Envelope, AnIdBeyondTheDoubleRangeIsEchoedAsItsOwnText) {
    // No JSON value of the reader holds such a number: the reply writes the request's own text.
    const std::string ids[] = {"1e400", "-1E+400", "1" + std::string(400, '0'), "[ 1e400,\"a\" ]", "{\"n\":-2e999}"};
    // The cases cover a bare number, a signed number with a capital exponent, a 401-digit integer,
    // and containers that hold such numbers.
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        // serve_request_line returns the reply's text, so the id can be compared byte for byte.
        // For example, "-1E+400" keeps its case and sign, and the array keeps its inner blanks.
        std::string reply = agent_api::server::serve_request_line(*m_runtime, hello_with_id(id), kNow);
        // Members appear in sorted order at each level: error, id, jsonrpc at the top, and code,
        // data, message inside error.
        EXPECT_EQ(reply, R"({"error":{"code":-32000,"data":{"error_code":"protocol_incompatible","message_key":)"
                         R"("agent.protocol.invalid_request","retryable":false},"message":"agent.protocol.invalid_request"},)"
                         R"("id":)" + id + R"(,"jsonrpc":"2.0"})");
        // The reader accepts these lines, and only the envelope test refuses them, on the id.
        auto read = read_request(hello_with_id(id));
        ASSERT_TRUE(read.ok()) << read.error();
        Status envelope = read->validate_envelope();
        EXPECT_EQ(envelope.ok() ? "" : envelope.error(), "invalid_request_id");
    }
}

// Checks the method table's size, which methods require which params, and that find_method
// resolves each name.
TEST_F(Envelope, TheTableHoldsTwentyFourMethodsAndOnlyHelloTakesTheVersionList) {
    auto table = method_table();
    // Changing the number of methods fails here first.
    ASSERT_EQ(table.size(), 24u);
    for (const MethodSpec &method : table) {
        // plural holds when protocol_versions is among the method's required params; session holds
        // likewise for session_id.
        bool plural = std::find(method.required.begin(), method.required.end(), "protocol_versions") != method.required.end();
        bool session = std::find(method.required.begin(), method.required.end(), "session_id") != method.required.end();
        // Only system.hello requires the version list. Every method except system.hello and
        // session.open requires session_id.
        EXPECT_EQ(plural, method.name == "system.hello") << method.name;
        EXPECT_EQ(session, method.name != "system.hello" && method.name != "session.open") << method.name;
        // Pointer equality holds only if method_table yields the same entries that find_method
        // searches, not a fresh copy.
        EXPECT_EQ(find_method(method.name), &method);
    }
}

// Pins the exact reply bytes for success replies, method errors, details and transport errors.
TEST_F(Envelope, RepliesAreCompactSortedSingleLines) {
    // Members come out sorted at every depth: {b, a} becomes {a, b} and {z, y} becomes {y, z}.
    // There are no blanks and no trailing newline.
    EXPECT_EQ(success_reply(JsonRpcResponse::make(7, Json{{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}})),
              R"({"id":7,"jsonrpc":"2.0","result":{"a":{"y":null,"z":true},"b":1}})");
    EXPECT_EQ(success_reply(JsonRpcResponse::make("7", "\xE6\xB3\xBD\x01\n\"\\")),
              "{\"id\":\"7\",\"jsonrpc\":\"2.0\",\"result\":\"\xE6\xB3\xBD\\u0001\\n\\\"\\\\\"}");

    // Every method error maps to JSON-RPC code -32000. error_code, message_key and retryable go
    // under data, and message repeats the key.
    auto error = AgentMethodError::make("scope_denied", "agent.scope.path_not_granted", false);
    EXPECT_EQ(error_reply("r-1", error),
              R"({"error":{"code":-32000,"data":{"error_code":"scope_denied","message_key":"agent.scope.path_not_granted",)"
              R"("retryable":false},"message":"agent.scope.path_not_granted"},"id":"r-1","jsonrpc":"2.0"})");
    // An empty details object is still written as a details member.
    EXPECT_EQ(Json::parse(error_reply(1, error.with_details(Json::object())))["error"]["data"]["details"], Json::object());
    // Details are held as text. Text that does not parse is left out of the reply rather than
    // making the reply fail.
    AgentMethodError unreadable = error;
    unreadable.details = "{not json";
    EXPECT_FALSE(Json::parse(error_reply(1, unreadable))["error"]["data"].contains("details"));
    // with_details stores its argument in the same sorted compact form, so {b, a} is kept as the
    // text {"a":2,"b":1}.
    EXPECT_EQ(error.with_details(Json{{"b", 1}, {"a", 2}}).details, R"({"a":2,"b":1})");

    // A transport error such as an oversized frame has no read request, so its id is null.
    EXPECT_EQ(transport_error_reply(kFrameTooLargeKey),
              R"({"error":{"code":-32000,"data":{"error_code":"protocol_incompatible","message_key":"agent.protocol.frame_too_large",)"
              R"("retryable":false},"message":"agent.protocol.frame_too_large"},"id":null,"jsonrpc":"2.0"})");
}

// line_text trims only the end of a line and repairs bad UTF-8 instead of refusing it.
TEST_F(Envelope, IllFormedUtf8AndTrailingUnicodeBlanksAreNoRefusal) {
    using agent_api::server::line_text;
    // U+3000 and U+00A0 end the line: stripped; an ill-formed byte inside a string: U+FFFD.
    EXPECT_EQ(line_text("  {\"a\":1} \xE3\x80\x80\xC2\xA0\r\n"), "  {\"a\":1}");
    // Only the bad byte is replaced; the b after it stays.
    EXPECT_EQ(line_text("\"a\xFF\x62\""), "\"a\xEF\xBF\xBD\x62\"");
    // A line of nothing but blanks becomes empty, which the first test answers as invalid JSON.
    EXPECT_EQ(line_text("\r\n \t"), "");
    // The bad byte in the id is replaced before reading, so the request succeeds and the echoed id
    // holds the replacement character.
    Json reply = call(hello_with_id("\"id-\xFF\""), kNow);
    EXPECT_EQ(message_key_of(reply), "");
    EXPECT_EQ(reply["id"], "id-\xEF\xBF\xBD");
}

// read_plain_request either declines a line or returns the same fields that read_request_in_passes
// would.
TEST_F(Envelope, TheOnePassReaderReadsPlainLinesAsTheFullReaderDoes) {
    const std::string capabilities =
        R"({"jsonrpc":"2.0","id":2,"method":"converter.capabilities.get","params":{"protocol_version":"1.0","session_id":"ses-1"}})";
    struct Case {
        const char *name;
        std::string line;
        bool one_pass;  // whether the one-pass reader answers it
    };
    // The declined cases are wrong member types, missing, unknown or duplicate top-level members,
    // bad syntax, a byte-order mark, numbers beyond a double, and 129 levels. A repeated name
    // inside params, escapes, exponents and 128 levels are still handled in the one pass.
    const Case cases[] = {
        {"capabilities request", capabilities, true},
        {"blanks between tokens", " {\t\"id\" : 7 ,\r\n\"method\":\"system.hello\", \"jsonrpc\":\"2.0\" } ", true},
        {"literals and nesting in params", R"({"jsonrpc":"2.0","id":"r","method":"m","params":{"a":[true,false,null,[],{}],"b":{"c":[0,12]}}})", true},
        {"repeated name inside params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,"a":[2]}})", true},
        {"largest 19-digit id", R"({"jsonrpc":"2.0","id":9999999999999999999,"method":"m"})", true},
        {"jsonrpc not a string", R"({"jsonrpc":2,"id":1,"method":"m"})", false},
        {"method an object", R"({"jsonrpc":"2.0","id":1,"method":{}})", false},
        {"no id", R"({"jsonrpc":"2.0","method":"m"})", false},
        {"unknown member", R"({"jsonrpc":"2.0","id":1,"method":"m","meta":1})", false},
        {"duplicate member", R"({"jsonrpc":"2.0","id":1,"id":1,"method":"m"})", false},
        {"an array", "[1]", false},
        {"trailing comma", R"({"jsonrpc":"2.0","id":1,"method":"m",})", false},
        {"text after the object", R"({"jsonrpc":"2.0","id":1,"method":"m"} 1)", false},
        {"leading zero", R"({"jsonrpc":"2.0","id":01,"method":"m"})", false},
        {"unclosed string", R"({"jsonrpc":"2.0","id":"1,"method":"m"})", false},
        {"raw control character in a string", "{\"jsonrpc\":\"2.0\",\"id\":\"a\tb\",\"method\":\"m\"}", false},
        {"byte-order mark", "\xEF\xBB\xBF" + capabilities, false},
        {"id beyond the double range", R"({"jsonrpc":"2.0","id":1e400,"method":"m"})", false},
        {"number beyond the double range inside params", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":-1e400}})", false},
        {"129 levels", R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(128) + "}", false},
        // Read by the parser within the same pass: escapes, other numbers, text beyond ASCII.
        {"escapes", R"({"jsonrpc":"2.0","id":"\u0041\n","method":"m","params":{"p":"a\"b"}})", true},
        {"negative, fraction and exponent", R"({"jsonrpc":"2.0","id":-1,"method":"m","params":{"n":[1.5,2e3,-0,18446744073709551616]}})", true},
        {"text beyond ASCII", "{\"jsonrpc\":\"2.0\",\"id\":\"\xE6\xB3\xBD\",\"method\":\"m\"}", true},
        {"128 levels", R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + nested(127) + "}", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional means the one-pass reader declined; it does not mean the line is
        // invalid.
        auto plain = read_plain_request(c.line);
        auto full = read_request_in_passes(c.line);
        EXPECT_EQ(plain.has_value(), c.one_pass);
        // A declined line says nothing about the full reader, so the two readers are not compared
        // on it.
        if (!plain)
            continue;
        ASSERT_TRUE(full.ok()) << full.error();
        EXPECT_EQ(plain->jsonrpc, full->jsonrpc);
        EXPECT_EQ(plain->id, full->id);
        // Types are compared on their own, so an integer id and a floating id with the same value
        // count as different.
        EXPECT_EQ(plain->id.type(), full->id.type());
        EXPECT_EQ(plain->method, full->method);
        EXPECT_EQ(plain->params, full->params);
        // The dumps must also match, so number spelling and member order in params agree, not only
        // the values.
        EXPECT_EQ(plain->params.dump(), full->params.dump());
        // Any line the one-pass reader accepts must also have every number in range for the full
        // reader.
        EXPECT_FALSE(full->id_out_of_range || full->params_out_of_range);
    }
}
