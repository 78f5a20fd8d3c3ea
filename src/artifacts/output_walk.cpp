/*
 * Recursively visits every regular file under a staged output, using lstat so that no link is
 * followed. It stops at the first error from the file system, from an entry of a refused kind, or
 * from the visitor.
 */
#include "artifacts/output_walk.h"

#include <dirent.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

Status walk_output(const std::string &path, const OutputWalkTexts &texts, const OutputFileVisitor &visit_file) {
    struct stat st;
    // lstat rather than stat, so a symbolic link is seen as itself and refused below instead of
    // being followed.
    if (lstat(path.c_str(), &st) != 0)
        return make_error(texts.inspect + path + ": " + os_message(errno));
    if (S_ISREG(st.st_mode))
        return visit_file(path, st);
    if (S_ISLNK(st.st_mode))
        return make_error("artifact must not contain symbolic links: " + path);
    if (!S_ISDIR(st.st_mode))
        return make_error(texts.not_a_file + path);

    DIR *dir = opendir(path.c_str());
    if (!dir)
        return make_error("read artifact directory " + path + ": " + os_message(errno));
    Status status;
    while (true) {
        // readdir answers null both at the end and on error; errno is cleared first so only a
        // non-zero value marks a failed read.
        errno = 0;
        dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                status = make_error("read artifact entry: " + os_message(errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Recursion goes as deep as the folders nest; the first failing child ends the loop, and
        // the directory is still closed below.
        status = walk_output(join_path(path, name), texts, visit_file);
        if (status.is_error())
            break;
    }
    closedir(dir);
    return status;
}

}  // namespace vaxo
