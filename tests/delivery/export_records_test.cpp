/*
 * Checks how export requests are read from JSON and how results are written back. A request can
 * come as an object, with either snake_case or camelCase keys, or as a positional array. Each
 * refusal must match an exact message that names the field, the type or the expected record shape.
 * Results must serialize their keys in a fixed order.
 */
#include <gtest/gtest.h>

#include "delivery/export_records.h"

namespace vaxo {
namespace {

Json parse(const char *text) { return Json::parse(text); }

TEST(ExportRecords, ReadsObjectsArraysAndTheCamelCaseKey) {
    // The camelCase jobId is accepted, the unknown key extra is ignored, and overwrite is false
    // when absent.
    auto object = read_export_request(parse(R"({"jobId":"job-1","destination":"/x","extra":5})"));
    ASSERT_TRUE(object.ok()) << object.error();
    EXPECT_EQ(object->job_id, "job-1");
    EXPECT_EQ(object->destination, "/x");
    EXPECT_FALSE(object->overwrite);

    // The array form is positional: job id, destination, overwrite.
    auto array = read_export_request(parse(R"(["job-2","/y",true])"));
    ASSERT_TRUE(array.ok()) << array.error();
    EXPECT_EQ(array->job_id, "job-2");
    EXPECT_TRUE(array->overwrite);

    auto batch = read_batch_export_request(parse(R"({"jobIds":["a","b"],"destination":"/d","overwrite":true})"));
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_EQ(batch->job_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(batch->overwrite);
}

// The error strings are compared exactly, so any change to their wording breaks these cases.
TEST(ExportRecords, RefusalsNameTheFieldOrTheRecord) {
    struct Case {
        const char *json;
        const char *error;
    } single[] = {
        {R"({"job_id":"a","jobId":"b","destination":"/x"})", "duplicate field `job_id`"},
        {R"({"destination":"/x"})", "missing field `job_id`"},
        {R"({"job_id":"a"})", "missing field `destination`"},
        {R"({"job_id":"a","destination":"/x","overwrite":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"job_id":5,"destination":"/x"})", "invalid type: integer `5`, expected a string"},
        {R"(["a"])", "invalid length 1, expected struct ExportRequest with 3 elements"},
        {R"(["a","/x",false,1])", "invalid length 4, expected struct ExportRequest with 3 elements"},
        {R"(null)", "invalid type: null, expected struct ExportRequest"},
    };
    // Each case must fail with exactly its listed message; c.json is printed to identify the case.
    for (const auto &c : single) {
        auto read = read_export_request(parse(c.json));
        ASSERT_FALSE(read.ok()) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    // A single non-string id rejects the whole batch.
    auto batch = read_batch_export_request(parse(R"({"job_ids":["a",1],"destination":"/x"})"));
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), "invalid type: integer `1`, expected a string");
    // Giving both spellings is a duplicate, reported under the snake_case name.
    auto both = read_batch_export_request(parse(R"({"job_ids":[],"jobIds":[],"destination":"/x"})"));
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error(), "duplicate field `job_ids`");
    // In the array form, the first element must be the id sequence, so a plain string fails there.
    auto string_ids = read_batch_export_request(parse(R"(["a","/x"])"));
    ASSERT_FALSE(string_ids.ok());
    EXPECT_EQ(string_ids.error(), "invalid type: string \"a\", expected a sequence");
}

TEST(ExportRecords, ResultsKeepTheirKeyOrder) {
    ExportResult ok{"export-1-3", "job-1-1", true, "/x/a.glb", "local", kExportSavedMessage};
    ExportResult failed{"export-1-5", "job-1-2", false, "/x/b.glb", "local", "OUTPUT_CONFLICT: 输出已存在: /x/b.glb"};
    // Expected key order: export_id, job_id, success, destination, subject_id, message.
    EXPECT_EQ(export_result_to_json(ok), R"({"export_id":"export-1-3","job_id":"job-1-1","success":true,)"
                                         R"("destination":"/x/a.glb","subject_id":"local","message":"已保存到本地"})");
    BatchExportResult batch{false, 1, 1, {ok, failed}};
    std::string text = batch_export_result_to_json(batch);
    // rfind with start position 0 can only match at index 0, so this is a prefix check on the
    // batch JSON.
    EXPECT_EQ(text.rfind(R"({"success":false,"exported":1,"failed":1,"results":[{"export_id":"export-1-3")", 0), 0u)
        << text;
}

}  // namespace
}  // namespace vaxo
