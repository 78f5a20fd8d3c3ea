#pragma once
// UiDispatcher over a GLib main context: posted work runs on the thread that runs the context,
// in posting order, never re-entrantly inside post.
#include <glib.h>

#include "shell/ui_dispatcher.h"

namespace vaxo {

class MainLoopDispatcher final : public UiDispatcher {
public:
    explicit MainLoopDispatcher(GMainContext *context = nullptr);
    ~MainLoopDispatcher() override;
    void post(std::function<void()> work) override;

private:
    GMainContext *m_context;
};

}  // namespace vaxo
