#pragma once
// SHA-256 of artifact files: one file, or many at once on every core.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace vaxo {

struct FileDigest {
    std::string sha256;
    uint64_t size_bytes = 0;  // the bytes read while digesting
};

Result<FileDigest> sha256_file(const std::string &path);

struct FileToDigest {
    std::string path;
    uint64_t size_hint = 0;  // the size seen when the file was found; only orders the work
};

// The digests of `files`, in their order. A failure answers the error of the first file in that
// order that failed, as a one-by-one loop that stops at its first failure would.
Result<std::vector<FileDigest>> sha256_files(const std::vector<FileToDigest> &files);

}  // namespace vaxo
