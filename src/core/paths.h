#pragma once
// Path text helpers with component semantics: repeated separators collapse, "." components vanish
// except at the start, ".." is kept, a trailing separator is ignored. Unlike std::filesystem,
// "a/b/" has the final component "b", ".." has none, and "x." has the (empty) extension "".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

// Components of a path: "/" first for an absolute path, then the names ("." only at the start).
std::vector<std::string> path_components(std::string_view path);

// Component-wise prefix test: "/a/b/c" starts with "/a/b" and "/a/b/", but not with "/a/bc".
bool path_starts_with(std::string_view path, std::string_view base);

// Component-wise equality ("a//b/" equals "a/b").
bool path_equals(std::string_view a, std::string_view b);

// The final component when it is a name (not a root, "." or "..").
std::optional<std::string> file_name(std::string_view path);

// Text after the last dot of the final component; none without a dot or when the only dot leads.
std::optional<std::string> path_extension(std::string_view path);

// The final component without its extension.
std::optional<std::string> file_stem(std::string_view path);

// Replaces the extension (or appends "." + ext when there is none). A path without a final
// name is returned unchanged.
std::string with_extension(std::string_view path, std::string_view ext);

// The containing directory; "." when the path has no parent (a bare name, or empty).
std::string parent_dir(std::string_view path);

// Whether the path has a parent directory at all ("/" and "" do not).
bool has_parent(std::string_view path);

// Joins `rest` under `base`; an absolute `rest` replaces `base`.
std::string join_path(std::string_view base, std::string_view rest);

// A path made absolute against the current directory ("." when it cannot be read); nothing is
// resolved or normalised; invalid UTF-8 is replaced.
std::string absolute_path(std::string_view path);

// The current directory as text, or none when it cannot be read.
std::optional<std::string> current_directory();

// Removes what stands at a path without following a symbolic link: a directory with everything
// below it, anything else as a single entry. A missing path is no error.
Status remove_path(std::string_view path);
// The same for the entry `name` of the open directory `dir` (AT_FDCWD: a path); failures name the
// entry as `shown`.
Status remove_path_at(int dir, const std::string &name, std::string_view shown);

// Removes a directory tree without following links; the error is the operating system's message.
Status remove_tree(const std::string &path);

// Canonical path (links and relative parts resolved), or none.
std::optional<std::string> canonical_path(std::string_view path);

}  // namespace vaxo
