/*
 * Runs conversions synchronously against a fake engine whose behaviour is set through
 * FAKE_ENGINE_* environment variables, and also checks the engine manifest query with its time
 * limit and the order of the engine-path lookup. The conversion tests write an input, open a
 * service from JobFixture, set the engine's stderr, exit code, result or output, and then check
 * the answer's success flag and texts. When the host refuses an engine's result, its own reason
 * appears in the error text after whatever the engine wrote there.
 */
#include <gtest/gtest.h>

#include "core/files.h"
#include "jobs/blocking_runs.h"
#include "jobs/engine_locator.h"
#include "test_support/job_fixture.h"

using namespace vaxo;

namespace {
class BlockingRuns : public JobFixture {};
}  // namespace

TEST_F(BlockingRuns, WaitsForTheJobToEnd) {
    ASSERT_TRUE(write_file(input_file(), "o 1\n").ok());
    auto service = open_service();
    ScopedEnv env{{"FAKE_ENGINE_STDERR", "warn\n"}};
    auto ready = run_conversion_blocking(*service, request());
    EXPECT_TRUE(ready.success);
    EXPECT_EQ(ready.stderr_text, "warn\n");
    // size_bytes is read from the fake engine's result written to stdout.
    EXPECT_EQ(Json::parse(ready.stdout_text)["size_bytes"], 2048);

    // A nonzero exit still creates a job, so the answer carries a real job id rather than "local".
    env.set("FAKE_ENGINE_EXIT", "4");
    auto failed = run_conversion_blocking(*service, request());
    EXPECT_FALSE(failed.success);
    EXPECT_NE(failed.job_id, "local");

    auto r = request();
    // Params that are not an object are refused before a job exists, which gives the job id
    // "local".
    r.params = Json::array();
    auto refused = run_conversion_blocking(*service, r);
    EXPECT_EQ(conversion_result_to_json(refused),
              R"({"job_id":"local","success":false,"stdout":"","stderr":"conversion params must be a JSON object"})");
}

// The host's own checks of the engine's result say why in the answer's error text, after
// whatever the engine wrote there.
TEST_F(BlockingRuns, AResultTheHostRefusesSaysWhyInTheErrorText) {
    ASSERT_TRUE(write_file(input_file(), "o 1\n").ok());
    auto service = open_service();
    struct Case {
        const char *result;
        const char *engine_stderr;
        std::string said;
    };
    // The cases are: no result written, a truncated result, and a result that reports failure.
    // Only the start of the text is compared, because the first message goes on with details.
    const Case cases[] = {
        {"<none>", "", "engine exited without writing its result ("},
        {R"({"success":tr)", "", "engine wrote an unreadable result"},
        {R"({"engine":"fake","success":false})", "warn\n", "warn\nengine reported that the conversion did not succeed"},
    };
    // Each case sets its own environment for its one run.
    for (const auto &c : cases) {
        ScopedEnv env{{"FAKE_ENGINE_RESULT", c.result}, {"FAKE_ENGINE_STDERR", c.engine_stderr}};
        auto answer = run_conversion_blocking(*service, request());
        EXPECT_FALSE(answer.success) << c.result;
        EXPECT_EQ(answer.stderr_text.rfind(c.said, 0), 0u) << c.result << ": " << answer.stderr_text;
    }
}

// An engine that says it succeeded but left no valid output: the answer's error text says what is
// missing or wrong, after whatever the engine wrote there.
TEST_F(BlockingRuns, AnOutputTheEngineClaimsButLeftInvalidIsNamedInTheErrorText) {
    ASSERT_TRUE(write_file(input_file(), "o 1\n").ok());
    auto service = open_service();
    struct Case {
        const char *to;
        const char *output;  // what the engine leaves
        const char *engine_stderr;
        std::string said;
    };
    const std::string reason = "engine reported success without a valid output: ";
    // Each case pairs a target format with what the fake engine leaves behind: nothing, or a plain
    // file.
    const Case cases[] = {
        {"glb", "none", "", reason + "no output file artifact.glb was written"},
        {"gltf", "file", "warn\n", "warn\n" + reason + "the glTF file artifact is not a JSON object"},
        {"shp", "none", "", reason + "the shapefile part artifact.shp was not written"},
        {"3dtiles", "none", "", reason + "no output folder artifact was written"},
        {"3dtiles", "file", "", reason + "the output artifact is not a folder"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.to) + " / " + c.output);
        ScopedEnv env{{"FAKE_ENGINE_OUTPUT", c.output}, {"FAKE_ENGINE_STDERR", c.engine_stderr}};
        auto answer = run_conversion_blocking(*service, request(c.to));
        EXPECT_FALSE(answer.success);
        EXPECT_EQ(answer.stderr_text, c.said);
    }
}

// An exit code of 3 makes the engine unavailable but keeps what it printed. A missing binary gives
// the system's error text.
TEST(EngineManifest, AnswersWhatTheEnginePrinted) {
    ScopedEnv env{{"FAKE_ENGINE_MANIFEST", R"({"formats":{}})"}};
    auto ok = engine_manifest_blocking(FAKE_ENGINE_PATH);
    EXPECT_EQ(engine_manifest_to_json(ok), R"({"available":true,"output":"{\"formats\":{}}"})");

    env.set("FAKE_ENGINE_MANIFEST_EXIT", "3");
    auto exit3 = engine_manifest_blocking(FAKE_ENGINE_PATH);
    EXPECT_FALSE(exit3.available);
    EXPECT_EQ(exit3.output, R"({"formats":{}})");

    auto missing = engine_manifest_blocking("/nonexistent/vaxo-cli");
    EXPECT_FALSE(missing.available);
    EXPECT_NE(missing.output.find("No such file"), std::string::npos);
}

// A 300 ms limit against a 20-second sleep shows that the run is ended at the limit instead of
// waited out.
TEST(EngineManifest, AnEngineThatHangsIsKilledAtTheTimeLimit) {
    ScopedEnv env{{"FAKE_ENGINE_MANIFEST_SLEEP_MS", "20000"}};
    auto slow = engine_manifest_blocking(FAKE_ENGINE_PATH, 300);
    EXPECT_FALSE(slow.available);
    EXPECT_NE(slow.output.find("timed out"), std::string::npos);
}

// With VAXO_CLI_BIN unset, the engine file under resources is used only if it exists; otherwise
// the bare name is used. A set variable wins even when it is empty.
TEST(EngineLocator, EnvironmentThenResourcesThenSearchPath) {
    TempDir resources;
    ASSERT_TRUE(create_directories(resources.path() + "/engine").ok());
    ScopedEnv env;
    unsetenv("VAXO_CLI_BIN");
    EXPECT_EQ(cli_path(std::nullopt), "vaxo-cli");
    EXPECT_EQ(cli_path(resources.path()), "vaxo-cli");
    ASSERT_TRUE(write_file(resources.path() + "/engine/vaxo-cli", "").ok());
    EXPECT_EQ(cli_path(resources.path()), resources.path() + "/engine/vaxo-cli");
    env.set("VAXO_CLI_BIN", "");
    EXPECT_EQ(cli_path(resources.path()), "");
}
