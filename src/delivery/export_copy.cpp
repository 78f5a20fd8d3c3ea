#include "delivery/export_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/parallel_work.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "delivery/export_refusal.h"

namespace vaxo {

namespace {

std::string display(const std::string &path) { return lossy_utf8(path); }

// A step on the private staged output (its reads).
Error failure(const std::string &step, const std::string &path, int code) {
    return make_error(step + display(path) + ": " + os_message(code));
}
// A step at the destination: coded when the system refuses to write there.
Error write_failure(const std::string &step, const std::string &path, int code) {
    return destination_failure(step + display(path), code);
}

// Moves every byte from `in` to `out`: copy_file_range, then sendfile, then read/write.
int copy_bytes(int in, int out) {
    bool try_range = true;
    bool try_sendfile = true;
    constexpr size_t kChunk = size_t(1) << 30;
    while (try_range) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF ||
            errno == EPERM || errno == ETXTBSY)
            try_range = false;
        else
            return errno;
    }
    while (try_sendfile) {
        ssize_t n = sendfile(out, in, nullptr, kChunk);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == ENOSYS)
            try_sendfile = false;
        else
            return errno;
    }
    constexpr size_t kBuffer = size_t(1) << 20;
    std::unique_ptr<char[]> buffer(new char[kBuffer]);
    while (true) {
        ssize_t n = read(in, buffer.get(), kBuffer);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
    }
}

// How a copied file reaches the disk: flushed before the copy answers, or only started on its way
// there, for a caller that flushes the whole file system once every copy is made.
enum class Flush { Now, Started };

