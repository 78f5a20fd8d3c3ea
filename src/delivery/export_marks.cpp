/*
 * Takes the identity of entries in the user's folders and compares such identities. mark_of_entry
 * reads device, inode, kind, birth time, size and modification time with statx, without following
 * links, and can also read the inode generation by ioctl. same_object accepts two marks only when
 * device, inode and kind agree and at least one of birth or generation is present in both and
 * equal; unchanged also requires equal size and modification time. mark_fields and
 * mark_from_fields turn a mark into seven text fields and back for the export record, and
 * tree_marks_at marks every entry below a folder.
 */
#include "delivery/export_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace vaxo {

namespace {

// Only four kinds are told apart; devices, pipes and sockets all become 'o'.
char kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return 'f';
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISLNK(mode))
        return 'l';
    return 'o';
}

// The ioctl fills an int. Converting it through unsigned int keeps -1 as 4294967295 instead of
// sign-extending it to the largest 64-bit value.
std::optional<uint64_t> generation_of(int fd) {
    int generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(static_cast<unsigned int>(generation));
}

// The inode's generation, where the file system keeps one (ext4, XFS, btrfs). Only files and
// folders are opened for it: opening a device or a pipe someone put there could wait or act.
std::optional<uint64_t> generation_at(int dir, const std::string &name, char kind) {
    if (kind != 'f' && kind != 'd')
        return std::nullopt;
    // O_NOFOLLOW keeps a link swapped in after the statx from being opened, and O_NONBLOCK keeps
    // the open from waiting.
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    return generation_of(fd.get());
}

