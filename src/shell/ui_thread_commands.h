#pragma once
// The ten commands answered on the UI thread: one store operation each.
#include <functional>
#include <map>
#include <string>

#include "shell/command_args.h"
#include "shell/invocation.h"
#include "shell/state_store.h"

namespace vaxo {

// Reads the arguments in table order, then takes the state, then does the work.
using UiCommandBody = std::function<CommandAnswer(const CommandArgs &args, const StateStore &store)>;

const std::map<std::string, UiCommandBody> &ui_command_table();

// The stored state, or the text a command answers before the setup step has stored it.
Result<AppState> take_state(const StateStore &store);

}  // namespace vaxo
