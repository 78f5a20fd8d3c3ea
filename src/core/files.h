#pragma once
// Whole-file reads and writes with the operating system's message on failure.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

// The operating system's message for errno `code`.
std::string os_message(int code);

Result<std::string> read_file(const std::string &path);
// The same for the entry `name` of the open directory `dir`.
Result<std::string> read_file_at(int dir, const std::string &name);
// Reads a regular file whole. A symbolic link at the name is not followed, and a device, pipe or
// socket put there is neither waited on nor read: each is refused with the operating system's
// message (a directory as EISDIR, anything else that is no regular file as EINVAL).
Result<std::string> read_regular_file_no_follow(const std::string &path);
// The same, refusing a file of more than `limit` bytes without reading past the limit: the text of
// EFBIG with the code kFileTooLargeCode.
Result<std::string> read_regular_file_no_follow(const std::string &path, size_t limit);
inline constexpr const char *kFileTooLargeCode = "FILE_TOO_LARGE";
// The last `limit` bytes of a file (all of it when shorter), with the file's size when it was
// opened: for logs that another process appended to, where only the end matters.
struct FileTail {
    std::string bytes;
    uint64_t size = 0;
};
Result<FileTail> read_file_tail(const std::string &path, size_t limit);
// Creates (with `mode` before the umask) or truncates, and writes all bytes.
Status write_file(const std::string &path, std::string_view bytes, unsigned int mode = 0666);
// Replaces the bytes of the existing entry `name` of the open directory `dir`, a symbolic link not
// followed; flushed to disk before it answers with `flush`.
Status overwrite_file_at(int dir, const std::string &name, std::string_view bytes, bool flush);
// A small file (a mark, a flag) written whole, a symbolic link at its name not followed, and put on
// the disk with its entry in its folder before it answers: the errno of the step that failed, 0 once
// all is done. `exclusive`: a file already there is left as it is (EEXIST), else it is rewritten.
int write_file_durably(const std::string &path, std::string_view bytes, bool exclusive,
                       unsigned int mode = 0600);
// Puts the entries of the folder (one made, renamed or removed) on the disk: errno, 0 once done.
int sync_folder(const std::string &folder);
// mkdir -p; each directory it makes gets `mode` (before the umask); an existing one is fine.
Status create_directories(const std::string &path, unsigned int mode = 0777);
// For the application's own data: readable by its user alone.
inline constexpr unsigned int kPrivateDirectoryMode = 0700;
inline constexpr unsigned int kPrivateFileMode = 0600;

enum class FileKind { Missing, File, Directory, Symlink, Other, Unreadable };
// Follows symbolic links.
FileKind file_kind(const std::string &path);
// Does not follow a final symbolic link.
FileKind file_kind_no_follow(const std::string &path);
inline bool is_regular_file(const std::string &path) { return file_kind(path) == FileKind::File; }
inline bool is_directory(const std::string &path) { return file_kind(path) == FileKind::Directory; }

// Which file-system object an entry is: the same pair is the same object while it exists.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &) const = default;
};
// The object open as `fd`; none when it cannot be read.
std::optional<FileIdentity> identity_of(int fd);
// The entry `name` of the open directory `dir` itself (a link is not followed); none when missing.
std::optional<FileIdentity> identity_at(int dir, const std::string &name);

// One line "REDOVovaziviz <text>\n" on the standard error stream, written with one write.
void diagnostic(std::string_view text);

}  // namespace vaxo
