#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "engine/runs_module.h"

namespace vaxo::engine {

Result<const RunsModule *> runs_module() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot find the engine's own folder: " + ec.message());
    const std::filesystem::path path = program.parent_path() / "vaxo-runs.so";
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return make_error("cannot load the engine's runs module " + path.string() + ": " + (why ? why : "unknown error"));
    }
    // Kept loaded until the program ends: the run's objects live until then.
    using Entry = const RunsModule *(*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "vaxo_runs_module"));
    const RunsModule *module = entry ? entry() : nullptr;
    if (!module || module->size != sizeof(RunsModule) || std::strcmp(module->version, VAXO_ENGINE_VERSION) != 0)
        return make_error("the engine's runs module " + path.string() + " does not belong to this engine");
    return module;
}

}  // namespace vaxo::engine
