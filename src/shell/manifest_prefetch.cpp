#include "shell/manifest_prefetch.h"

#include <pthread.h>

namespace vaxo {

ManifestPrefetch::ManifestPrefetch(std::string engine_path) : m_engine_path(std::move(engine_path)) {
    std::packaged_task<EngineManifest()> task([path = m_engine_path] {
        pthread_setname_np(pthread_self(), "vaxo-manifest");
        return engine_manifest_blocking(path);
    });
    m_result = task.get_future().share();
    std::thread(std::move(task)).detach();
}

EngineManifest ManifestPrefetch::take(const std::string &engine_path) {
    if (engine_path != m_engine_path)
        return engine_manifest_blocking(engine_path);
    return m_result.get();
}

}  // namespace vaxo
