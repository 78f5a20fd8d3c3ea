#pragma once
// Start-up runs the engine once for its manifest and waits for it. The run needs nothing of the
// window or the database, so the shell starts it first thing and the setup step collects it:
// the window and the engine come up side by side instead of one after the other.
#include <future>
#include <string>

#include "jobs/blocking_runs.h"

namespace vaxo {

class ManifestPrefetch {
public:
    explicit ManifestPrefetch(std::string engine_path);
    // The prefetched answer when `engine_path` is the prefetched engine, else a fresh run.
    EngineManifest take(const std::string &engine_path);

private:
    std::string m_engine_path;
    std::shared_future<EngineManifest> m_result;
};

}  // namespace vaxo
