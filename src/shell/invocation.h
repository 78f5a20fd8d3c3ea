#pragma once
// One call of a host command: its name, its argument object and an answer channel that is
// settled exactly once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

// A JSON text on success, an error text on failure.
using CommandAnswer = Result<std::string>;

// Copies share one channel; the first settle wins and later ones do nothing. A channel whose
// last copy goes without an answer answers kDroppedAnswerText, so no call is left hanging.
// The sink may be called on any thread; shells that must answer on their UI thread marshal
// inside the sink.
class Responder {
public:
    using Sink = std::function<void(CommandAnswer)>;
    explicit Responder(Sink sink) : m_channel(std::make_shared<Channel>(std::move(sink))) {}

    void settle(CommandAnswer answer) const { m_channel->settle(std::move(answer)); }
    void answer_error(std::string text) const { settle(CommandAnswer(make_error(std::move(text)))); }
    bool settled() const { return m_channel->settled.load(); }

private:
    struct Channel {
        explicit Channel(Sink s) : sink(std::move(s)) {}
        ~Channel();
        void settle(CommandAnswer answer);
        Sink sink;
        std::atomic<bool> settled{false};
    };
    std::shared_ptr<Channel> m_channel;
};

inline constexpr const char *kDroppedAnswerText = "the command ended without an answer";

struct Invocation {
    std::string command;
    Json args = Json::object();
    Responder responder;
};

// The shell's rejection of a name outside the command table.
std::string unknown_command_text(const std::string &command);

}  // namespace vaxo
