#pragma once
// Start-up runs the engine once for its manifest and waits for it. The run needs nothing of the
// window or the database, so the shell starts it first thing and the setup step collects it:
// the window and the engine come up side by side instead of one after the other.
//
// The page asks for the manifest as well as soon as it has loaded (for its format catalogue and
// for the engine badge); calls that come while that run is fresh share its answer rather than
// start the engine again a moment later.
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "jobs/blocking_runs.h"

namespace vaxo {

class ManifestPrefetch {
public:
    using Runner = std::function<EngineManifest(const std::string &engine_path)>;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    // How long after the run ended its answer still stands for a call.
    static constexpr int64_t kFreshForMs = 10'000;

    explicit ManifestPrefetch(std::string engine_path);
    // For tests: the run and the clock given.
    ManifestPrefetch(std::string engine_path, Runner run, Clock clock);
    ~ManifestPrefetch();
    ManifestPrefetch(const ManifestPrefetch &) = delete;
    ManifestPrefetch &operator=(const ManifestPrefetch &) = delete;

    // The prefetched answer when `engine_path` is the prefetched engine, else a fresh run.
    EngineManifest take(const std::string &engine_path);
    // The prefetched answer when `engine_path` is the prefetched engine and the run has not
    // ended more than kFreshForMs ago (waiting for it while it runs); else nothing.
    std::optional<EngineManifest> fresh(const std::string &engine_path);

private:
    struct Answer {
        EngineManifest manifest;
        int64_t ended_ms = 0;
    };

    std::string m_engine_path;
    Runner m_run;
    Clock m_clock;
    std::shared_future<Answer> m_result;
    std::thread m_thread;
};

}  // namespace vaxo
