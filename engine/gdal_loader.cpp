#include "engine/gdal_module.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>

namespace vaxo::engine {

namespace {

Result<const GdalModule *> load() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot find the engine's own folder: " + ec.message());
    const std::filesystem::path path = program.parent_path() / "vaxo-gdal.so";
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return make_error("cannot load the engine's GDAL module " + path.string() + ": " + (why ? why : "unknown error"));
    }
    // Kept loaded for the rest of the run: objects it made may live until the end.
    using Entry = const GdalModule *(*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "vaxo_gdal_module"));
    const GdalModule *module = entry ? entry() : nullptr;
    if (!module || module->size != sizeof(GdalModule) || std::strcmp(module->version, VAXO_ENGINE_VERSION) != 0)
        return make_error("the engine's GDAL module " + path.string() + " does not belong to this engine");
    return module;
}

}  // namespace

Result<const GdalModule *> gdal_module() {
    static std::once_flag once;
    static Result<const GdalModule *> loaded = make_error("not loaded");
    std::call_once(once, [] { loaded = load(); });
    if (!loaded) return make_error(loaded.error());
    return *loaded;
}

}  // namespace vaxo::engine
