#pragma once
// The shell's handle of the running application: its state store, its dialog facility and the
// engine manifest run at start-up.
#include <memory>

#include "shell/file_dialogs.h"
#include "shell/state_store.h"

namespace vaxo {

class ManifestPrefetch;

struct AppHandle {
    std::shared_ptr<StateStore> state = std::make_shared<StateStore>();
    std::shared_ptr<FileDialogs> dialogs;
    // Calls of engine_manifest share its answer while it is fresh; none: every call runs the engine.
    std::shared_ptr<ManifestPrefetch> startup_manifest;
};

}  // namespace vaxo
