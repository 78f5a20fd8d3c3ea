// converter.report.get and converter.artifact.get over a backend in memory and staged outputs on
// disk.
#include <gtest/gtest.h>

#include "agent_api/methods/report_methods.h"
#include "agent_jobs_fixture.h"
#include "core/files.h"

using namespace vaxo;

namespace {

class ReportMethods : public AgentJobsFixture {
protected:
    // The artifact information of a job whose staged output is `output`.
    Json artifact_info(const std::string &job_id, const std::string &status, const Json &output) {
        // The fixed size_bytes of 999 and sha256 "ab" never reach a reply. The artifact test
        // expects 1234 for the staged file and 0 for a directory, so the reported size comes from
        // the output on disk, not from this metadata.
        return Json{{"job_id", job_id}, {"status", status}, {"to", "glb"}, {"input", "/data/in.obj"}, {"output", output},
                    {"artifact_id", "artifact-" + job_id}, {"kind", "file"}, {"size_bytes", 999}, {"sha256", "ab"},
                    {"previewable", true}, {"artifact_state", "ready"}};
    }
    // A failed write is recorded as a non-fatal failure and the path is still returned, so the
    // case goes on and fails later on its own expectations.
    std::string staged_file(const std::string &name, const std::string &bytes) {
        std::string path = m_dir / name;
        EXPECT_TRUE(write_file(path, bytes).ok());
        return path;
    }
};

// These are the smallest valid parameters; every test here owns a single job named "job-1".
const Json kJob{{"job_id", "job-1"}};

}  // namespace

// Only the five listed end states get a result. Any other text, a null status or a number such as
// 7 gets the retryable report_not_ready error, so an unrecognised status is treated as not yet
// ended.
TEST_F(ReportMethods, AReportIsAnsweredOnlyOnceTheJobHasEnded) {
    const Json not_ready = agent_error("report_not_ready", "agent.report.not_ready", true);
    const std::vector<std::pair<Json, bool>> statuses = {
        {"queued", false}, {"running", false}, {"cancelling", false}, {"paused", false}, {nullptr, false}, {7, false},
        {"ready", true},   {"failed", true},   {"succeeded", true},   {"cancelled", true}, {"interrupted", true}};
    for (const auto &[status, ended] : statuses) {
        // The dumped status labels the case, which tells the null and numeric statuses apart in a
        // failure message.
        SCOPED_TRACE(status.dump());
        own_job(job_value("job-1", "x", {{"status", status}}));
        Json reply = call_method("converter.report.get", kJob);
        if (ended)
            EXPECT_TRUE(reply.contains("result")) << reply.dump();
        else
            EXPECT_EQ(error_data(reply), not_ready);
    }
}

