#pragma once
// Small file-system helpers of the engine. Paths are judged without following a final symbolic link
// where removal is concerned, so a link is never followed into someone else's files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo::engine {

// Text after the last dot of the final component; none for "name" or ".name".
std::string extension_of(const std::string &path);

// Replaces the extension (or appends ".ext" when there is none).
std::string replace_extension(const std::string &path, const std::string &ext);

std::string lower_ascii(std::string text);

// Removes a file, link or whole directory; a missing path is no error.
Status remove_path(const std::filesystem::path &path);

Result<std::uint64_t> file_bytes(const std::filesystem::path &path);

bool is_file(const std::filesystem::path &path);
bool is_dir(const std::filesystem::path &path);

// Writes the whole text with one descriptor, replacing an existing file; never writes through a
// symbolic link.
Status write_text_file(const std::filesystem::path &path, std::string_view text);
Result<std::string> read_text_file(const std::filesystem::path &path);

std::string os_error(int err);

// Whole reads and writes on a descriptor, retried after short transfers and interruptions. The
// position-taking forms leave the file offset alone (several threads may share the descriptor).
// Failures answer false with errno set; a read that meets the end of the file sets EIO.
bool read_fully_at(int fd, void *into, std::size_t bytes, std::uint64_t offset);
bool write_fully(int fd, const void *data, std::size_t bytes);
bool write_fully_at(int fd, const void *data, std::size_t bytes, std::uint64_t offset);

}  // namespace vaxo::engine
