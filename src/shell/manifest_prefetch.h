#pragma once
// Start-up runs the engine once for its manifest and waits for it. The run needs nothing of the
// window or the database, so the shell starts it first thing and the setup step collects it:
// the window and the engine come up side by side instead of one after the other.
//
// The page asks for the manifest as well as soon as it has loaded (for its format catalogue and
// for the engine badge); those calls share that run's answer rather than start the engine again.
// The answer stands from the first such call on, not from the run's end: on a busy machine the
// page may load many seconds after the engine answered.
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jobs/blocking_runs.h"

namespace vaxo {

class ManifestPrefetch {
public:
    using Runner = std::function<EngineManifest(const std::string &engine_path)>;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    // How long after the first call its answer still stands for further calls.
    static constexpr int64_t kFreshForMs = 10'000;

    explicit ManifestPrefetch(std::string engine_path);
    // For tests: the run and the clock given.
    ManifestPrefetch(std::string engine_path, Runner run, Clock clock);
    ~ManifestPrefetch();
    ManifestPrefetch(const ManifestPrefetch &) = delete;
    ManifestPrefetch &operator=(const ManifestPrefetch &) = delete;

    // The prefetched answer when `engine_path` is the prefetched engine, else a fresh run.
    EngineManifest take(const std::string &engine_path);
    // The prefetched answer when `engine_path` is the prefetched engine and this is the first call
    // or the first call came at most kFreshForMs ago (waiting for the run while it runs); else
    // nothing.
    std::optional<EngineManifest> fresh(const std::string &engine_path);

private:
    struct Answer {
        EngineManifest manifest;
    };

    std::string m_engine_path;
    Runner m_run;
    Clock m_clock;
    std::shared_future<Answer> m_result;
    std::mutex m_mutex;
    std::optional<int64_t> m_first_call_ms;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace vaxo
