/*
 * Tests the JSON that the job backend from make_job_backend answers over a job service opened by
 * JobFixture: submissions in array and object form, events read page by page, and artifact
 * descriptions. Each test writes a one-line input file before the service opens, and jobs run
 * through the fake engine, whose exit code the environment sets.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "shell/job_backend_impl.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {
class JobBackendTest : public JobFixture {
protected:
    void SetUp() override {
        // Written first because every test submits input_file().
        ASSERT_TRUE(write_file(input_file(), "o 1\n").ok());
        m_service = open_service();
        m_backend = make_job_backend(m_service);
    }
    std::shared_ptr<JobService> m_service;
    std::shared_ptr<JobBackend> m_backend;
};
}  // namespace

TEST_F(JobBackendTest, SubmitAcceptsBothFormsAndNamesReaderErrors) {
    // The array form is positional: four values, an empty string and a null among them, are
    // accepted, and the answer has 14 keys and no output key.
    auto from_array = m_backend->submit(Json::array({input_file(), "", "glb", nullptr}));
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ((*from_array)["status"], "queued");
    EXPECT_EQ(from_array->size(), 14u);
    EXPECT_FALSE(from_array->contains("output"));

    auto number = m_backend->submit(Json(5));
    ASSERT_FALSE(number.ok());
    // A non-object is refused with the reader's own text after the invalid conversion request
    // prefix.
    EXPECT_EQ(number.error(), "invalid conversion request: invalid type: integer `5`, expected struct ConversionRequest");
    auto params = m_backend->submit(Json{{"input", "a"}, {"to", "glb"}, {"params", nullptr}});
    ASSERT_FALSE(params.ok());
    EXPECT_EQ(params.error(), "conversion params must be a JSON object");
}

TEST_F(JobBackendTest, EventsPageWithoutGapsOrRepeats) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i)
        ids.push_back((*m_backend->submit(Json{{"input", input_file()}, {"to", "glb"}}))["job_id"]);
    for (auto &id : ids)
        wait_until_ended(*m_service, id);

    std::vector<int64_t> seen;
    // Starting below every sequence number, each page resumes after the last sequence seen, so a
    // gap or a repeat between pages breaks the one-more-than-before check below.
    int64_t after = -5;
    while (true) {
        // An empty topic list means any topic; each page holds at most 2 events.
        auto page = m_backend->events_since(after, {}, 2);
        ASSERT_TRUE(page.ok()) << page.error();
        if (page->empty())
            break;
        EXPECT_LE(page->size(), 2u);
        for (auto &event : *page) {
            seen.push_back(event["sequence"]);
            EXPECT_EQ(event["topic"], "converter.job.event");
            EXPECT_EQ(event["job_id"], event["job"]["job_id"]);
        }
        after = page->back()["sequence"];
    }
    ASSERT_EQ(seen.size(), 9u);  // queued, running, ready for each job
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], seen[i - 1] + 1);

    // A limit of 0 still gives one event; a topic list without the job topic gives none, and one
    // that contains it gives all nine.
    EXPECT_EQ(m_backend->events_since(0, {}, 0)->size(), 1u);
    EXPECT_EQ(m_backend->events_since(0, {"other"}, 100)->size(), 0u);
    EXPECT_EQ(m_backend->events_since(0, {"other", "converter.job.event"}, 1000)->size(), 9u);

    auto db = inspect();
    // Corrupting the fifth event's stored JSON makes the whole read fail with a decode job event:
    // prefix instead of skipping the event.
    ASSERT_TRUE(db.exec("UPDATE job_events SET payload_json='{broken' WHERE event_sequence=" + std::to_string(seen[4])).ok());
    auto broken = m_backend->events_since(0, {}, 200);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("decode job event: ", 0), 0u);
}

TEST_F(JobBackendTest, ArtifactInfoDescribesTheNewestReadyArtifact) {
    // An unknown job is an empty optional, not an error.
    EXPECT_FALSE(m_backend->artifact_info("job-none").value());
    ScopedEnv env{{"FAKE_ENGINE_EXIT", "1"}};
    auto failed = (*m_backend->submit(Json{{"input", input_file()}, {"to", "glb"}}))["job_id"].get<std::string>();
    wait_until_ended(*m_service, failed);
    auto bare = m_backend->artifact_info(failed).value();
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["status"], "failed");
    EXPECT_TRUE((*bare)["artifact_id"].is_null());
    EXPECT_TRUE((*bare)["previewable"].is_null());
    // A failed job still gets a description of 11 keys, its artifact fields null.
    EXPECT_EQ(bare->size(), 11u);

    // The retry runs with the engine exiting 0, so the same job id ends with a ready artifact; the
    // sha256 is checked only for its length of 64 characters.
    env.set("FAKE_ENGINE_EXIT", "0");
    m_service->retry(failed).value();
    wait_until_ended(*m_service, failed);
    auto info = m_backend->artifact_info(failed).value();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["artifact_id"], "artifact-" + failed);
    EXPECT_EQ((*info)["kind"], "glb");
    EXPECT_EQ((*info)["size_bytes"], 2048);
    EXPECT_EQ((*info)["previewable"], true);
    EXPECT_EQ((*info)["artifact_state"], "ready");
    EXPECT_EQ((*info)["sha256"].get<std::string>().size(), 64u);
}
