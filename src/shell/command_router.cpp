/*
 * Sends each call by name to one of three tables. UI commands run at once on the calling thread
 * against the state, store commands go to the lane, and blocking commands go to the pool wrapped
 * in a shared PendingCall. Answers from the lane and pool are posted back through the UI
 * dispatcher. Before the state is set, calls queue in m_waiting, and state_stored replays them in
 * order. An exception thrown by any command body becomes an error answer instead of leaving the
 * router.
 */
#include "shell/command_router.h"

#include <atomic>
#include <exception>

#include "shell/blocking_commands.h"
#include "shell/short_commands.h"
#include "shell/ui_thread.h"

namespace vaxo {

namespace {

// One blocking command in flight. Whatever happens to the job (it ends, it throws, the pool
// drops it), the call is answered once, on the UI thread.
class PendingCall {
public:
    PendingCall(const BlockingCommand &command, Responder responder, std::shared_ptr<UiDispatcher> ui)
        : m_command(command), m_responder(std::move(responder)), m_ui(std::move(ui)) {}
    // Runs when the last owner lets go. If the job never reported, for example because the pool
    // destroyed it unrun, the call is still answered with this description.
    ~PendingCall() { end_abnormally("the task was dropped before it ended"); }

    void finish(CommandAnswer answer) {
        // exchange lets only the first caller post an answer. An end from the job and one from the
        // destructor or a failed spawn therefore never both settle the call.
        if (m_done.exchange(true))
            return;
        m_ui->post([responder = m_responder, answer = std::move(answer)]() mutable {
            expect_ui_thread("a blocking command's answer");
            responder.settle(std::move(answer));
        });
    }
    void end_abnormally(const std::string &description) {
        // Skips building an abnormal answer once the call is done; finish's exchange still decides
        // any race.
        if (m_done.load())
            return;
        finish(abnormal_end_answer(m_command, description));
    }

private:
    const BlockingCommand &m_command;
    Responder m_responder;
    std::shared_ptr<UiDispatcher> m_ui;
    std::atomic<bool> m_done{false};
};

std::string exception_description(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return std::string("the task ended with an exception: ") + e.what();
    } catch (...) {
        return "the task ended with an unknown exception";
    }
}

std::vector<std::string> keys_of(const auto &table) {
    std::vector<std::string> names;
    for (const auto &entry : table)
        names.push_back(entry.first);
    return names;
}

}  // namespace

CommandRouter::CommandRouter(std::shared_ptr<AppHandle> app, std::shared_ptr<BlockingPool> pool,
                             std::shared_ptr<UiDispatcher> ui)
    : m_app(std::move(app)), m_pool(std::move(pool)), m_ui(std::move(ui)) {}

const std::vector<std::string> &CommandRouter::ui_thread_commands() {
    // Built once from the table's keys, in the table's iteration order.
    static const std::vector<std::string> names = keys_of(ui_command_table());
    return names;
}

const std::vector<std::string> &CommandRouter::store_commands() {
    static const std::vector<std::string> names = keys_of(store_command_table());
    return names;
}

const std::vector<std::string> &CommandRouter::blocking_commands() {
    static const std::vector<std::string> names = keys_of(blocking_command_table());
    return names;
}

bool CommandRouter::is_command(const std::string &name) {
    return ui_command_table().count(name) || store_command_table().count(name) || blocking_command_table().count(name);
}

bool CommandRouter::handle(const Invocation &invocation) {
    expect_ui_thread("the command router's entry");
    if (!is_command(invocation.command))
        return false;
    // Behind calls that still wait, a call waits too, even once the state exists: calls are
    // taken in the order they came.
    if (!m_waiting.empty() || !m_app->state->get()) {
        m_waiting.push_back(invocation);
        return true;
    }
    handle_now(invocation);
    return true;
}

void CommandRouter::state_stored() {
    expect_ui_thread("the command router's state_stored");
    while (!m_waiting.empty()) {
        Invocation invocation = std::move(m_waiting.front());
        m_waiting.pop_front();
        handle_now(invocation);
    }
}

void CommandRouter::handle_now(const Invocation &invocation) {
    if (!invocation.args.is_object()) {
        // Every command takes an argument object, also those that read nothing from it.
        invocation.responder.answer_error("invalid args for command `" + invocation.command +
                                          "`: " + invalid_type_error(invocation.args, "a map"));
        return;
    }
    // Tried in the order UI table, lane table, blocking table; a name found in more than one table
    // is handled by the first that has it.
    if (!handle_on_ui_thread(invocation) && !handle_on_lane(invocation))
        handle_blocking(invocation);
}

void CommandRouter::dispatch(const Invocation &invocation) {
    if (!handle(invocation))
        invocation.responder.answer_error(unknown_command_text(invocation.command));
}

bool CommandRouter::handle_on_ui_thread(const Invocation &invocation) {
    const auto &table = ui_command_table();
    auto found = table.find(invocation.command);
    if (found == table.end())
        return false;
    CommandArgs args(invocation.command, invocation.args);
    CommandAnswer answer = make_error("");
    try {
        // Runs on the UI thread. A thrown exception becomes "<command> failed: ..." so the
        // responder is still settled.
        answer = found->second(args, *m_app->state);
    } catch (...) {
        answer = make_error(invocation.command + " failed: " + exception_description(std::current_exception()));
    }
    invocation.responder.settle(std::move(answer));
    return true;
}

bool CommandRouter::handle_on_lane(const Invocation &invocation) {
    const auto &table = store_command_table();
    auto found = table.find(invocation.command);
    if (found == table.end())
        return false;
    // The lambda holds copies of the body, the invocation, the state handle and the dispatcher,
    // and runs later on the lane's thread. Its answer is posted back so that settle runs on the UI
    // thread.
    m_lane->post([body = found->second, invocation, state = m_app->state, ui = m_ui]() {
        CommandAnswer answer = make_error("");
        try {
            answer = body(CommandArgs(invocation.command, invocation.args), *state);
        } catch (...) {
            answer = make_error(invocation.command + " failed: " + exception_description(std::current_exception()));
        }
        ui->post([responder = invocation.responder, answer = std::move(answer)]() mutable {
            expect_ui_thread("a store command's answer");
            responder.settle(std::move(answer));
        });
    });
    return true;
}

bool CommandRouter::handle_blocking(const Invocation &invocation) {
    const auto &table = blocking_command_table();
    auto found = table.find(invocation.command);
    if (found == table.end())
        return false;
    const BlockingCommand &command = found->second;
    auto call = std::make_shared<PendingCall>(command, invocation.responder, m_ui);
    // Holds command by reference into the table, which must outlive the job. call is shared, so
    // the PendingCall lives until both the router's copy and the job's copy are gone.
    auto job = [call, &command, app = m_app, name = invocation.command, args = invocation.args]() {
        try {
            call->finish(command.body(CommandArgs(name, args), *app));
        } catch (...) {
            // An exception from the body is answered in the command's own AbnormalEnd form,
            // through abnormal_end_answer.
            call->end_abnormally(exception_description(std::current_exception()));
        }
    };
    Status spawned = m_pool->spawn(std::move(job));
    // spawn drops the job on failure. Its error text answers the call here, ahead of the
    // destructor's generic description.
    if (spawned.is_error())
        call->end_abnormally(spawned.error());
    return true;
}

}  // namespace vaxo
