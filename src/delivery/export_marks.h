#pragma once
// What an export's record says of an entry, so that the next start can tell the export's own copy
// from whatever stands at its place now. A device and inode pair names a file only while it
// exists: a file saved after the copy was deleted may get the same number. So a mark holds the
// birth of the object too (its birth time, and the inode's generation where the file system keeps
// one), and, to tell an unchanged copy from one the user edited in place, its size and the time
// its content last changed. The change time (ctime) is not kept: the export's own move into place
// changes it after the record is written; a write, a truncation or a new entry changes the content
// time as well.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vaxo {

struct FileMark {
    dev_t device = 0;
    ino_t inode = 0;
    char kind = '?';  // 'f' file, 'd' folder, 'l' link, 'o' anything else
    std::optional<std::pair<int64_t, uint32_t>> birth;
    std::optional<uint64_t> generation;
    uint64_t size = 0;
    std::pair<int64_t, uint32_t> modified{0, 0};
};

// The entry `name` of the open folder `dir` as it is now (a link not followed); none when missing.
std::optional<FileMark> mark_at(int dir, const std::string &name);
// The object open as `fd`.
std::optional<FileMark> mark_of(int fd);

// Whether two marks are of one object: the same device, inode and kind, born at the same moment
// (by its birth time or its generation, whichever both know). Without either it is never proved.
bool same_object(const FileMark &a, const FileMark &b);
// The same object, with the same size (a file's) and content time.
bool unchanged(const FileMark &was, const FileMark &is);

// A mark as record fields (device and inode first, then kind, birth, generation, size, content
// time) and back; kMarkFields of them.
inline constexpr size_t kMarkFields = 7;
std::vector<std::string> mark_fields(const FileMark &mark);
std::optional<FileMark> mark_from_fields(const std::vector<std::string> &fields, size_t at);

// Every entry below a folder tree (relative paths, "/" between components), with its mark.
using TreeMarks = std::map<std::string, FileMark>;
// The marks of the entries below the folder `name` of `dir` (the folder's own mark is not among
// them); a failure when the tree cannot be read whole.
Result<TreeMarks> tree_marks_at(int dir, const std::string &name);

}  // namespace vaxo
