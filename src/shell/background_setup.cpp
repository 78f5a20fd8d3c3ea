/*
 * Runs setup on a thread of its own and routes its outcome. A failure goes to the failure handler
 * and stores nothing. A success is stored in the application handle, and then the router is told
 * on the UI thread, followed by the startup notices. The destructor joins the thread.
 */
#include "shell/background_setup.h"

#include <vector>
#include <system_error>

#include "core/thread_names.h"
#include "jobs/job_service.h"

namespace vaxo {

namespace {

void run_and_store(const SetupInputs &inputs, const std::shared_ptr<AppHandle> &app,
                   const std::shared_ptr<CommandRouter> &router, const std::shared_ptr<UiDispatcher> &ui,
                   const BackgroundSetup::FailureHandler &on_failure,
                   const BackgroundSetup::NoticeHandler &on_notice) {
    auto state = run_setup(inputs);
    if (state.is_error()) {
        on_failure(state.error());
        return;
    }
    // The notices are taken while job_service is still reachable through the result, before
    // release_value moves the state into the store.
    std::vector<StartupNotice> notices = state.value().job_service->take_startup_notices();
    app->state->store(state.release_value());
    // The router is told first, then each notice is passed on. With no notice handler, the notices
    // are dropped.
    ui->post([router, notices = std::move(notices), on_notice] {
        router->state_stored();
        if (on_notice)
            for (const StartupNotice &notice : notices)
                on_notice(notice);
    });
}

}  // namespace

BackgroundSetup::BackgroundSetup(SetupInputs inputs, std::shared_ptr<AppHandle> app,
                                 std::shared_ptr<CommandRouter> router, std::shared_ptr<UiDispatcher> ui,
                                 FailureHandler on_failure, NoticeHandler on_notice) {
    auto body = [inputs = std::move(inputs), app = std::move(app), router = std::move(router), ui = std::move(ui),
                 on_failure = std::move(on_failure), on_notice = std::move(on_notice)] {
        run_and_store(inputs, app, router, ui, on_failure, on_notice);
    };
    try {
        // The thread's lambda holds its own copy of body, so body is still whole for the fallback
        // call below if thread creation throws.
        m_thread = std::thread([body] {
            name_this_thread("vaxo-setup");
            body();
        });
    } catch (const std::system_error &) {
        body();
    }
}

BackgroundSetup::~BackgroundSetup() { join(); }

// Checking joinable makes repeated calls harmless, and also the case where setup ran on the
// calling thread.
void BackgroundSetup::join() {
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace vaxo
