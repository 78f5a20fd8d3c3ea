#include "core/path_locations.h"

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/paths.h"

namespace vaxo {

namespace {

std::string join_components(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) {
        if (part == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += part;
    }
    return out.empty() ? "." : out;
}

// Paths here stay the bytes the system calls take: a name that is not UTF-8 must be checked in
// the form it is written in, never in a converted form naming another place.
std::string absolute_bytes(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char *cwd = ::getcwd(nullptr, 0);
    std::string base = cwd ? cwd : ".";
    free(cwd);
    return join_path(base, path);
}

std::optional<std::string> canonical_bytes_of(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out = resolved;
    free(resolved);
    return out;
}

}  // namespace

// Where a target would land: its deepest existing ancestor resolved, the rest appended as
// written ("." dropped, ".." taken lexically). The final component itself is never resolved,
// since targets are replaced without following links.
std::string target_location(const std::string &path) {
    auto parts = path_components(absolute_bytes(path));
    std::vector<std::string> rest;
    std::string resolved;
    if (!parts.empty()) {
        rest.push_back(parts.back());
        parts.pop_back();
    }
    while (!parts.empty()) {
        if (auto canonical = canonical_bytes_of(join_components(parts))) {
            resolved = *canonical;
            break;
        }
        rest.push_back(parts.back());
        parts.pop_back();
    }
    auto location = path_components(resolved.empty() ? std::string("/") : resolved);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (*it == "..") {
            if (location.size() > 1)
                location.pop_back();
        } else if (*it != ".") {
            location.push_back(*it);
        }
    }
    return join_components(location);
}

std::string protected_location(const std::string &path) {
    if (auto canonical = canonical_bytes_of(path))
        return *canonical;
    return target_location(path);
}

bool path_lies_within(const std::string &path, const std::string &root) {
    return path_starts_with(target_location(path), protected_location(root));
}

}  // namespace vaxo
