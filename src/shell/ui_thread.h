#pragma once
// The window, the router's queue of waiting calls and the answers to the page belong to one
// thread: the GTK main thread, which start-up records; `on_ui_thread` is the one answer to "is
// this that thread" for the router and the window alike. The paths that may run only there check
// it; a checked build (any tree that builds the tests, debug or sanitizer) aborts naming the path
// that ran elsewhere, where a plain build would race unseen.
namespace vaxo {

#if defined(VAXO_CHECK_UI_THREAD)
inline constexpr bool kUiThreadChecked = true;
#else
inline constexpr bool kUiThreadChecked = false;
#endif

// Records the calling thread as the UI thread (start-up, on the thread that runs the main loop).
void record_ui_thread();
// Forgets the recorded thread (for tests that play the UI thread on several threads in turn).
void forget_ui_thread();
// Whether the calling thread is the recorded UI thread; true while none is recorded, as in unit
// tests that drive the router from their own thread.
bool on_ui_thread();

// Writes which path ran on which thread to standard error and aborts.
[[noreturn]] void ui_thread_violated(const char *path);

// In a checked build, aborts naming `path` when called off the UI thread.
inline void expect_ui_thread(const char *path) {
    if constexpr (kUiThreadChecked) {
        if (!on_ui_thread())
            ui_thread_violated(path);
    }
}

}  // namespace vaxo
