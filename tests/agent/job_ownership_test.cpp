// Which session a job belongs to, and what of a job record the agent may see.
#include <gtest/gtest.h>

#include "agent_api/methods/job_ownership.h"
#include "agent_fixture.h"

using namespace vaxo;

namespace {

using Ownership = AgentFixture;

// Builds a complete job record with paths in input, stdout and stderr. Each given member replaces
// or adds a key, which is how cases supply an output path.
Json snapshot_with(const Json &members) {
    Json job{{"job_id", "job-1"}, {"input", "/data/in/city.osgb"}, {"to", "3dtiles"}, {"format", nullptr},
             {"overwrite", false}, {"status", "ready"}, {"progress", 100}, {"message", "done"}, {"attempts", 1},
             {"stdout", "{\"output_path\":\"/secret/out\"}"}, {"stderr", "/secret/stderr.log"},
             {"created_at", 1}, {"started_at", 2}, {"finished_at", 3}};
    for (auto &[key, value] : members.items())
        job[key] = value;
    return job;
}

}  // namespace

// Ownership is a (session, job) pair. The same session with another id, another session with the
// same id, and an empty id all answer false rather than an error.
TEST_F(Ownership, AJobIsVisibleOnlyToTheSessionThatRememberedIt) {
    ASSERT_TRUE(remember_job(*m_runtime, "ses-a", "job-1").ok());
    // Remembering twice changes nothing.
    ASSERT_TRUE(remember_job(*m_runtime, "ses-a", "job-1").ok());
    EXPECT_TRUE(owns_job(*m_runtime, "ses-a", "job-1").value());
    EXPECT_FALSE(owns_job(*m_runtime, "ses-b", "job-1").value());
    EXPECT_FALSE(owns_job(*m_runtime, "ses-a", "job-2").value());
    EXPECT_FALSE(owns_job(*m_runtime, "ses-a", "").value());
}

// With the state database's lock poisoned, both remember_job and owns_job return the same
// retryable error value instead of a yes or no.
TEST_F(Ownership, APoisonedDatabaseLockAnswersARetryableStateError) {
    m_jobs->store()->poison();
    const AgentMethodError expected = AgentMethodError::make("engine_unavailable", "agent.state.database", true);
    EXPECT_EQ(remember_job(*m_runtime, "ses-a", "job-1").error(), expected);
    EXPECT_EQ(owns_job(*m_runtime, "ses-a", "job-1").error(), expected);
}

// input and output are dropped and replaced by their last path component. A trailing separator or
// a trailing "." yields the parent's name, and invalid UTF-8 is replaced. No name key is added
// when the path is empty, the root, ends in "..", or is not a string.
TEST(Redaction, AJobRecordLosesItsOutputsAndPathsButKeepsTheirNames) {
    struct Case {
        const char *name;
        Json members;           // changed in the snapshot
        Json input_name;        // null: no key
        Json output_name;       // null: no key
    };
    const Case cases[] = {
        {"file input", Json::object(), "city.osgb", nullptr},
        {"directory input with a trailing separator", {{"input", "/data/in/"}}, "in", nullptr},
        {"empty input", {{"input", ""}}, nullptr, nullptr},
        {"root input", {{"input", "/"}}, nullptr, nullptr},
        {"input ending in ..", {{"input", "/data/.."}}, nullptr, nullptr},
        {"input ending in .", {{"input", "/data/in/."}}, "in", nullptr},
        {"input not a string", {{"input", 42}}, nullptr, nullptr},
        {"invalid UTF-8 replaced", {{"input", std::string("/d/a\xff.obj")}}, "a\xef\xbf\xbd.obj", nullptr},
        {"an output path gives its name", {{"output", "/jobs/job-1/attempt-1/tiles"}}, "city.osgb", "tiles"},
        {"an empty output gives none", {{"output", ""}}, "city.osgb", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json redacted = redact_job(snapshot_with(c.members));
        for (const char *gone : {"stdout", "stderr", "input", "output"})
            EXPECT_FALSE(redacted.contains(gone)) << gone;
        EXPECT_EQ(redacted.value("input_name", Json()), c.input_name);
        // Absence is checked apart from the value, because value() returns null both for a missing
        // key and for a null member.
        EXPECT_EQ(redacted.contains("input_name"), !c.input_name.is_null());
        EXPECT_EQ(redacted.value("output_name", Json()), c.output_name);
        EXPECT_EQ(redacted.contains("output_name"), !c.output_name.is_null());
        // Everything else passes unchanged.
        for (const char *kept : {"job_id", "to", "format", "overwrite", "status", "progress", "message", "attempts",
                                 "created_at", "started_at", "finished_at"})
            EXPECT_EQ(redacted.at(kept), snapshot_with(c.members).at(kept)) << kept;
    }
}

// Keys are removed only at the top level of an object, so a nested record keeps its stdout and
// input. Non-object values come back unchanged.
TEST(Redaction, OnlyTheTopLevelOfAnObjectIsTouched) {
    Json nested{{"job", {{"stdout", "x"}, {"input", "/a/b"}}}, {"stdout", "y"}};
    EXPECT_EQ(redact_job(nested), Json({{"job", {{"stdout", "x"}, {"input", "/a/b"}}}}));
    for (const Json &other : {Json::array({1, 2}), Json("/data/in/city.osgb"), Json(nullptr), Json(7)})
        EXPECT_EQ(redact_job(other), other);
}

// file_name_of applies the same rule to a single optional path: nothing, an empty path, the root
// or a trailing ".." give null.
TEST(Redaction, FileNameOfFollowsTheSameRule) {
    EXPECT_EQ(file_name_of(std::nullopt), Json());
    EXPECT_EQ(file_name_of(std::string("")), Json());
    EXPECT_EQ(file_name_of(std::string("/")), Json());
    EXPECT_EQ(file_name_of(std::string("a/..")), Json());
    EXPECT_EQ(file_name_of(std::string("/data/in/")), Json("in"));
    EXPECT_EQ(file_name_of(std::string("model.glb")), Json("model.glb"));
}
