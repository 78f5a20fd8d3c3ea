/*
 * Checks how conversion requests are read from JSON in object or array form, and the exact error
 * texts for bad shapes. Also checks that the written form reads back equal, with and without an
 * input confinement. Two further groups cover the fixed compact form of a job snapshot, and the
 * rewriting of paths the engine went by into the user's own paths, both in plain text and inside
 * JSON reports.
 */
#include <gtest/gtest.h>

#include "jobs/conversion_request.h"
#include "jobs/job_snapshot.h"

using namespace vaxo;

TEST(ConversionRequest, ReadsObjectAndArrayForms) {
    // The unknown member "extra" is accepted; the missing members take their defaults.
    auto minimal = read_conversion_request(Json::parse(R"({"input":"/a.obj","to":"glb","extra":[1]})"));
    ASSERT_TRUE(minimal.ok()) << minimal.error();
    EXPECT_EQ(minimal->output, "");
    EXPECT_FALSE(minimal->format);
    EXPECT_EQ(minimal->params, Json::object());
    EXPECT_FALSE(minimal->overwrite);

    auto null_format = read_conversion_request(Json::parse(R"({"input":"a","to":"glb","format":null})"));
    ASSERT_TRUE(null_format.ok());
    EXPECT_FALSE(null_format->format);

    // A four-element array is accepted with params defaulting to an empty object, while three and
    // seven elements are refused below.
    auto array = read_conversion_request(Json::parse(R"(["/in.obj","","3dtiles",null])"));
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->input, "/in.obj");
    EXPECT_EQ(array->to, "3dtiles");
    EXPECT_EQ(array->params, Json::object());

    // A null params is kept as null at reading time.
    auto params_null = read_conversion_request(Json::parse(R"({"input":"a","to":"glb","params":null})"));
    ASSERT_TRUE(params_null.ok());  // refused later, at queueing
    EXPECT_TRUE(params_null->params.is_null());
}

TEST(ConversionRequest, RefusesBadShapesWithTheReadersTexts) {
    struct Case {
        const char *json;
        const char *error;
    };
    // The expected texts follow the reader's wording word for word, so any change in wording fails
    // these cases.
    const Case cases[] = {
        {R"({"to":"glb"})", "missing field `input`"},
        {R"({"input":"a"})", "missing field `to`"},
        {R"({"input":"a","to":"glb","overwrite":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"input":5,"to":"glb"})", "invalid type: integer `5`, expected a string"},
        {R"(["a","","glb"])", "invalid length 3, expected struct ConversionRequest with 6 elements"},
        {R"(["a","","glb",null,{},false,7])", "invalid length 7, expected struct ConversionRequest with 6 elements"},
        {R"(42)", "invalid type: integer `42`, expected struct ConversionRequest"},
        {R"("x")", "invalid type: string \"x\", expected struct ConversionRequest"},
    };
    for (const auto &c : cases) {
        auto read = read_conversion_request(Json::parse(c.json));
        ASSERT_FALSE(read.ok()) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    // Duplicate keys can be seen only in the text form, so this case reads text instead of a
    // parsed value.
    auto duplicate = read_conversion_request_text(R"({"input":"a","to":"glb","to":"kml"})");
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error(), "duplicate field `to`");
}

TEST(ConversionRequest, WrittenFormReadsBackEqual) {
    ConversionRequest request;
    request.input = "/data/城市.obj";
    request.output = "city";
    request.to = "3dtiles";
    request.format = "obj";
    request.params = Json::parse(R"({"z":[1,2.5,{"b":null}],"a":"x"})");
    request.overwrite = true;
    std::string text = write_conversion_request(request);
    // Non-ASCII characters are written unescaped, and the members come in the order input, output,
    // to, format, params.
    EXPECT_EQ(text.rfind(R"({"input":"/data/城市.obj","output":"city","to":"3dtiles","format":"obj","params":)", 0), 0u)
        << text;
    auto back = read_conversion_request_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), request);

    // An agent's job keeps the object its input was approved as, after the six members.
    request.confined = InputConfinement{"/data", 64768, 2, 64768, 12345, false};
    // The confinement is written after overwrite with its keys in alphabetical order, and the
    // final false is written as input_kind "file".
    text = write_conversion_request(request);
    EXPECT_NE(text.find(R"(,"overwrite":true,"confined":{"input_device":64768,"input_inode":12345,"input_kind":"file",)"
                        R"("root":"/data","root_device":64768,"root_inode":2}})"),
              std::string::npos)
        << text;
    back = read_conversion_request_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), request);
    // A confinement holding only root is refused.
    auto incomplete = read_conversion_request(Json::parse(R"({"input":"a","to":"glb","confined":{"root":"/"}})"));
    ASSERT_FALSE(incomplete.ok());
    EXPECT_EQ(incomplete.error(), "the input's confinement is incomplete");
}

