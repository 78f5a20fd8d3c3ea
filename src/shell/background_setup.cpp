#include "shell/background_setup.h"

#include <pthread.h>

#include <system_error>

namespace vaxo {

namespace {

void run_and_store(const SetupInputs &inputs, const std::shared_ptr<AppHandle> &app,
                   const std::shared_ptr<CommandRouter> &router, const std::shared_ptr<UiDispatcher> &ui,
                   const BackgroundSetup::FailureHandler &on_failure) {
    auto state = run_setup(inputs);
    if (state.is_error()) {
        on_failure(state.error());
        return;
    }
    app->state->store(state.release_value());
    ui->post([router] { router->state_stored(); });
}

}  // namespace

BackgroundSetup::BackgroundSetup(SetupInputs inputs, std::shared_ptr<AppHandle> app,
                                 std::shared_ptr<CommandRouter> router, std::shared_ptr<UiDispatcher> ui,
                                 FailureHandler on_failure) {
    auto body = [inputs = std::move(inputs), app = std::move(app), router = std::move(router), ui = std::move(ui),
                 on_failure = std::move(on_failure)] {
        run_and_store(inputs, app, router, ui, on_failure);
    };
    try {
        m_thread = std::thread([body] {
            pthread_setname_np(pthread_self(), "vaxo-setup");
            body();
        });
    } catch (const std::system_error &) {
        body();
    }
}

BackgroundSetup::~BackgroundSetup() { join(); }

void BackgroundSetup::join() {
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace vaxo
