/*
 * Loads the GDAL module once per process; every later call gets the same pointer, or the same load
 * error.
 */
#include "engine/gdal_module.h"

#include <mutex>

#include "engine/module_loading.h"

namespace vaxo::engine {

Result<const GdalModule *> gdal_module() {
    static std::once_flag once;
    static Result<const GdalModule *> loaded = make_error("not loaded");
    std::call_once(once, [] { loaded = load_engine_module<GdalModule>("vaxo-gdal.so", "vaxo_gdal_module", "GDAL module"); });
    if (!loaded) return make_error(loaded.error());
    return *loaded;
}

}  // namespace vaxo::engine
