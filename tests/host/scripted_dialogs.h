#pragma once
// Pickers for tests: each dialog takes the next queued answer (a path, or null for a cancelled
// dialog); with nothing queued a dialog is cancelled.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "shell/file_dialogs.h"

namespace vaxo::test_host {

class ScriptedDialogs final : public FileDialogs {
public:
    void queue(std::optional<std::string> answer);
    Result<std::optional<DialogChoice>> show(const DialogRequest &request) override;

private:
    std::mutex m_mutex;
    std::deque<std::optional<std::string>> m_answers;
};

}  // namespace vaxo::test_host
