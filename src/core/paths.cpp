/*
 * Path text helpers that mostly work on the list from path_components, so their answers ignore
 * repeated and trailing separators; with_extension edits the text itself, so the part it keeps
 * stays as written. The directory helpers read the current directory or resolve through realpath
 * and pass results through lossy_utf8. Removal uses descriptor-relative system calls that never
 * follow a symbolic link: remove_path_at inspects the entry, remove_tree_at opens a directory, and
 * remove_dir_contents empties it depth first before the directory itself is unlinked.
 */
#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utf8.h"

namespace vaxo {

std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    size_t i = 0;
    // An absolute path gives the "/" marker once, however many slashes lead it: "//a/./b/" gives
    // "/", "a", "b".
    if (!path.empty() && path[0] == '/') {
        out.emplace_back("/");
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    bool first = true;
    while (i < path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(i, end - i);
        if (!part.empty()) {
            if (part == ".") {
                // Only a "." that is the first component of a relative path survives: "././a"
                // gives ".", "a", while "/." and "a/." drop it.
                if (first && out.empty())
                    out.emplace_back(".");
            } else {
                out.emplace_back(part);
            }
            first = false;
        }
        i = end + 1;
    }
    return out;
}

bool path_starts_with(std::string_view path, std::string_view base) {
    auto p = path_components(path);
    auto b = path_components(base);
    // An empty base has no components, so every path starts with it; a relative path never starts
    // with an absolute base, since "/" is compared like any name.
    if (b.size() > p.size())
        return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i])
            return false;
    return true;
}

bool path_equals(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::optional<std::string> file_name(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty())
        return std::nullopt;
    const std::string &last = parts.back();
    // ".." is kept as a component, so "a/.." has no file name; "/" is the last component only for
    // the root itself.
    if (last == "/" || last == "." || last == "..")
        return std::nullopt;
    return last;
}

std::optional<std::string> path_extension(std::string_view path) {
    auto name = file_name(path);
    if (!name)
        return std::nullopt;
    size_t dot = name->rfind('.');
    // A leading dot marks no extension, so ".profile" has none and is its own stem; "x." has its
    // dot at 1 and so the empty extension.
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> file_stem(std::string_view path) {
    auto name = file_name(path);
    if (!name)
        return std::nullopt;
    size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name->substr(0, dot);
}

namespace {
// Position just after the last name component in the text, and its start; trailing "/" and "."
// components are ignored the way path_components ignores them.
bool locate_final_name(std::string_view path, size_t *start, size_t *end) {
    // Scans from the end: "dir/x.txt/" gives start 4 and end 9. A "." after the first position is
    // skipped the way path_components skips it, while a leading "." or any ".." gives no name,
    // matching file_name.
    size_t e = path.size();
    while (true) {
        while (e > 0 && path[e - 1] == '/')
            --e;
        if (e == 0)
            return false;
        size_t s = path.rfind('/', e - 1);
        s = (s == std::string_view::npos) ? 0 : s + 1;
        std::string_view part = path.substr(s, e - s);
        if (part == "." && s != 0) {
            e = s;
            continue;
        }
        if (part == "." || part == "..")
            return false;
        *start = s;
        *end = e;
        return true;
    }
}
}  // namespace

std::string with_extension(std::string_view path, std::string_view ext) {
    size_t s, e;
    if (!locate_final_name(path, &s, &e))
        return std::string(path);
    std::string_view name = path.substr(s, e - s);
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string_view::npos || dot == 0) ? std::string(name) : std::string(name.substr(0, dot));
    // The text before the name is kept as written and trailing separators are dropped: "d//a.txt/"
    // with "md" gives "d//a.md", and an empty ext strips the extension.
    std::string out(path.substr(0, s));
    out += stem;
    if (!ext.empty()) {
        out += '.';
        out += ext;
    }
    return out;
}

bool has_parent(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty())
        return false;
    // A bare name counts as having a parent (".") here; only the root and a path with no
    // components do not.
    if (parts.size() == 1 && parts[0] == "/")
        return false;
    return true;
}

