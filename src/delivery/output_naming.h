#pragma once
// Names for results: file extensions and folder suffixes by destination format, sanitised stems,
// the save dialog's defaults, and the conversion of a dialog's answer into a path.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

// The extension of a single-file format (udb saves as "udbx"); none for directory formats.
std::optional<std::string> output_extension(std::string_view format);

// "terrain" for cesium-terrain, else the sanitised format name, else "converted".
std::string directory_output_suffix(std::string_view format);

// Every character that is not a letter, a number, a space, "-" or "_" becomes "-"; spaces, "-"
// and "_" are trimmed from both ends; nothing left is none.
std::optional<std::string> optional_suggested_name(std::string_view text);

struct SuggestedLocation {
    std::optional<std::string> start_directory;
    std::optional<std::string> file_name;
};

// Start directory and default file name from the page's suggested output path.
SuggestedLocation suggested_output_location(const std::optional<std::string> &suggested_path);

// stem + "." + extension ("dat" for directory formats), the stem from the suggested name, else
// from the current file name, else "converted".
std::string suggested_output_file_name(std::string_view suggested_name,
                                       const std::optional<std::string> &current_file_name, std::string_view format);

// The folder output inside a chosen folder: <folder>/<stem>-<directory_output_suffix(to)>.
std::string directory_output_destination(std::string_view folder, std::string_view suggested_name,
                                         std::string_view to);

// What a confirmed dialog answered: a file-system path or a file URL.
struct DialogChoice {
    enum class Kind { Path, Url };
    Kind kind = Kind::Path;
    std::string text;

    static DialogChoice path(std::string text) { return {Kind::Path, std::move(text)}; }
    static DialogChoice url(std::string text) { return {Kind::Url, std::move(text)}; }
};

// The chosen path as text; a URL that names no local path fails with
// "resolve selected path: URL is not a valid path".
Result<std::string> selected_path(const DialogChoice &choice);

}  // namespace vaxo
