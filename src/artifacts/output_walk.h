#pragma once
// The walk over a staged output shared by measurement and artifact registration: directories are
// entered, regular files handed to the visitor, and a symbolic link or any other kind of entry
// ends the walk. Nothing is followed.
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/result.h"

namespace vaxo {

struct OutputWalkTexts {
    const char *inspect;     // "inspect artifact " + path + ": " + cause
    const char *not_a_file;  // + path, for pipes, sockets and devices
};

using OutputFileVisitor = std::function<Status(const std::string &path, const struct stat &info)>;

Status walk_output(const std::string &path, const OutputWalkTexts &texts, const OutputFileVisitor &visit_file);

}  // namespace vaxo
