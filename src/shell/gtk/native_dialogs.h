#pragma once
// Native dialogs: the file pickers (GtkFileChooserNative, shown on the UI thread while the
// calling pool thread waits) and the page's confirmation question (non-blocking).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "shell/file_dialogs.h"
#include "shell/gtk/main_loop_dispatcher.h"

namespace vaxo {

class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::shared_ptr<MainLoopDispatcher> ui) : m_ui(std::move(ui)) {}
    // The window the dialogs belong to; set on the UI thread once it exists.
    void set_parent(GtkWindow *parent) { m_parent.store(parent); }
    Result<std::optional<DialogChoice>> show(const DialogRequest &request) override;

private:
    std::shared_ptr<MainLoopDispatcher> m_ui;
    std::atomic<GtkWindow *> m_parent{nullptr};
};

// Handles the web view's script dialogs: confirm becomes a native question answered without
// blocking the UI thread; alert shows nothing (the message dialog is not permitted).
void connect_script_dialogs(WebKitWebView *view, GtkWindow *parent);

}  // namespace vaxo
