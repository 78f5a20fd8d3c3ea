// Fuzz target: the line framer over a stream cut into arbitrary reads, with a small line limit.
// Lines must come out whole and in order, never longer than the limit, and a refusal must come
// exactly when the line in hand plus the next piece would pass the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_api/server/line_assembler.h"
#include "agent_api/server/line_text.h"

using namespace vaxo::agent_api::server;

namespace {
void check(bool condition) {
    if (!condition)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    size_t limit = 1 + data[0] % 64;
    uint32_t cuts = data[1] | 1u;  // drives the read sizes
    std::string_view stream(reinterpret_cast<const char *>(data + 2), size - 2);

    LineAssembler line(limit);
    std::string served;  // every complete line, in order
    size_t offset = 0;
    while (offset < stream.size()) {
        cuts = cuts * 1103515245u + 12345u;
        size_t read = 1 + (cuts >> 16) % 17;
        std::string_view unread = stream.substr(offset, read);
        while (!unread.empty()) {
            size_t before_line = line.line().size();
            size_t before_unread = unread.size();
            auto outcome = line.take(unread);
            if (outcome == LineAssembler::Outcome::TooLarge) {
                size_t newline = unread.find('\n');
                size_t piece = newline == std::string_view::npos ? unread.size() : newline + 1;
                check(before_line + piece > limit && unread.size() == before_unread);
                check(stream.substr(0, served.size()) == served);
                return 0;
            }
            check(line.line().size() <= limit);
            if (outcome == LineAssembler::Outcome::LineComplete) {
                check(!line.line().empty() && line.line().back() == '\n');
                check(line.line().find('\n') == line.line().size() - 1);
                (void)line_text(line.line());
                served += line.line();
                line.clear();
            } else {
                check(unread.empty());
            }
        }
        offset += read;
    }
    served += line.line();  // the last line, served at the end of the stream
    check(served == stream);
    return 0;
}
