#include "tests/host/scripted_dialogs.h"

namespace vaxo::test_host {

void ScriptedDialogs::queue(std::optional<std::string> answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

Result<std::optional<DialogChoice>> ScriptedDialogs::show(const DialogRequest &) {
    std::optional<std::string> answer;
    {
        std::lock_guard lock(m_mutex);
        if (!m_answers.empty()) {
            answer = std::move(m_answers.front());
            m_answers.pop_front();
        }
    }
    if (!answer)
        return std::optional<DialogChoice>();
    // A queued file URL is answered as a URL, as a native dialog may do.
    if (answer->rfind("file:", 0) == 0)
        return std::optional<DialogChoice>(DialogChoice::url(*answer));
    return std::optional<DialogChoice>(DialogChoice::path(*answer));
}

}  // namespace vaxo::test_host