TEST(JobSnapshot, CompactFormHasFourteenKeysInFixedOrderWithoutOutput) {
    JobSnapshot s;
    s.job_id = "job-1-1";
    s.output = "/private/staged";
    s.status = "queued";
    s.progress = 0;
    std::string text = snapshot_to_compact_json(s);
    // output is left out even though it is set, progress 0 is written as 0.0, and unset format and
    // timestamps are written as null.
    EXPECT_EQ(text,
              R"({"job_id":"job-1-1","input":"","to":"","format":null,"overwrite":false,"status":"queued",)"
              R"("progress":0.0,"message":"","attempts":0,"stdout":"","stderr":"","created_at":0,)"
              R"("started_at":null,"finished_at":null})");
    EXPECT_EQ(snapshot_to_json(s).size(), 14u);
}

// What an agent's engine writes is told back in the user's words: the paths it read the input by
// (the descriptor it holds, the name given to a granted folder) become the user's, where they
// stand whole, in plain text and in every string of a JSON report.
TEST(EngineInputNames, PathsTheEngineWentByAreToldInTheUsersWords) {
    // The engine reaches the input through a descriptor path; the map turns that path back into
    // the user's folder.
    EngineInputNames beside{"/proc/self/fd/3/a b.shp", {{"/proc/self/fd/3", "/home/u/地图"}}};
    EngineInputNames own{"/d/attempt-1/.held-input/roads.gdb",
                         {{"/d/attempt-1/.held-input/roads.gdb", "/home/u/roads.gdb"}, {"/proc/self/fd/3", "/home/u/roads.gdb"}}};
    EngineInputNames root{"/proc/self/fd/3", {{"/proc/self/fd/3", "/"}}};
    struct Case {
        const EngineInputNames &names;
        const char *text, *told;
    };
    // A path is replaced only where it stands whole, so "/proc/self/fd/30", "/proc/self/fd/3x" and
    // paths with text before them are left alone. When the root maps to "/",
    // "/proc/self/fd/3/etc/x" becomes "/etc/x".
    const Case cases[] = {
        {beside, "cannot read /proc/self/fd/3/a b.shp: bad", "cannot read /home/u/地图/a b.shp: bad"},
        {beside, "'/proc/self/fd/3/a.dbf', (/proc/self/fd/3)", "'/home/u/地图/a.dbf', (/home/u/地图)"},
        {beside, "/proc/self/fd/30/x /proc/self/fd/3x /tmp/proc/self/fd/3 x/proc/self/fd/3",
         "/proc/self/fd/30/x /proc/self/fd/3x /tmp/proc/self/fd/3 x/proc/self/fd/3"},
        {own, "/d/attempt-1/.held-input/roads.gdb/a00000001.gdbtable", "/home/u/roads.gdb/a00000001.gdbtable"},
        {own, "/proc/self/fd/3:", "/home/u/roads.gdb:"},
        {root, "/proc/self/fd/3/etc/x and /proc/self/fd/3", "/etc/x and /"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.names.in_user_words(c.text), c.told) << c.text;

    // A report: every string, nested ones too, keys kept; text that is not JSON as plain text.
    Json report{{"input_path", "/proc/self/fd/3/a b.shp"},
                {"warnings", {"\"/proc/self/fd/3/a b.dbf\" is short"}},
                {"counts", {{"features", 2}}}};
    // Strings are rewritten at every depth, while keys and numbers stay as they were.
    EXPECT_EQ(Json::parse(beside.json_in_user_words(dump_compact(report))),
              Json({{"input_path", "/home/u/地图/a b.shp"},
                    {"warnings", {"\"/home/u/地图/a b.dbf\" is short"}},
                    {"counts", {{"features", 2}}}}));
    // A report with nothing to replace comes back as written, keeping its spacing and trailing
    // newline rather than being re-dumped.
    EXPECT_EQ(beside.json_in_user_words("{\"a\": 1}\n"), "{\"a\": 1}\n");  // unchanged, as written
    // Text that does not parse as JSON is rewritten as plain text.
    EXPECT_EQ(beside.json_in_user_words("not json /proc/self/fd/3/a"), "not json /home/u/地图/a");
}
