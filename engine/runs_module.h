#pragma once
// Conversions and probes are built as a module of their own, vaxo-runs.so beside the program, and
// loaded only by the runs that do them: linked into the program, Assimp, Draco and the rest would
// be loaded and relocated by every start, the host's manifest read at its own start too, which
// needs none of them.

#include <cstddef>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

struct RunsModule {
    std::size_t size;     // sizeof(RunsModule) as the module was built, checked on loading
    const char *version;  // the engine version the module was built with
    int (*convert)(const std::string &request_path, const std::string &result_path);
    int (*probe)(const std::string &input, const std::string &output);
};

// The module, loaded from the folder the program lies in.
Result<const RunsModule *> runs_module();

}  // namespace vaxo::engine
