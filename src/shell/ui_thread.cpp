/*
 * Records which thread is the UI thread and aborts with a stderr line when code that may run only
 * there runs elsewhere. Before recording, or after forget_ui_thread, every thread counts as the UI
 * thread.
 */
#include "shell/ui_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace vaxo {

namespace {

std::atomic<bool> g_recorded{false};
std::atomic<std::thread::id> g_ui_thread{};

}  // namespace

void record_ui_thread() {
    g_ui_thread.store(std::this_thread::get_id());
    g_recorded.store(true);
}

void forget_ui_thread() { g_recorded.store(false); }

bool on_ui_thread() { return !g_recorded.load() || g_ui_thread.load() == std::this_thread::get_id(); }

void ui_thread_violated(const char *path) {
    // Thread names fit 16 bytes with the terminator; "?" stays if the name cannot be read. The
    // line goes out through a single write before the abort.
    char name[16] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::string line = std::string("vaxo: ") + path + " ran on thread \"" + name +
                       "\", not on the UI thread; it may run only there\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

}  // namespace vaxo
