#pragma once
// The short commands: two answered on the UI thread itself (they touch neither the database nor
// a file), and the store commands (one job-store or export-log operation each), which the router
// runs on its command lane.
#include <functional>
#include <map>
#include <string>

#include "shell/command_args.h"
#include "shell/invocation.h"
#include "shell/state_store.h"

namespace vaxo {

// Reads the arguments in table order, then takes the state, then does the work.
using UiCommandBody = std::function<CommandAnswer(const CommandArgs &args, const StateStore &store)>;

// Answered on the UI thread.
const std::map<std::string, UiCommandBody> &ui_command_table();
// Answered from the command lane.
const std::map<std::string, UiCommandBody> &store_command_table();

// The stored state, or the text a command answers before the setup step has stored it.
Result<AppState> take_state(const StateStore &store);

}  // namespace vaxo
