#pragma once
// The application's one command handler: 24 command names. Two are answered on the UI thread at
// once; the short store commands run one at a time on the router's command lane and the others
// on the blocking pool; both answer back on the UI thread. The UI thread itself never touches the
// database or a file, so a store held by another process cannot freeze the window.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/blocking_pool.h"
#include "shell/command_lane.h"
#include "shell/invocation.h"
#include "shell/ui_dispatcher.h"

namespace vaxo {

class CommandRouter {
public:
    CommandRouter(std::shared_ptr<AppHandle> app, std::shared_ptr<BlockingPool> pool,
                  std::shared_ptr<UiDispatcher> ui);

    // Called on the UI thread. Takes the call and answers it (now or from the pool), or answers
    // false, leaving the invocation untouched, when the name is none of the commands. Until the
    // setup step has stored the state and the router has been told so, calls wait in order.
    bool handle(const Invocation &invocation);

    // Called on the UI thread once the state is stored: the calls that waited for it are handled
    // now, in the order they came.
    void state_stored();

    // Handles the call, or rejects it with the text naming the unknown command.
    void dispatch(const Invocation &invocation);

    static const std::vector<std::string> &ui_thread_commands();
    static const std::vector<std::string> &store_commands();
    static const std::vector<std::string> &blocking_commands();

private:
    static bool is_command(const std::string &name);
    void handle_now(const Invocation &invocation);
    bool handle_on_ui_thread(const Invocation &invocation);
    bool handle_on_lane(const Invocation &invocation);
    bool handle_blocking(const Invocation &invocation);

    std::shared_ptr<AppHandle> m_app;
    std::shared_ptr<BlockingPool> m_pool;
    std::shared_ptr<UiDispatcher> m_ui;
    std::deque<Invocation> m_waiting;  // UI thread only
    // Last: it is joined first when the router goes, while the rest is still there.
    std::unique_ptr<CommandLane> m_lane = std::make_unique<CommandLane>();
};

}  // namespace vaxo