// A stdout that parses as exactly one JSON value becomes the single item, with its top-level path
// members removed. Empty text, non-JSON, "1 2" (two values) and a non-string stdout all fall back
// to an object built from the job's message and status.
TEST_F(ReportMethods, TheReportIsTheStoredEngineReportWithoutItsPathsOrAFallback) {
    struct Case {
        const char *name;
        Json stdout_text;  // the job's stdout member
        Json item;
    };
    const Case cases[] = {
        {"engine report", R"({"success":true,"size_bytes":5,"input_path":"/a","output_path":"/b","request_path":"/c","stderr_path":"/d"})",
         {{"success", true}, {"size_bytes", 5}}},
        {"nested paths stay", R"({"outputs":{"output_path":"/kept"},"output_path":"/gone"})", {{"outputs", {{"output_path", "/kept"}}}}},
        {"a number", "42", 42},
        {"a list", R"([{"output_path":"/x"}])", Json::array({{{"output_path", "/x"}}})},
        {"empty", "", {{"message", "engine failed"}, {"status", "failed"}}},
        {"not JSON", "Traceback: /secret", {{"message", "engine failed"}, {"status", "failed"}}},
        {"two values", "1 2", {{"message", "engine failed"}, {"status", "failed"}}},
        {"not a text", 5, {{"message", "engine failed"}, {"status", "failed"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The status "failed" and message "engine failed" set here are exactly what the fallback
        // item in the cases above repeats.
        own_job(job_value("job-1", "failed", {{"stdout", c.stdout_text}, {"message", "engine failed"}}));
        // cursor and limit are allowed and ignored.
        Json reply = call_method("converter.report.get", {{"job_id", "job-1"}, {"cursor", "9"}, {"limit", 0}});
        // Whatever cursor and limit are sent, the result holds one item and next_cursor is null.
        // Even limit 0 does not empty the list.
        EXPECT_EQ(reply["result"], Json({{"items", Json::array({c.item})}, {"job_id", "job-1"}, {"next_cursor", nullptr}}));
    }
    // Without a message member the fallback says null.
    Json bare = job_value("job-1", "cancelled");
    // Erasing the member, rather than setting it to null, checks that an absent message still
    // yields a fallback with "message": null instead of an error.
    bare.erase("message");
    own_job(bare);
    EXPECT_EQ(call_method("converter.report.get", kJob)["result"]["items"][0], Json({{"message", nullptr}, {"status", "cancelled"}}));
}

TEST_F(ReportMethods, ReportBackendFailuresBecomeTheAgentsErrors) {
    own_job(job_value("job-1", "ready"));
    m_backend->fail("get", "no such table: jobs");
    Json failed = call_method("converter.report.get", kJob);
    EXPECT_EQ(error_data(failed), agent_error("engine_unavailable", "agent.report.get_failed", true));
    EXPECT_EQ(failed.dump().find("jobs"), std::string::npos);
    // The get failure is replaced by an empty message and the job is removed. The reply is then
    // job_not_found, which, unlike engine_unavailable, is not retryable.
    m_backend->fail("get", "");
    m_backend->remove_job("job-1");
    EXPECT_EQ(error_data(call_method("converter.report.get", kJob)), agent_error("job_not_found", "agent.job.not_found", false));
}

// Only the four *_path names are removed, and only from a top-level object. Nested objects,
// arrays, scalars, null and other names such as "output" pass through unchanged.
TEST(RedactReport, OnlyTopLevelPathMembersOfAnObjectGo) {
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"input_path", 1}, {"output_path", 2}, {"request_path", 3}, {"stderr_path", 4}, {"tile_count", 5}}, {{"tile_count", 5}}},
        {{{"inner", {{"input_path", 1}}}}, {{"inner", {{"input_path", 1}}}}},
        {{{"output", "/kept/because/not/listed"}}, {{"output", "/kept/because/not/listed"}}},
        {Json::array({{{"input_path", 1}}}), Json::array({{{"input_path", 1}}})},
        {"text", "text"},
        {nullptr, nullptr},
    };
    for (const auto &[report, expected] : cases)
        EXPECT_EQ(redact_report(report), expected) << report.dump();
}