std::string parent_dir(std::string_view path) {
    auto parts = path_components(path);
    // Works on the text alone, never the disk: "/a" gives "/", "./a" gives ".", and "a/.." gives
    // "a".
    if (parts.size() <= 1) {
        if (parts.size() == 1 && parts[0] == "/")
            return "/";
        return ".";
    }
    parts.pop_back();
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "/") {
            out.assign(1, '/');
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string join_path(std::string_view base, std::string_view rest) {
    if (!rest.empty() && rest[0] == '/')
        return std::string(rest);
    if (base.empty())
        return std::string(rest);
    std::string out(base);
    if (out.back() != '/')
        out += '/';
    out += rest;
    return out;
}

std::optional<std::string> current_directory() {
    std::string buffer(PATH_MAX, '\0');
    while (true) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr)
            return lossy_utf8(buffer.c_str());
        // Only a buffer that is too small is retried, doubling each time; any other failure, such
        // as a removed current directory, gives none.
        if (errno != ERANGE)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string absolute_path(std::string_view path) {
    if (!path.empty() && path[0] == '/')
        return lossy_utf8(path);
    auto cwd = current_directory();
    return lossy_utf8(join_path(cwd ? *cwd : std::string("."), path));
}

std::optional<std::string> canonical_path(std::string_view path) {
    char *resolved = realpath(std::string(path).c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out = lossy_utf8(resolved);
    free(resolved);
    return out;
}

namespace {

// Removes the entries of an open directory without following links, then nothing else.
int remove_dir_contents(int dirfd, std::string *failed_path, const std::string &dir_path) {
    // On success the DIR owns dirfd and the closedir below closes it; on failure it is closed
    // here, so the descriptor passed in is always used up.
    DIR *dir = fdopendir(dirfd);
    if (!dir) {
        int e = errno;
        close(dirfd);
        *failed_path = dir_path;
        return e;
    }
    int result = 0;
    while (true) {
        // readdir returns null both at the end and on an error, so errno is cleared first to tell
        // the two apart.
        errno = 0;
        dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                result = errno;
                *failed_path = dir_path;
            }
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string child = join_path(dir_path, name);
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since readdir is skipped, so a tree being emptied at the same
            // time causes no failure.
            if (errno == ENOENT)
                continue;
            result = errno;
            *failed_path = child;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry became a symbolic link after fstatat,
            // instead of descending into where it points.
            int sub = openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                result = errno;
                *failed_path = child;
                break;
            }
            // The first failure anywhere below stops the whole walk, with failed_path naming the
            // deepest entry involved.
            result = remove_dir_contents(sub, failed_path, child);
            if (result != 0)
                break;
            if (unlinkat(dirfd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                result = errno;
                *failed_path = child;
                break;
            }
        } else if (unlinkat(dirfd, entry->d_name, 0) != 0 && errno != ENOENT) {
            result = errno;
            *failed_path = child;
            break;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

namespace {

Status remove_tree_at(int dir, const std::string &name) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return make_error(std::strerror(errno));
    std::string failed;
    // remove_dir_contents uses up fd whether it succeeds or fails, so nothing here closes it.
    int e = remove_dir_contents(fd, &failed, name);
    if (e != 0)
        return make_error(std::strerror(e));
    if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return make_error(std::strerror(errno));
    return {};
}

}  // namespace

Status remove_tree(const std::string &path) { return remove_tree_at(AT_FDCWD, path); }

Status remove_path(std::string_view path_view) {
    std::string path(path_view);
    return remove_path_at(AT_FDCWD, path, path);
}

Status remove_path_at(int dir, const std::string &name, std::string_view shown) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW inspects a link itself, so a link to a directory is unlinked as one
    // entry and what it points to is left alone.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return make_error("inspect existing output " + lossy_utf8(shown) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        if (auto removed = remove_tree_at(dir, name); removed.is_error())
            return in_context("remove existing directory " + lossy_utf8(shown) + ": ", removed.failure());
        return {};
    }
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
        return make_error("remove existing output " + lossy_utf8(shown) + ": " + std::strerror(errno));
    return {};
}

}  // namespace vaxo
