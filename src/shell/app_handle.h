#pragma once
// The shell's handle of the running application: its state store and its dialog facility.
#include <memory>

#include "shell/file_dialogs.h"
#include "shell/state_store.h"

namespace vaxo {

struct AppHandle {
    std::shared_ptr<StateStore> state = std::make_shared<StateStore>();
    std::shared_ptr<FileDialogs> dialogs;
};

}  // namespace vaxo
