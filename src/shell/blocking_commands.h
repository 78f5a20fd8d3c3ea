#pragma once
// The fourteen commands whose work runs on the blocking pool.
#include <functional>
#include <map>
#include <string>

#include "shell/app_handle.h"
#include "shell/command_args.h"
#include "shell/invocation.h"

namespace vaxo {

// How a command answers when its work does not end normally.
enum class AbnormalEnd {
    Labelled,         // "<label> task failed: <description>"
    DescriptionOnly,  // the description alone
    SignedOutStatus,  // a standard-error line and the signed-out account status
};

// Runs on a pool thread: reads the arguments, takes what the work needs, does the work.
using BlockingBody = std::function<CommandAnswer(const CommandArgs &args, AppHandle &app)>;

struct BlockingCommand {
    std::string label;
    AbnormalEnd abnormal_end = AbnormalEnd::Labelled;
    BlockingBody body;
};

const std::map<std::string, BlockingCommand> &blocking_command_table();

// The answer of a command whose work did not end normally.
CommandAnswer abnormal_end_answer(const BlockingCommand &command, const std::string &description);

}  // namespace vaxo
