#include "engine/common/file_names.h"

#include <filesystem>
#include <system_error>

namespace vaxo::engine {

namespace {

// A path begins with a slash at the start of the text or after one of these.
bool opens_path(char before) {
    switch (before) {
    case ' ': case '\t': case '\n': case '\'': case '"': case '`': case '(': case '[': case '<': case '=': case ':': case ',':
        return true;
    default:
        return false;
    }
}

bool ends_token(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == ')' || c == ']' || c == '>' || c == ','; }

// Length of a GDAL virtual file-system prefix ("/vsizip/") at the start, else 0.
std::size_t virtual_prefix(std::string_view text) {
    if (text.substr(0, 4) != "/vsi") return 0;
    std::size_t i = 4;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
    return i > 4 && i < text.size() && text[i] == '/' ? i + 1 : 0;
}

bool is_directory(std::string_view path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

// How much of the text at `at` (a slash that opens a path) is the path's folders.
std::size_t folders_at(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (const std::size_t prefix = virtual_prefix(text.substr(start))) {
        start += prefix;
        if (start < text.size() && text[start] != '/') return start - at;  // a relative path inside
    }
    // The longest run of existing folders, one component at a time.
    std::size_t folders = 0;
    for (std::size_t slash = text.find('/', start + 1); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
        const std::string_view candidate = text.substr(start, slash - start);
        if (candidate.find('\n') != std::string_view::npos || !is_directory(candidate)) break;
        folders = slash + 1 - at;
    }
    if (folders > 0) return folders;
    // Folders that are gone: everything up to the last slash of the token.
    std::size_t end = start;
    while (end < text.size() && !ends_token(text[end])) ++end;
    const std::size_t last = text.substr(0, end).rfind('/');
    return last != std::string_view::npos && last > start ? last + 1 - at : (start > at ? start - at : 0);
}

}  // namespace

std::string file_names_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '/' && (i == 0 || opens_path(text[i - 1]))) {
            if (const std::size_t skip = folders_at(text, i)) {
                i += skip;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace vaxo::engine
