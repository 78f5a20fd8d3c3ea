// The test host as the page sees it: the same setup step and router over loopback HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// A small textured-free triangle the stand-in engine can convert.
constexpr const char *kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// Each parameter is an engine executable; SetUp places the host's folders under a temp dir with
// that engine, sets FAKE_ENGINE_OUTPUT to file and aims the auth broker at a loopback address.
class TestHost : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        use_private_places(m_env, m_dir.path(), GetParam());
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
        m_env.set("VAXO_AUTH_BROKER_URL", "http://127.0.0.1:9");
    }
    // The host counts as started only once it prints its ready line; its stderr goes to a file in
    // the temp dir.
    bool start() {
        if (!m_host.start(TEST_HOST_PATH, m_dir / "host.stderr"))
            return false;
        return m_host.ready_line().has_value();
    }
    // Expects 200 and parses the body; an unparsable body gives a null Json, so the caller's
    // assertion fails rather than crashing.
    Json ok_value(const HttpReply &reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto parsed = try_parse_json(reply.body);
        return parsed ? *parsed : Json();
    }

    TempDir m_dir;
    ScopedEnv m_env;
    HostProcess m_host;
};

// The fake engine always runs; the second engine joins only when its executable exists, and the
// name generator labels the two by index.
std::vector<std::string> engines() {
    std::vector<std::string> list{FAKE_ENGINE_PATH};
    if (is_regular_file(STAND_IN_ENGINE_PATH))
        list.push_back(STAND_IN_ENGINE_PATH);
    return list;
}

}  // namespace

TEST_P(TestHost, ConversionPreviewPickAndExportGiveTheStagedBytes) {
    ASSERT_TRUE(start());
    std::string input = m_dir / "triangle.obj";
    ASSERT_TRUE(write_file(input, kTriangleObj).ok());

    Json job = ok_value(m_host.invoke("submit_conversion", dump_compact(Json{{"request", {{"input", input}, {"to", "glb"}}}})));
    std::string id = job["job_id"];
    EXPECT_EQ(job["status"], "queued");
    Json now;
    // Polls up to 600 times with 50 ms pauses, about 30 seconds, until the job leaves queued and
    // running.
    for (int i = 0; i < 600; ++i) {
        now = ok_value(m_host.invoke("get_job", dump_compact(Json{{"jobId", id}})));
        if (now["status"] != "queued" && now["status"] != "running")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(now["status"], "ready") << now.dump();

    // The preview serves the staged artifact of attempt 1 as binary glTF with an open CORS header,
    // and its bytes must equal that file.
    HttpReply preview = m_host.request("GET", "/__preview/" + id + "/root", "", false);
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.headers["content-type"], "model/gltf-binary");
    EXPECT_EQ(preview.headers["access-control-allow-origin"], "*");
    std::string staged = read_file(m_dir / ("data/com.vaxo.converter/jobs/" + id + "/attempt-1/artifact.glb")).value();
    EXPECT_EQ(preview.body, staged);

    std::string destination = m_dir / "exports/triangle.glb";
    // Queues the path that pick_output_path answers next.
    ASSERT_EQ(m_host.request("POST", "/__picker", dump_compact(Json::array({destination}))).status, 200);
    Json picked = ok_value(m_host.invoke("pick_output_path", R"({"to":"glb","suggestedName":"triangle","batch":false})"));
    EXPECT_EQ(picked, destination);

    Json exported = ok_value(m_host.invoke(
        "export_artifact", dump_compact(Json{{"request", {{"job_id", id}, {"destination", picked}}}})));
    EXPECT_EQ(exported["success"], true);
    EXPECT_EQ(exported["destination"], destination);
    EXPECT_EQ(read_file(destination).value(), staged);

    // A second export to the same place is refused with the export's own text.
    HttpReply conflict = m_host.invoke("export_artifact",
                                       dump_compact(Json{{"request", {{"job_id", id}, {"destination", destination}}}}));
    EXPECT_EQ(conflict.status, 400);
    // The error body is a JSON string holding the code and the full destination.
    EXPECT_EQ(Json::parse(conflict.body), "OUTPUT_CONFLICT: 输出已存在: " + destination);
}

INSTANTIATE_TEST_SUITE_P(Engines, TestHost, ::testing::ValuesIn(engines()),
                         [](const auto &info) { return info.index == 0 ? std::string("FakeEngine") : std::string("StandInEngine"); });

class TestHostInterface : public TestHost {};

TEST_P(TestHostInterface, AnswersRejectsAndServesThePage) {
    ASSERT_TRUE(start());
    HttpReply unknown = m_host.invoke("get_jobs", "{}");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(Json::parse(unknown.body), "unknown command `get_jobs`");
    // Reaching the invoke route through request with false as its last argument gets 403; through
    // invoke the same command answers an empty array even for an empty body, while truncated JSON
    // is a 400.
    EXPECT_EQ(m_host.request("POST", "/__invoke/list_jobs", "{}", false).status, 403);
    EXPECT_EQ(ok_value(m_host.invoke("list_jobs", "")), Json::array());
    EXPECT_EQ(m_host.invoke("list_jobs", "{\"limit\":").status, 400);

    // A queued null cancels the next dialog; an empty queue cancels too.
    ASSERT_EQ(m_host.request("POST", "/__picker", "[null]").status, 200);
    EXPECT_EQ(ok_value(m_host.invoke("pick_input_path", R"({"directory":true,"extensions":[]})")), nullptr);
    EXPECT_EQ(ok_value(m_host.invoke("pick_input_path", R"({"directory":true,"extensions":[]})")), nullptr);
    // A queued entry that is neither a path string nor null is rejected with 400.
    EXPECT_EQ(m_host.request("POST", "/__picker", "[3]").status, 400);

    HttpReply page = m_host.request("GET", "/", "", false);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    // The page carries the same policy as the built configuration, matched by its 385-character
    // length.
    EXPECT_EQ(page.headers["content-security-policy"].size(), 385u);
    EXPECT_EQ(m_host.request("GET", "/vendor/litegraph.min.js", "", false).status, 200);
    EXPECT_EQ(m_host.request("GET", "/nothing-here.js", "", false).status, 404);
    HttpReply missing = m_host.request("GET", "/__preview/", "", false);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "missing job id");
}

TEST_P(TestHostInterface, ADatabaseThatCannotBeOpenedEndsStartUpBeforeAnythingIsServed) {
    // A directory where the database file belongs makes opening it fail.
    ASSERT_TRUE(create_directories(m_dir / "data/com.vaxo.converter/jobs.sqlite3").ok());
    ASSERT_TRUE(m_host.start(TEST_HOST_PATH, m_dir / "host.stderr"));
    // No ready line may appear; the host must then end on its own with a nonzero exit code.
    EXPECT_FALSE(m_host.ready_line(20000).has_value());
    ExitStatus status = m_host.wait();
    EXPECT_TRUE(status.exited);
    EXPECT_NE(status.code, 0);
    std::string err = read_file(m_dir / "host.stderr").value();
    EXPECT_NE(err.find("REDOVovaziviz start-up failed: "), std::string::npos) << err;
    // The failure is reported on stderr, and nothing there mentions the agent API.
    EXPECT_EQ(err.find("agent API"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(FakeEngine, TestHostInterface, ::testing::Values(std::string(FAKE_ENGINE_PATH)));
