/*
 * Takes the front of the unread bytes, up to and including its first LF, into the line, checking
 * the limit first; for example, "ab\ncd" takes 3 bytes and leaves "cd".
 */
#include "agent_api/server/line_assembler.h"

namespace vaxo::agent_api::server {

LineAssembler::Outcome LineAssembler::take(std::string_view &unread) {
    size_t newline = unread.find('\n');
    size_t piece = newline == std::string_view::npos ? unread.size() : newline + 1;
    if (m_line.size() + piece > m_limit)
        return Outcome::TooLarge;
    m_line.append(unread.substr(0, piece));
    unread.remove_prefix(piece);
    return newline == std::string_view::npos ? Outcome::NeedMore : Outcome::LineComplete;
}

}  // namespace vaxo::agent_api::server
