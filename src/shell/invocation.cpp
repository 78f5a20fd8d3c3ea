/*
 * Settles a shared answer channel once through a compare-exchange on its flag, and answers the
 * dropped-answer error when the last copy dies unsettled.
 */
#include "shell/invocation.h"

namespace vaxo {

void Responder::Channel::settle(CommandAnswer answer) {
    bool expected = false;
    if (!settled.compare_exchange_strong(expected, true))
        return;
    Sink taken = std::move(sink);
    sink = nullptr;
    if (taken)
        taken(std::move(answer));
}

Responder::Channel::~Channel() {
    if (!settled.load())
        settle(CommandAnswer(make_error(kDroppedAnswerText)));
}

std::string unknown_command_text(const std::string &command) { return "unknown command `" + command + "`"; }

}  // namespace vaxo
