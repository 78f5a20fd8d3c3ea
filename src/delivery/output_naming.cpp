/*
 * Turns format names, page suggestions and dialog answers into output names and paths. Extensions
 * and folder suffixes come from the output_format table. optional_suggested_name is the shared
 * sanitiser behind the stem and suffix helpers, which fall back to "converted" when it yields
 * nothing. selected_path takes a plain path or a file URL, which is decoded here.
 */
#include "delivery/output_naming.h"

#include <unicode/utf8.h>

#include "artifacts/output_formats.h"
#include "core/paths.h"
#include "core/percent_text.h"
#include "core/unicode_text.h"
#include "core/utf8.h"

namespace vaxo {

std::optional<std::string> output_extension(std::string_view format) {
    OutputFormat entry = output_format(format);
    // Directory layouts have no single extension, so suggested_output_file_name uses dat for them.
    if (entry.layout == OutputLayout::Directory)
        return std::nullopt;
    return std::string(entry.extension);
}

std::string directory_output_suffix(std::string_view format) {
    OutputFormat entry = output_format(format);
    if (!entry.folder_suffix.empty())
        return std::string(entry.folder_suffix);
    // A format with no folder suffix is named by itself sanitised, e.g. "a/b" becomes "a-b".
    return optional_suggested_name(format).value_or("converted");
}

namespace {

bool is_kept_punctuation(char32_t c) { return c == U' ' || c == U'-' || c == U'_'; }

}  // namespace

std::optional<std::string> optional_suggested_name(std::string_view text) {
    // Invalid UTF-8 is made valid first, so U8_NEXT only walks well-formed sequences; a negative c
    // is still replaced.
    std::string valid = lossy_utf8(text);
    const auto *bytes = reinterpret_cast<const uint8_t *>(valid.data());
    int32_t length = static_cast<int32_t>(valid.size());
    std::string sanitised;
    sanitised.reserve(valid.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        char32_t code_point = static_cast<char32_t>(c);
        if (c >= 0 && (is_letter_or_number(code_point) || is_kept_punctuation(code_point)))
            sanitised.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
        else
            sanitised += '-';
    }
    size_t first = sanitised.find_first_not_of(" -_");
    if (first == std::string::npos)
        return std::nullopt;
    size_t last = sanitised.find_last_not_of(" -_");
    // E.g. "--my_model .." sanitises to "--my_model --" and trims to "my_model".
    return sanitised.substr(first, last - first + 1);
}

SuggestedLocation suggested_output_location(const std::optional<std::string> &suggested_path) {
    SuggestedLocation location;
    if (!suggested_path)
        return location;
    std::string trimmed = trim_unicode_space(*suggested_path);
    if (trimmed.empty())
        return location;
    // Every component but the last builds the start directory, and a "/" component keeps it
    // absolute: "/data/out/model.glb" gives "/data/out" and the file name "model.glb".
    auto parts = path_components(trimmed);
    if (parts.size() > 1) {
        std::string parent;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (parts[i] == "/") {
                parent = "/";
                continue;
            }
            if (!parent.empty() && parent.back() != '/')
                parent += '/';
            parent += parts[i];
        }
        // A bare file name has one component, so no start directory is set.
        if (!parent.empty())
            location.start_directory = parent;
    }
    auto name = file_name(trimmed);
    if (name && !name->empty())
        location.file_name = lossy_utf8(*name);
    return location;
}

std::string suggested_output_file_name(std::string_view suggested_name,
                                       const std::optional<std::string> &current_file_name, std::string_view format) {
    std::string extension = output_extension(format).value_or("dat");
    std::optional<std::string> stem = optional_suggested_name(suggested_name);
    if (!stem && current_file_name) {
        auto current_stem = file_stem(*current_file_name);
        // A current stem that is not valid UTF-8 is not used, leaving "converted".
        if (current_stem && is_valid_utf8(*current_stem))
            stem = optional_suggested_name(*current_stem);
    }
    return stem.value_or("converted") + "." + extension;
}

std::string directory_output_destination(std::string_view folder, std::string_view suggested_name,
                                         std::string_view to) {
    std::string stem = optional_suggested_name(suggested_name).value_or("converted");
    // E.g. folder /out, name "My Scan" and format cesium-terrain give /out/My Scan-terrain.
    return lossy_utf8(join_path(folder, stem + "-" + directory_output_suffix(to)));
}

namespace {

// RFC 8089 file URL to path: hierarchical, host empty or "localhost", segments decoded.
std::optional<std::string> file_url_to_path(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    // The scheme must begin with a letter and go on with letters, digits, "+", "-" or "."; only
    // its form is checked here.
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos)
        rest = rest.substr(0, end);
    std::string_view path = rest;
    // After "//" the path starts at the first slash past the authority; with no slash at all it is
    // "/".
    if (rest.substr(0, 2) == "//") {
        std::string_view authority_and_path = rest.substr(2);
        size_t slash = authority_and_path.find('/');
        std::string_view authority =
            slash == std::string_view::npos ? authority_and_path : authority_and_path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view("/") : authority_and_path.substr(slash);
        // User info in the authority is refused, as is any host but empty or localhost (any case),
        // so a URL naming another machine gives no path.
        if (authority.find('@') != std::string_view::npos)
            return std::nullopt;
        std::string host(authority);
        if (!host.empty() && !ascii_iequals(host, "localhost"))
            return std::nullopt;
    }
    if (path.empty() || path[0] != '/')
        return std::nullopt;  // an opaque URL has no path segments
    // Segments are split on "/" first and then percent-decoded one by one, e.g. "/a%20b/c.glb"
    // gives "/a b/c.glb"; an encoded %2F becomes a slash inside its segment.
    std::string out;
    size_t i = 1;
    while (true) {
        size_t next = path.find('/', i);
        std::string_view segment = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
        out += '/';
        out += percent_decode_lenient(segment);
        if (next == std::string_view::npos)
            break;
        i = next + 1;
    }
    return out;
}

}  // namespace

Result<std::string> selected_path(const DialogChoice &choice) {
    if (choice.kind == DialogChoice::Kind::Path)
        return lossy_utf8(choice.text);
    auto path = file_url_to_path(choice.text);
    if (!path)
        return make_error("resolve selected path: URL is not a valid path");
    return lossy_utf8(*path);
}

}  // namespace vaxo
