/*
 * Hands back the runs module's table, loaded through load_engine_module from vaxo-runs.so by its
 * vaxo_runs_module entry.
 */
#include "engine/module_loading.h"
#include "engine/runs_module.h"

namespace vaxo::engine {

Result<const RunsModule *> runs_module() {
    return load_engine_module<RunsModule>("vaxo-runs.so", "vaxo_runs_module", "runs module");
}

}  // namespace vaxo::engine
