// The engine manifest run at start-up: collected by the setup step, and shared by the page's
// first calls, however long the start-up took, and the calls close after them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/manifest_prefetch.h"

using namespace vaxo;

namespace {

constexpr const char *kEngine = "/opt/engine/vaxo-cli";

// Counts its runs and answers with the path it ran, after `gate` opens when one is given.
struct FakeEngine {
    std::atomic<int> runs{0};
    std::atomic<int64_t> clock_ms{1000};
    std::shared_future<void> gate;

    ManifestPrefetch::Runner runner() {
        return [this](const std::string &path) {
            if (gate.valid() && gate.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return EngineManifest{false, "gate never opened"};
            ++runs;
            return EngineManifest{true, "{\"engine\":\"" + path + "\"}"};
        };
    }
    ManifestPrefetch::Clock clock() {
        return [this] { return clock_ms.load(); };
    }
};

}  // namespace

TEST(StartupManifest, FreshAnswerIsSharedUntilItGrowsOld) {
    // The page's first call may come long after the run (a slow start-up on a busy machine); the
    // answer stands from that call on.
    struct Case {
        const char *name;
        const char *path;
        int64_t first_call_ms;   // after the run ended
        int64_t second_call_ms;  // after the first call
        bool first_shared;
        bool second_shared;
    };
    constexpr int64_t kLimit = ManifestPrefetch::kFreshForMs;
    const Case cases[] = {
        {"same engine at once", kEngine, 0, 0, true, true},
        {"second call at the limit", kEngine, 0, kLimit, true, true},
        {"second call past the limit", kEngine, 0, kLimit + 1, true, false},
        {"first call after a slow start-up", kEngine, 3 * kLimit, 0, true, true},
        {"slow start-up, second call past the limit", kEngine, 3 * kLimit, kLimit + 1, true, false},
        {"another engine", "/opt/other/vaxo-cli", 0, 0, false, false},
    };
    for (const Case &c : cases) {
        FakeEngine engine;
        ManifestPrefetch prefetch(kEngine, engine.runner(), engine.clock());
        EngineManifest taken = prefetch.take(kEngine);  // the setup step's collection
        EXPECT_TRUE(taken.available) << c.name;
        const std::pair<int64_t, bool> calls[] = {{c.first_call_ms, c.first_shared},
                                                  {c.second_call_ms, c.second_shared}};
        for (const auto &[later_ms, shared] : calls) {
            engine.clock_ms += later_ms;
            auto answer = prefetch.fresh(c.path);
            ASSERT_EQ(answer.has_value(), shared) << c.name << " after " << later_ms << " ms";
            if (answer) {
                EXPECT_EQ(answer->output, taken.output) << c.name;
                EXPECT_EQ(answer->available, taken.available) << c.name;
            }
        }
        EXPECT_EQ(engine.runs.load(), 1) << c.name << ": the start-up run is the only run";
    }
}

TEST(StartupManifest, AnotherEngineIsRunAfresh) {
    FakeEngine engine;
    ManifestPrefetch prefetch(kEngine, engine.runner(), engine.clock());
    EXPECT_EQ(prefetch.take("/opt/other/vaxo-cli").output, "{\"engine\":\"/opt/other/vaxo-cli\"}");
    EXPECT_EQ(prefetch.take(kEngine).output, std::string("{\"engine\":\"") + kEngine + "\"}");
    EXPECT_EQ(engine.runs.load(), 2);
}

TEST(StartupManifest, CallWhileTheRunIsUnderwayWaitsForIt) {
    FakeEngine engine;
    std::promise<void> open;
    engine.gate = open.get_future().share();
    ManifestPrefetch prefetch(kEngine, engine.runner(), engine.clock());

    std::promise<std::optional<EngineManifest>> answered;
    auto answer = answered.get_future();
    std::thread caller([&] { answered.set_value(prefetch.fresh(kEngine)); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(engine.runs.load(), 0);
    open.set_value();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    caller.join();  // the gate is open: the run and the call end
    auto shared = answer.get();
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->available);
    EXPECT_EQ(engine.runs.load(), 1);
}
