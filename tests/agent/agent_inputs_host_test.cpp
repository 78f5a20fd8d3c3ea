// The agent's conversions of real inputs through the test host's socket and the stand-in engine:
// a FileGDB (made with GDAL here) granted as its own folder, as the page grants each input the
// user picks, converts through plan, approval and submission as it does in the window; and the
// job's records in the window (its report, messages and error text) name the user's paths,
// never the descriptor the engine read the input by nor a folder of the host's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "shell/test_host_fixture.h"

using namespace vaxo;

namespace {

constexpr int kRoads = 3;

// Three named points as GeoJSON.
std::string roads_geojson() {
    Json features = Json::array();
    for (int i = 0; i < kRoads; ++i)
        features.push_back({{"type", "Feature"},
                            {"properties", {{"name", "road " + std::to_string(i)}}},
                            {"geometry", {{"type", "Point"}, {"coordinates", {116.0 + i, 39.0 + i}}}}});
    return dump_compact(Json{{"type", "FeatureCollection"}, {"features", features}});
}

class AgentInputs : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        m_env.set("VAXO_CLI_BIN", VAXO_CLI_PATH);
        for (const char *dir : {"data/held", "out", "broken.gdb"})
            ASSERT_TRUE(create_directories(m_dir / dir).ok());
        ASSERT_TRUE(write_file(m_dir / "data/held/roads.geojson", roads_geojson()).ok());
        // The FileGDB, written by GDAL's own tool.
        auto made = run_and_capture("ogr2ogr", {"-f", "OpenFileGDB", m_dir / "data/roads.gdb", m_dir / "data/held/roads.geojson"},
                                    60'000);
        ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_text : made.error());
        // A folder that only looks like one.
        ASSERT_TRUE(write_file(m_dir / "broken.gdb/a00000001.gdbtable", "not a table").ok());
        ASSERT_NO_FATAL_FAILURE(start_host());
        ASSERT_TRUE(m_agent.connect(agent_socket()));
        Json ticket = invoke_ok("agent_pairing_start");
        Json opened = call("session.open", session_open_params(ticket["challenge_id"], ticket["code"]));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        m_session = opened["result"]["session_id"];
        m_output_scope = call("converter.scope.open", {{"path", m_dir / "out"}, {"consent", true}})["result"]["scope_id"];
    }

    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        if (!m_session.empty())
            params["session_id"] = m_session;
        return m_agent.request(request_text(++m_id, method, params));
    }

    struct Run {
        std::string job_id;
        std::string status;
        Json refusal;  // the first refusal on the way, when there was one
    };
    // Grants `granted` in the window (as the page does for each input picked), plans `input` in it
    // from `source` to GeoJSON, approves it in the window, submits it and waits for its end.
    Run convert(const std::string &granted, const std::string &input, const std::string &source) {
        Run run;
        HttpReply grant = m_host.invoke("agent_scope_open", dump_compact(Json{{"path", granted}}));
        if (grant.status != 200) {
            run.refusal = grant.body;
            return run;
        }
        Json plan = call("converter.plan.create",
                         {{"src_format", source},
                          {"dst_format", "geojson"},
                          {"input_scope_id", Json::parse(grant.body)["scope_id"]},
                          {"output_scope_id", m_output_scope},
                          {"input", input},
                          {"output", "result-" + std::to_string(++m_outputs) + ".geojson"},
                          {"params", Json::object()}});
        if (!plan.contains("result")) {
            run.refusal = plan;
            return run;
        }
        HttpReply decided = m_host.invoke("agent_decide_plan",
                                          dump_compact(Json{{"planId", plan["result"]["plan_id"]}, {"decision", "approved"}}));
        if (decided.status != 200) {
            run.refusal = decided.body;
            return run;
        }
        Json submitted = call("converter.job.submit", {{"plan_id", plan["result"]["plan_id"]},
                                                       {"approval_id", plan["result"]["approval_id"]},
                                                       {"idempotency_key", "k-" + std::to_string(m_outputs)}});
        if (!submitted.contains("result")) {
            run.refusal = submitted;
            return run;
        }
        run.job_id = submitted["result"]["job_id"];
        run.status = "never ended";
        for (int i = 0; i < 1500; ++i) {
            std::string status = call("converter.job.get", {{"job_id", run.job_id}})["result"].value("status", "");
            if (status != "queued" && status != "running") {
                run.status = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return run;
    }

    // The features of a ready job's GeoJSON result, as staged.
    size_t staged_features(const std::string &job_id) {
        auto text = read_file(m_dir / ("data/com.vaxo.converter/jobs/" + job_id + "/attempt-1/artifact.geojson"));
        auto parsed = text.ok() ? try_parse_json(*text) : std::nullopt;
        return parsed && parsed->contains("features") ? (*parsed)["features"].size() : 0;
    }
    Json window_job(const std::string &job_id) { return invoke_ok("get_job", {{"jobId", job_id}}); }

    AgentClient m_agent;
    std::string m_session, m_output_scope;
    int m_id = 0, m_outputs = 0;
};

}  // namespace

