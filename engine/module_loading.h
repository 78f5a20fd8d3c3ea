#pragma once
// Parts of the engine built as modules beside the program (vaxo-gdal.so, vaxo-runs.so), loaded by
// the runs that need them. A module answers one entry function with a table that says the size
// it was built with and the engine version, so a module of another build is refused.

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

// Loads `file` from the program's own folder and answers its table; `what` names it in errors.
// The module stays loaded until the program ends: objects it made may live until then.
template <typename Module>
Result<const Module *> load_engine_module(const char *file, const char *entry_symbol, const std::string &what) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("cannot find the engine's own folder: " + ec.message());
    const std::filesystem::path path = program.parent_path() / file;
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return make_error("cannot load the engine's " + what + " " + path.string() + ": " + (why ? why : "unknown error"));
    }
    using Entry = const Module *(*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, entry_symbol));
    const Module *module = entry ? entry() : nullptr;
    if (!module || module->size != sizeof(Module) || std::strcmp(module->version, VAXO_ENGINE_VERSION) != 0)
        return make_error("the engine's " + what + " " + path.string() + " does not belong to this engine");
    return module;
}

}  // namespace vaxo::engine
