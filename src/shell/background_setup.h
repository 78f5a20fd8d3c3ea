#pragma once
// The setup step on a thread of its own, so the window and its page come up while the job store
// opens, the engine's manifest arrives and the agent socket starts. The state is stored from that
// thread; the router is then told on the UI thread and answers the calls that waited for it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "jobs/job_service.h"
#include "shell/app_handle.h"
#include "shell/command_router.h"
#include "shell/setup.h"
#include "shell/ui_dispatcher.h"

namespace vaxo {

class BackgroundSetup {
public:
    // Runs on the setup thread with the text of a fatal failure; nothing is stored then.
    using FailureHandler = std::function<void(const std::string &text)>;
    // Runs on the UI thread, once for each thing the user must be told after a setup that went on
    // (a damaged job store kept aside and a fresh one started; files of an export cut short kept
    // under other names).
    using NoticeHandler = std::function<void(const StartupNotice &notice)>;

    // Starts the step; when no thread can be started, runs it on the calling thread instead.
    BackgroundSetup(SetupInputs inputs, std::shared_ptr<AppHandle> app, std::shared_ptr<CommandRouter> router,
                    std::shared_ptr<UiDispatcher> ui, FailureHandler on_failure, NoticeHandler on_notice = {});
    ~BackgroundSetup();
    BackgroundSetup(const BackgroundSetup &) = delete;
    BackgroundSetup &operator=(const BackgroundSetup &) = delete;

    // Waits for the step to end (its answer may still be queued for the UI thread).
    void join();

private:
    std::thread m_thread;
};

}  // namespace vaxo