TEST_F(AgentInputs, AFileGdbGrantedAsItsOwnFolderConvertsWithItsFeaturesAsInTheWindow) {
    const std::string gdb = canonical_path(m_dir / "data/roads.gdb").value();
    const std::string broken = canonical_path(m_dir / "broken.gdb").value();

    // The window's own road, for the features it gives.
    Json window = invoke_ok("submit_conversion", {{"request", {{"input", gdb}, {"to", "geojson"}, {"format", "filegdb"}}}});
    std::string window_status;
    for (int i = 0; i < 1500 && (window_status.empty() || window_status == "queued" || window_status == "running"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        window_status = window_job(window["job_id"])["status"];
    }
    ASSERT_EQ(window_status, "ready");
    ASSERT_EQ(staged_features(window["job_id"]), size_t(kRoads));

    struct Case {
        const char *label;
        std::string granted, input;
    };
    const Case cases[] = {
        {"the folder named by its path", gdb, gdb},
        {"the folder named as the scope's own \".\"", gdb, "."},
        {"the folder named with a trailing separator", gdb, gdb + "/"},
        {"the folder inside a granted parent", parent_dir(gdb), "roads.gdb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Run run = convert(c.granted, c.input, "filegdb");
        ASSERT_FALSE(run.job_id.empty()) << run.refusal.dump();
        Json job = window_job(run.job_id);
        ASSERT_EQ(run.status, "ready") << job.dump();
        EXPECT_EQ(staged_features(run.job_id), size_t(kRoads));
        Json report = call("converter.report.get", {{"job_id", run.job_id}})["result"]["items"][0];
        EXPECT_EQ(report["counts"]["features"], kRoads) << report.dump();
    }

    // One the engine cannot read fails with a message that names it, never a descriptor.
    Run failed = convert(broken, broken, "filegdb");
    ASSERT_FALSE(failed.job_id.empty()) << failed.refusal.dump();
    EXPECT_EQ(failed.status, "failed");
    Json job = window_job(failed.job_id);
    const std::string error = Json::parse(job["stdout"].get<std::string>()).value("error", "");
    EXPECT_EQ(error.rfind("cannot read filegdb input broken.gdb", 0), 0u) << job.dump();
    EXPECT_NE(job["stderr"].get<std::string>().find("input broken.gdb"), std::string::npos) << job.dump();
    EXPECT_EQ(job.dump().find("input 3"), std::string::npos) << job.dump();
}

TEST_F(AgentInputs, AnAgentJobsRecordsInTheWindowNameTheUsersPaths) {
    const std::string gdb = canonical_path(m_dir / "data/roads.gdb").value();
    const std::string held = canonical_path(m_dir / "data/held").value();
    const std::string broken = canonical_path(m_dir / "broken.gdb").value();
    struct Case {
        const char *label;
        std::string granted, input, source, status, input_path;
    };
    const Case cases[] = {
        {"a FileGDB granted as its own folder", gdb, gdb, "filegdb", "ready", gdb},
        {"a file inside a granted folder", held, "roads.geojson", "geojson", "ready", held + "/roads.geojson"},
        {"a FileGDB that fails", broken, broken, "filegdb", "failed", broken},
    };
    std::vector<std::string> jobs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Run run = convert(c.granted, c.input, c.source);
        ASSERT_FALSE(run.job_id.empty()) << run.refusal.dump();
        EXPECT_EQ(run.status, c.status);
        jobs.push_back(run.job_id);
        Json job = window_job(run.job_id);
        EXPECT_EQ(job["input"], c.input_path);
        auto report = try_parse_json(job["stdout"].get<std::string>());
        ASSERT_TRUE(report && report->is_object()) << job.dump();
        EXPECT_EQ((*report)["input_path"], c.input_path);
        // Nothing in the record names the descriptor or the host's folder the engine read by.
        const std::string text = dump_compact(job);
        EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
        EXPECT_EQ(text.find(".held-input"), std::string::npos) << text;
    }
    // The list holds the same records.
    Json list = invoke_ok("list_jobs");
    ASSERT_TRUE(list.is_array());
    size_t listed = 0;
    for (const Json &job : list) {
        if (std::find(jobs.begin(), jobs.end(), job["job_id"]) == jobs.end())
            continue;
        ++listed;
        EXPECT_EQ(dump_compact(job).find("/proc/self/fd"), std::string::npos) << job.dump();
        EXPECT_EQ(dump_compact(job), dump_compact(window_job(job["job_id"])));
    }
    EXPECT_EQ(listed, jobs.size());
}