// Copies the regular file `name` of `src_dir` onto `name` of `dst_dir` (replacing a file there,
// never following a link at the target). Answers errno, 0 on success.
int copy_file_at(int src_dir, const char *src_name, int dst_dir, const char *dst_name, Flush flush) {
    // Non-blocking, so an entry swapped for a pipe since it was listed cannot stall the copy; the
    // flag changes nothing for a regular file.
    UniqueFd in(openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok())
        return errno;
    struct stat st;
    if (fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    UniqueFd out(openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out.ok())
        return errno;
    if (st.st_size > 0) {
        if (int e = copy_bytes(in.get(), out.get()))
            return e;
    }
    if (fchmod(out.get(), st.st_mode & 07777) != 0)
        return errno;
    if (flush == Flush::Started) {
        // Writing starts now, beside the copies still to come, so the final flush finds little
        // left to do. Only a hint: a write error surfaces at that flush.
        (void)sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        return 0;
    }
    // An export is reported only once its bytes are on disk.
    if (fsync(out.get()) != 0)
        return errno;
    return 0;
}

enum class EntryKind { File, Directory, Link, Other };

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Directory;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

// A source directory and the target directory its copy goes into, open while anything queued
// still needs them.
struct DirPair {
    DirPair(int src_fd, int dst_fd) : src(src_fd), dst(dst_fd) {}
    UniqueFd src;
    UniqueFd dst;
};

// The copy of one directory tree: a walk makes the target folders and queues the files, whose
// bytes are then copied on several cores at once (threads from the process-wide budget the
// digests share). Queued files are copied in bounded batches, so the open directories stay few
// however large the tree. Nothing is flushed file by file: the caller flushes the whole target
// file system once, after the last copy (one flush costs what one file's flush does, where a
// flush per file waits for the disk tens of thousands of times).
class TreeCopy {
public:
    Status add_file(const std::shared_ptr<DirPair> &dir, const char *name, std::string src_path, std::string dst_path) {
        m_files.push_back({dir, name, std::move(src_path), std::move(dst_path)});
        return m_files.size() >= kMaxQueuedFiles ? copy_queued_files() : Status{};
    }
    Status copy_queued_files() {
        std::vector<std::optional<Error>> failures(m_files.size());
        std::atomic<size_t> first_failure{m_files.size()};
        run_in_parallel(m_files.size(), usable_cores(), [&](size_t, size_t item) {
            if (item > first_failure.load(std::memory_order_relaxed))
                return;
            if (auto failed = copy_queued(m_files[item])) {
                failures[item] = std::move(failed);
                size_t seen = first_failure.load();
                while (item < seen && !first_failure.compare_exchange_weak(seen, item)) {
                }
            }
        });
        m_files.clear();
        for (std::optional<Error> &failed : failures)
            if (failed)
                return std::move(*failed);
        return {};
    }

private:
    static constexpr size_t kMaxQueuedFiles = 4096;

    struct QueuedFile {
        std::shared_ptr<DirPair> dir;
        std::string name;
        std::string src_path;
        std::string dst_path;
    };

    // The failure, none on success.
    static std::optional<Error> copy_queued(const QueuedFile &file) {
        int e = copy_file_at(file.dir->src.get(), file.name.c_str(), file.dir->dst.get(), file.name.c_str(),
                             Flush::Started);
        if (e == 0)
            return std::nullopt;
        struct stat st;
        if (e == ELOOP && fstatat(file.dir->src.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return make_error("refusing to publish symbolic link: " + display(file.src_path));  // became a link since listed
        return write_failure("copy staged output ", file.dst_path, e);
    }

    std::vector<QueuedFile> m_files;
};

Status copy_directory_contents(const std::shared_ptr<DirPair> &dir, const std::string &src_path,
                               const std::string &dst_path, TreeCopy &tree);

// One entry of a directory being copied; `known` is the listing's type when it gave one.
Status copy_entry(const std::shared_ptr<DirPair> &dir, const char *name, const std::string &src_path,
                  const std::string &dst_path, std::optional<EntryKind> known, TreeCopy &tree) {
    EntryKind kind;
    if (known) {
        kind = *known;
    } else {
        struct stat st;
        if (fstatat(dir->src.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure("inspect staged output ", src_path, errno);
        kind = kind_of(st.st_mode);
    }
    switch (kind) {
    case EntryKind::Link:
        return make_error("refusing to publish symbolic link: " + display(src_path));
    case EntryKind::File:
        return tree.add_file(dir, name, src_path, dst_path);
    case EntryKind::Directory: {
        if (mkdirat(dir->dst.get(), name, 0777) != 0)
            return write_failure("create output directory ", dst_path, errno);
        int sub_src = openat(dir->src.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_src < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return copy_entry(dir, name, src_path, dst_path, std::nullopt, tree);
            return failure("read staged output directory ", src_path, errno);
        }
        int sub_dst = openat(dir->dst.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        auto sub = std::make_shared<DirPair>(sub_src, sub_dst);
        if (!sub->dst.ok())
            return write_failure("create output directory ", dst_path, errno);
        return copy_directory_contents(sub, src_path, dst_path, tree);
    }
    case EntryKind::Other:
        break;
    }
    return make_error("staged output is neither a file nor a directory: " + display(src_path));
}

Status copy_directory_contents(const std::shared_ptr<DirPair> &dir, const std::string &src_path,
                               const std::string &dst_path, TreeCopy &tree) {
    int list_fd = fcntl(dir->src.get(), F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0)
        return failure("read staged output directory ", src_path, errno);
    DIR *listing = fdopendir(list_fd);
    if (!listing) {
        int e = errno;
        close(list_fd);
        return failure("read staged output directory ", src_path, e);
    }
    std::unique_ptr<DIR, int (*)(DIR *)> closer(listing, closedir);
    rewinddir(listing);
    while (true) {
        errno = 0;
        dirent *entry = readdir(listing);
        if (!entry) {
            if (errno != 0)
                return make_error("read staged output entry: " + os_message(errno));
            return {};
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::optional<EntryKind> known;
        switch (entry->d_type) {
        case DT_REG:
            known = EntryKind::File;
            break;
        case DT_DIR:
            known = EntryKind::Directory;
            break;
        case DT_LNK:
            known = EntryKind::Link;
            break;
        case DT_UNKNOWN:
            break;
        default:
            known = EntryKind::Other;
        }
        TRY(copy_entry(dir, entry->d_name, join_path(src_path, name), join_path(dst_path, name), known, tree));
    }
}

// The copy into `target_name` of `target_dir`; `target_error`, when not 0, is why that directory
// could not be opened, answered once the source has been looked at.
Status copy_into(const std::string &source, int target_dir, const std::string &target_name, const std::string &shown,
                 int target_error) {
    struct stat st;
    if (lstat(source.c_str(), &st) != 0)
        return failure("inspect staged output ", source, errno);
    EntryKind kind = kind_of(st.st_mode);
    if (kind == EntryKind::Link)
        return make_error("refusing to publish symbolic link: " + display(source));
    if (kind == EntryKind::Other)
        return make_error("staged output is neither a file nor a directory: " + display(source));

    auto source_name = file_name(source);
    UniqueFd source_parent(open(parent_dir(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A NUL byte would cut every call short and write elsewhere; a nameless target names nothing.
    int e = target_error != 0                                                    ? target_error
            : target_name.empty() || target_name.find('\0') != std::string::npos ? EINVAL
            : !source_name                                                       ? EINVAL
            : !source_parent.ok()                                                ? errno
                                                                                 : 0;
    if (e != 0) {
        if (kind == EntryKind::File)
            return write_failure("copy staged output ", shown, e);
        return write_failure("create output directory ", shown, e);
    }
    if (kind == EntryKind::File) {
        e = copy_file_at(source_parent.get(), source_name->c_str(), target_dir, target_name.c_str(), Flush::Now);
        if (e == ELOOP) {
            struct stat again;
            if (lstat(source.c_str(), &again) == 0 && S_ISLNK(again.st_mode))
                return make_error("refusing to publish symbolic link: " + display(source));
        }
        if (e != 0)
            return write_failure("copy staged output ", shown, e);
        return {};
    }
    if (mkdirat(target_dir, target_name.c_str(), 0777) != 0)
        return write_failure("create output directory ", shown, errno);
    int src_dir = openat(source_parent.get(), source_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src_dir < 0) {
        if (errno == ELOOP)
            return make_error("refusing to publish symbolic link: " + display(source));
        return failure("read staged output directory ", source, errno);
    }
    int dst_dir = openat(target_dir, target_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    auto root = std::make_shared<DirPair>(src_dir, dst_dir);
    if (!root->dst.ok())
        return write_failure("create output directory ", shown, errno);
    TreeCopy tree;
    TRY(copy_directory_contents(root, source, shown, tree));
    TRY(tree.copy_queued_files());
    // Every file and folder of the tree, on disk at once: a flush of the file system holding the
    // copy (which reports any write that failed since the copy's folder was opened) covers the
    // folders' entries as well as the files' bytes.
    if (syncfs(root->dst.get()) != 0)
        return write_failure("copy staged output ", shown, errno);
    return {};
}

}  // namespace

Status copy_path(const std::string &source, const std::string &target, const std::string &shown_target) {
    const std::string &shown = shown_target.empty() ? target : shown_target;
    if (target.find('\0') != std::string::npos)
        return copy_into(source, -1, "", shown, EINVAL);
    std::string parent = parent_dir(target);
    if (auto created = create_directories(parent); created.is_error())
        return in_context("create output parent " + display(parent) + ": ", created.failure());
    UniqueFd target_parent(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int error = target_parent.ok() ? 0 : errno;
    return copy_into(source, target_parent.get(), file_name(target).value_or(""), shown, error);
}

Status copy_path_at(const std::string &source, int target_dir, const std::string &target_name,
                    const std::string &shown) {
    return copy_into(source, target_dir, target_name, shown, 0);
}

Status sync_directory_at(int dir, const std::string &shown) {
    if (fsync(dir) != 0)
        return write_failure("sync export directory ", shown, errno);
    return {};
}

}  // namespace vaxo