// Seconds parse as signed because times before the epoch are negative. The nanoseconds go through
// the unsigned number below.
std::optional<int64_t> signed_number(const std::string &text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<uint64_t> number(const std::string &text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The moment {12, 5} gives "12.5", meaning twelve seconds and five nanoseconds, not half a second;
// moment_from reads it back the same way.
std::string moment_field(const std::pair<int64_t, uint32_t> &moment) {
    return std::to_string(moment.first) + "." + std::to_string(moment.second);
}

std::optional<std::pair<int64_t, uint32_t>> moment_from(const std::string &text) {
    size_t dot = text.find('.');
    if (dot == std::string::npos)
        return std::nullopt;
    auto seconds = signed_number(text.substr(0, dot));
    auto nanoseconds = number(text.substr(dot + 1));
    // The nanoseconds part must be below one second. A missing dot or an unreadable part also
    // answers none.
    if (!seconds || !nanoseconds || *nanoseconds >= 1000000000)
        return std::nullopt;
    return std::pair<int64_t, uint32_t>{*seconds, static_cast<uint32_t>(*nanoseconds)};
}

std::optional<FileMark> mark_of_entry(int dir, const std::string &name, bool generation);

Status walk(int dir, const std::string &prefix, TreeMarks &marks) {
    // Lists through a duplicate descriptor, because closedir closes the descriptor it was given
    // and `dir` must stay open for the caller. The duplicate shares the file offset, hence the
    // rewinddir.
    int listing_fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return make_error(os_message(errno));
    DIR *listing = fdopendir(listing_fd);
    if (!listing) {
        int e = errno;
        close(listing_fd);
        return make_error(os_message(e));
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closer(listing, closedir);
    rewinddir(listing);
    while (true) {
        errno = 0;
        dirent *entry = readdir(listing);
        if (!entry)
            return errno == 0 ? Status{} : make_error(os_message(errno));
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The entries of a copy whose folder is proved by its own mark: the birth time tells them
        // apart, without opening each once more for its generation.
        auto mark = mark_of_entry(dir, name, false);
        if (!mark)
            return make_error("an entry went while it was looked at");
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        // Keys are paths relative to the root of the walk, joined with '/', as in "sub/a.txt". The
        // root itself gets no entry.
        marks[relative] = *mark;
        if (mark->kind == 'd') {
            // Subfolders are opened without following links, so a link that took a folder's place
            // after its mark was taken fails the walk instead of leading elsewhere.
            UniqueFd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.ok())
                return make_error(os_message(errno));
            TRY(walk(sub.get(), relative, marks));
        }
    }
}

}  // namespace

namespace {

// The mark, with the generation (one more open of the entry) only when asked.
std::optional<FileMark> mark_of_entry(int dir, const std::string &name, bool generation) {
    struct statx st {};
    // An empty name together with AT_EMPTY_PATH marks the object `dir` itself; this is the path
    // mark_of takes.
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
    if (statx(dir, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return std::nullopt;
    FileMark mark;
    mark.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    mark.inode = static_cast<ino_t>(st.stx_ino);
    mark.kind = kind_of(st.stx_mode);
    // The birth is kept only when the file system reported it; otherwise it stays none.
    if (st.stx_mask & STATX_BTIME)
        mark.birth = std::pair<int64_t, uint32_t>{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    if (generation)
        mark.generation = name.empty() ? generation_of(dir) : generation_at(dir, name, mark.kind);
    // Only regular files record a size. Every other kind records 0, so for those kinds unchanged
    // rests on identity and modification time.
    mark.size = mark.kind == 'f' ? st.stx_size : 0;
    mark.modified = {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
    return mark;
}

}  // namespace

std::optional<FileMark> mark_at(int dir, const std::string &name) { return mark_of_entry(dir, name, true); }

std::optional<FileMark> mark_of(int fd) { return mark_at(fd, ""); }

bool same_object(const FileMark &a, const FileMark &b) {
    if (a.device != b.device || a.inode != b.inode || a.kind != b.kind)
        return false;
    // With equal births and a generation missing on one side, the answer is true. With no birth
    // and no generation on either side, the answer is false even when device and inode match.
    bool proved = false;
    if (a.birth && b.birth) {
        if (*a.birth != *b.birth)
            return false;
        proved = true;
    }
    if (a.generation && b.generation) {
        if (*a.generation != *b.generation)
            return false;
        proved = true;
    }
    return proved;
}

bool unchanged(const FileMark &was, const FileMark &is) {
    return same_object(was, is) && was.size == is.size && was.modified == is.modified;
}

std::vector<std::string> mark_fields(const FileMark &mark) {
    return {std::to_string(mark.device),
            std::to_string(mark.inode),
            std::string(1, mark.kind),
            mark.birth ? moment_field(*mark.birth) : "-",
            mark.generation ? std::to_string(*mark.generation) : "-",
            std::to_string(mark.size),
            moment_field(mark.modified)};
}

std::optional<FileMark> mark_from_fields(const std::vector<std::string> &fields, size_t at) {
    // Refuses to read past the end of the fields. Every field must parse: "-" means an absent
    // birth or generation, and any other unreadable text makes the whole mark none.
    if (at + kMarkFields > fields.size())
        return std::nullopt;
    auto device = number(fields[at]);
    auto inode = number(fields[at + 1]);
    auto size = number(fields[at + 5]);
    auto modified = moment_from(fields[at + 6]);
    const std::string &kind = fields[at + 2];
    if (!device || !inode || !size || !modified || kind.size() != 1)
        return std::nullopt;
    FileMark mark;
    mark.device = static_cast<dev_t>(*device);
    mark.inode = static_cast<ino_t>(*inode);
    mark.kind = kind[0];
    if (fields[at + 3] != "-") {
        mark.birth = moment_from(fields[at + 3]);
        if (!mark.birth)
            return std::nullopt;
    }
    if (fields[at + 4] != "-") {
        mark.generation = number(fields[at + 4]);
        if (!mark.generation)
            return std::nullopt;
    }
    mark.size = *size;
    mark.modified = *modified;
    return mark;
}

Result<TreeMarks> tree_marks_at(int dir, const std::string &name) {
    // The root is opened without following a link. Its own mark is not in the result, only the
    // marks of what lies below it.
    UniqueFd root(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.ok())
        return make_error(os_message(errno));
    TreeMarks marks;
    TRY(walk(root.get(), "", marks));
    return marks;
}

}  // namespace vaxo
