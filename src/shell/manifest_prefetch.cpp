/*
 * Runs the engine's manifest query once on a background thread at construction and shares its
 * answer through a shared future. take and fresh both block on that future until the run ends, and
 * fresh also measures a freshness window from its first call. The destructor joins the thread.
 */
#include "shell/manifest_prefetch.h"

#include <memory>
#include <system_error>

#include "core/thread_names.h"
#include "core/time.h"

namespace vaxo {

ManifestPrefetch::ManifestPrefetch(std::string engine_path)
    : ManifestPrefetch(std::move(engine_path), [](const std::string &path) { return engine_manifest_blocking(path); },
                       [] { return monotonic_ms(); }) {}

// The task captures this, so the thread must finish before the members go, which the destructor's
// join ensures.
ManifestPrefetch::ManifestPrefetch(std::string engine_path, Runner run, Clock clock)
    : m_engine_path(std::move(engine_path)), m_run(std::move(run)), m_clock(std::move(clock)) {
    auto task = std::make_shared<std::packaged_task<Answer()>>([this] {
        return Answer{m_run(m_engine_path)};
    });
    m_result = task->get_future().share();
    try {
        m_thread = std::thread([task] {
            name_this_thread("vaxo-manifest");
            (*task)();
        });
    } catch (const std::system_error &) {
        // Without a thread the run happens here; start-up only waits for it sooner.
        (*task)();
    }
}

ManifestPrefetch::~ManifestPrefetch() {
    if (m_thread.joinable())
        m_thread.join();
}

EngineManifest ManifestPrefetch::take(const std::string &engine_path) {
    if (engine_path != m_engine_path)
        return m_run(engine_path);
    return m_result.get().manifest;
}

// The clock is read after the wait. With kFreshForMs at 10000, a first call at 5000 ms serves
// calls up to 15000 ms, and a call at 15001 gets nothing.
std::optional<EngineManifest> ManifestPrefetch::fresh(const std::string &engine_path) {
    if (engine_path != m_engine_path)
        return std::nullopt;
    const Answer &answer = m_result.get();
    int64_t now = m_clock();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_first_call_ms)
            m_first_call_ms = now;
        if (now - *m_first_call_ms > kFreshForMs)
            return std::nullopt;
    }
    return answer.manifest;
}

}  // namespace vaxo