// The reply carries the name (the output path's last component), whether it is a directory, and a
// size. The size is the file's byte count, or 0 for a directory.
TEST_F(ReportMethods, AnArtifactIsDescribedByNameKindAndSizeOnly) {
    std::string file = staged_file("city.glb", std::string(1234, 'g'));
    std::string directory = m_dir / "tiles";
    ASSERT_TRUE(create_directories(directory + "/sub").ok());
    std::string link = m_dir / "linked.glb";
    // The link case expects the name "linked.glb" but the size 1234 of its target. The name
    // therefore comes from the path as given, and the size comes from what the path resolves to.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    struct Case {
        const char *name;
        std::string output;
        Json artifact_id;  // null: absent
        Json expected_id;
        bool is_directory;
        int64_t size;
        const char *file_name;
    };
    const Case cases[] = {
        {"single file", file, nullptr, "root", false, 1234, "city.glb"},
        {"directory", directory, nullptr, "root", true, 0, "tiles"},
        {"any artifact id is copied", file, 7, 7, false, 1234, "city.glb"},
        {"text artifact id", directory, "artifact-x", "artifact-x", true, 0, "tiles"},
        {"a link is followed", link, nullptr, "root", false, 1234, "linked.glb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        own_job(job_value("job-1", "ready"));
        m_backend->put_artifact("job-1", artifact_info("job-1", "ready", c.output));
        Json params = kJob;
        // When no artifact_id is sent, the reply's id is "root"; any id that is sent, even the
        // number 7, is echoed unchanged.
        if (!c.artifact_id.is_null())
            params["artifact_id"] = c.artifact_id;
        Json reply = call_method("converter.artifact.get", params);
        EXPECT_EQ(reply["result"], Json({{"artifact_id", c.expected_id}, {"display_action", "open_in_redovovaziviz"},
                                         {"is_directory", c.is_directory}, {"job_id", "job-1"}, {"name", c.file_name},
                                         {"size_bytes", c.size}}));
        // No part of the staging directory's path may appear anywhere in the reply.
        EXPECT_EQ(reply.dump().find(m_dir.path()), std::string::npos);
    }
}

// Status is checked before the output: "interrupted" with an empty output still gets the retryable
// not_ready error. Only with "ready" or "succeeded" does a null, empty, deleted or unreachable
// output give the non-retryable missing error.
TEST_F(ReportMethods, AnArtifactThatIsNotReadyOrGoneIsRefused) {
    std::string file = staged_file("out.glb", "glb");
    const Json not_ready = agent_error("report_not_ready", "agent.artifact.not_ready", true);
    const Json missing = agent_error("report_not_ready", "agent.artifact.missing", false);
    struct Case {
        const char *name;
        Json status;
        Json output;
        Json expected;  // null: success
    };
    const Case cases[] = {
        {"ready", "ready", file, nullptr},
        {"succeeded", "succeeded", file, nullptr},
        {"failed", "failed", file, not_ready},
        {"cancelled", "cancelled", file, not_ready},
        {"interrupted", "interrupted", "", not_ready},
        {"running", "running", "", not_ready},
        {"no status", nullptr, file, not_ready},
        {"no output path", "ready", nullptr, missing},
        {"empty output path", "ready", "", missing},
        {"deleted output", "ready", m_dir / "deleted.glb", missing},
        {"unreachable output", "ready", file + "/inside", missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        own_job(job_value("job-1", "ready"));
        // Metadata is stored first with a null output, then again with the case's status and
        // output; the expectations follow the second store.
        m_backend->put_artifact("job-1", artifact_info("job-1", "x", nullptr));
        Json info = artifact_info("job-1", "x", c.output);
        info["status"] = c.status;
        m_backend->put_artifact("job-1", info);
        Json reply = call_method("converter.artifact.get", kJob);
        if (c.expected.is_null())
            EXPECT_TRUE(reply.contains("result")) << reply.dump();
        else
            EXPECT_EQ(error_data(reply), c.expected);
    }
}

TEST_F(ReportMethods, ArtifactBackendFailuresBecomeTheAgentsErrors) {
    own_job(job_value("job-1", "ready"));
    // With no artifact metadata stored for the job, the reply is job_not_found even though the job
    // itself is owned.
    EXPECT_EQ(error_data(call_method("converter.artifact.get", kJob)), agent_error("job_not_found", "agent.job.not_found", false));
    m_backend->fail("artifact_info", "read artifact metadata: disk I/O error");
    Json failed = call_method("converter.artifact.get", kJob);
    EXPECT_EQ(error_data(failed), agent_error("engine_unavailable", "agent.artifact.get_failed", true));
    // The backend's raw message, including "disk", must not appear in the reply.
    EXPECT_EQ(failed.dump().find("disk"), std::string::npos);
}
