// The UI-thread-only paths of the router are caught when another thread runs them: a checked
// build aborts naming the path, before the router's queue or an answer to the page is raced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "shell/app_handle.h"
#include "shell/blocking_pool.h"
#include "shell/command_router.h"
#include "shell/ui_thread.h"
#include "shell_fixture.h"

using namespace vaxo;

namespace {

class NoPool final : public BlockingPool {
public:
    Status spawn(std::function<void()>) override { return make_error("no pool in this test"); }
};

struct OffThreadCase {
    const char *path;  // as the abort message names it
    std::function<void(CommandRouter &)> run;
};

// Records the calling thread as the UI thread, then runs `body` on another thread.
void run_off_the_ui_thread(const std::function<void(CommandRouter &)> &body) {
    auto router = std::make_shared<CommandRouter>(std::make_shared<AppHandle>(), std::make_shared<NoPool>(),
                                                  std::make_shared<QueueDispatcher>());
    record_ui_thread();
    std::thread other([&] { body(*router); });
    other.join();
    forget_ui_thread();
}

}  // namespace

TEST(UiThread, OnlyTheRecordedThreadCountsAsTheUiThread) {
    record_ui_thread();
    bool elsewhere = true;
    std::thread other([&] { elsewhere = on_ui_thread(); });
    other.join();
    EXPECT_TRUE(on_ui_thread());
    EXPECT_FALSE(elsewhere);
    forget_ui_thread();
}

TEST(UiThread, TheTreeThatBuildsTheWindowCarriesTheCheck) {
#if defined(VAXO_TREE_BUILDS_WINDOW)
    EXPECT_TRUE(kUiThreadChecked) << "the window's tour and the host tests would run without the UI-thread check";
#else
    GTEST_SKIP() << "this tree builds no window";
#endif
}

TEST(UiThreadDeathTest, RouterPathsCalledFromAnotherThreadAbortNamingThePath) {
    if (!kUiThreadChecked)
        GTEST_SKIP() << "the check is built into the test, debug and sanitizer trees only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OffThreadCase cases[] = {
        {"the command router's entry",
         [](CommandRouter &router) {
             (void)router.handle(Invocation{"auth_config", Json::object(), Responder([](CommandAnswer) {})});
         }},
        {"the command router's state_stored", [](CommandRouter &router) { router.state_stored(); }},
    };
    for (const OffThreadCase &off : cases) {
        SCOPED_TRACE(off.path);
        EXPECT_DEATH(run_off_the_ui_thread(off.run),
                     std::string(off.path) + " ran on thread \"[^\"]*\", not on the UI thread");
    }
}
