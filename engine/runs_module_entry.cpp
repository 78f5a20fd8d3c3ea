// The entry of the runs module: the table of what it offers.

#include "engine/convert.h"
#include "engine/probe/probe.h"
#include "engine/runs_module.h"

extern "C" __attribute__((visibility("default"))) const vaxo::engine::RunsModule *vaxo_runs_module() {
    using namespace vaxo::engine;
    static const RunsModule module{sizeof(RunsModule), VAXO_ENGINE_VERSION, run_convert, run_probe};
    return &module;
}
