#pragma once
// The page's command channel: a script message handler with reply. Each message is one JSON
// text {"command": name, "args": object}; each call is answered exactly once with an envelope,
// {"ok": value} or {"error": text}, which the start script turns into a resolved value or a
// rejection with the bare text.
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/command_router.h"
#include "shell/gtk/main_loop_dispatcher.h"

namespace vaxo {

struct InvokeChannel {
    WebKitWebView *view = nullptr;  // not owned; its URI decides the caller's origin
    std::shared_ptr<CommandRouter> router;
    std::shared_ptr<MainLoopDispatcher> ui;
};

// Registers the handler `handler_name` on the manager; the channel lives as long as the manager.
void register_invoke_channel(WebKitUserContentManager *manager, const char *handler_name,
                             std::unique_ptr<InvokeChannel> channel);

// The envelope text of an answer.
std::string answer_envelope(const CommandAnswer &answer);

}  // namespace vaxo
