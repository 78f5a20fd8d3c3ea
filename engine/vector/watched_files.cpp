/*
 * Registers a GDAL file-system handler under the /vsiwatched/ prefix that maps each name back to
 * its real path and serves it through stdio streams, keeping the first failed write, flush,
 * truncation, close, or seek of a writable file in one slot shared by every open file and guarded
 * by a mutex. watched_path installs the handler once and builds the prefixed path that GDAL opens,
 * after which GDAL drives the on_ callbacks. take_write_failure hands over and clears that slot,
 * so a caller clears it before a translation and asks again once the written dataset is closed.
 * Each handle remembers its last direction and known offset, so needless seeks cost nothing while
 * switches between reading and writing still reposition the stream.
 */
#include "engine/vector/watched_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace {

constexpr const char *kPrefix = "/vsiwatched/";

std::mutex g_mutex;
std::optional<std::string> g_failure;

// Only the first failure is kept until it is taken; later ones are dropped. An errno of zero is
// reported as EIO, so the message always names some error.
void record_failure(const std::string &what, const std::string &path, int err) {
    std::lock_guard lock(g_mutex);
    // The file's name only: the text reaches reports.
    if (!g_failure) g_failure = what + " " + std::filesystem::path(path).filename().string() + ": " + os_error(err ? err : EIO);
}

// The handler is given names with the prefix taken off, and so without their leading slash.
std::string real(const char *name) { return std::string("/") + (name ? name : ""); }

// The handle GDAL holds for one open file, allocated in on_open and freed only in on_close.
struct WatchedFile {
    std::FILE *file = nullptr;
    std::string path;
    bool writable = false;
    bool appending = false;  // every write goes to the end, wherever the stream stood
    // Which way the stream last moved data; None after a real seek, since that already meets
    // stdio's rule.
    enum class Last { None, Read, Write } last = Last::None;
    // Where the stream stands, while known: drivers seek to where they already are before every
    // record, and a stdio seek writes out the buffer each time.
    std::optional<vsi_l_offset> at = 0;
};

// A stdio stream must be flushed or repositioned between a write and a read.
bool switch_to(WatchedFile &f, WatchedFile::Last next) {
    // A seek by zero from the current place is the repositioning stdio requires; on a writable
    // file it can flush the buffer and fail, so the failure is recorded.
    if (f.last != WatchedFile::Last::None && f.last != next && std::fseek(f.file, 0, SEEK_CUR) != 0) {
        if (f.writable) record_failure("write", f.path, errno);
        return false;
    }
    f.last = next;
    return true;
}

int on_stat(void *, const char *name, VSIStatBufL *buf, int) { return ::stat64(real(name).c_str(), buf); }
int on_unlink(void *, const char *name) { return ::unlink(real(name).c_str()); }
int on_rename(void *, const char *from, const char *to) { return std::rename(real(from).c_str(), real(to).c_str()); }
int on_mkdir(void *, const char *name, long mode) { return ::mkdir(real(name).c_str(), static_cast<mode_t>(mode)); }
int on_rmdir(void *, const char *name) { return ::rmdir(real(name).c_str()); }

char **on_read_dir(void *, const char *name, int max_files) {
    DIR *dir = ::opendir(real(name).c_str());
    if (!dir) return nullptr;
    CPLStringList names;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.AddString(entry->d_name);
        // A max_files of zero or less means no limit; with 2, reading stops after two names.
        if (max_files > 0 && names.size() >= max_files) break;
    }
    ::closedir(dir);
    // The NULL-terminated list goes to the caller, which frees it.
    return names.StealList();
}

void *on_open(void *, const char *name, const char *access) {
    std::string mode = access ? access : "rb";
    // The trailing 'e' is the glibc mode flag for O_CLOEXEC.
    mode += 'e';  // close on exec
    auto file = std::make_unique<WatchedFile>();
    file->path = real(name);
    file->file = std::fopen(file->path.c_str(), mode.c_str());
    if (!file->file) return nullptr;
    // Drivers write in many small pieces; a larger buffer saves system calls.
    std::setvbuf(file->file, nullptr, _IOFBF, 256 << 10);
    // Modes with w, a or + can write: "rb+e" is writable, "rbe" is not, and only writable files
    // record failures on seek or close.
    file->writable = mode.find_first_of("wa+") != std::string::npos;
    file->appending = mode.find('a') != std::string::npos;
    // Appended writes land at the end whatever the offset, so the position is never tracked for
    // this file.
    if (file->appending) file->at.reset();
    return file.release();
}

vsi_l_offset on_tell(void *handle) {
    auto *f = static_cast<WatchedFile *>(handle);
    if (f->at) return *f->at;
    const off_t at = ::ftello(f->file);
    // A failing ftello is answered as offset 0; the position stays unknown, so the next call asks
    // again.
    if (at < 0) return 0;
    if (!f->appending) f->at = static_cast<vsi_l_offset>(at);
    return static_cast<vsi_l_offset>(at);
}

int on_seek(void *handle, vsi_l_offset offset, int whence) {
    auto *f = static_cast<WatchedFile *>(handle);
    // Staying put moves nothing; the switch between reading and writing still seeks (switch_to).
    if (f->at && ((whence == SEEK_SET && offset == *f->at) || (whence == SEEK_CUR && offset == 0))) {
        std::clearerr(f->file);  // as a seek would: no end of file any more
        return 0;
    }
    // A real seek leaves the position unknown until it can be told again.
    f->last = WatchedFile::Last::None;
    f->at.reset();
    if (::fseeko(f->file, static_cast<off_t>(offset), whence) == 0) {
        // Only SEEK_SET tells the new offset without asking; after SEEK_CUR or SEEK_END, on_tell
        // asks ftello once.
        if (whence == SEEK_SET && !f->appending) f->at = offset;
        return 0;
    }
    if (f->writable) record_failure("write", f->path, errno);
    return -1;
}

size_t on_read(void *handle, void *buffer, size_t size, size_t count) {
    auto *f = static_cast<WatchedFile *>(handle);
    if (!switch_to(*f, WatchedFile::Last::Read)) return 0;
    const size_t read = std::fread(buffer, size, count, f->file);
    // After a SEEK_SET to 100, reading 3 items of 4 bytes moves the known offset to 112.
    if (f->at && read == count) *f->at += static_cast<vsi_l_offset>(size) * count;
    else f->at.reset();  // a part of an item may have been taken
    return read;
}

int on_eof(void *handle) { return std::feof(static_cast<WatchedFile *>(handle)->file) ? 1 : 0; }

size_t on_write(void *handle, const void *buffer, size_t size, size_t count) {
    auto *f = static_cast<WatchedFile *>(handle);
    if (!switch_to(*f, WatchedFile::Last::Write)) return 0;
    const size_t written = std::fwrite(buffer, size, count, f->file);
    if (f->at && written == count) *f->at += static_cast<vsi_l_offset>(size) * count;
    else f->at.reset();
    // A short write is recorded with errno as fwrite left it; zero becomes EIO in record_failure.
    if (written != count) record_failure("write", f->path, errno);
    return written;
}

int on_flush(void *handle) {
    auto *f = static_cast<WatchedFile *>(handle);
    if (std::fflush(f->file) == 0) return 0;
    record_failure("write", f->path, errno);
    return -1;
}

int on_truncate(void *handle, vsi_l_offset size) {
    auto *f = static_cast<WatchedFile *>(handle);
    // Buffered bytes go out first, so the cut at size applies to the file's full contents.
    if (std::fflush(f->file) == 0 && ::ftruncate(::fileno(f->file), static_cast<off_t>(size)) == 0) return 0;
    record_failure("write", f->path, errno);
    return -1;
}

int on_close(void *handle) {
    // Takes back ownership of the handle released in on_open, so it is freed on every path.
    std::unique_ptr<WatchedFile> f(static_cast<WatchedFile *>(handle));
    const bool had_error = std::ferror(f->file) != 0;
    // errno is saved before fclose may change it, so a stream error seen earlier is reported with
    // its own cause when fclose itself succeeds.
    const int err_before = errno;
    const int closed = std::fclose(f->file);
    if (f->writable && (closed != 0 || had_error)) record_failure("close", f->path, closed != 0 ? errno : err_before);
    return closed == 0 && !had_error ? 0 : -1;
}

void install_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        VSIFilesystemPluginCallbacksStruct *cb = VSIAllocFilesystemPluginCallbacksStruct();
        cb->stat = on_stat;
        cb->unlink = on_unlink;
        cb->rename = on_rename;
        cb->mkdir = on_mkdir;
        cb->rmdir = on_rmdir;
        cb->read_dir = on_read_dir;
        cb->open = on_open;
        cb->tell = on_tell;
        cb->seek = on_seek;
        cb->read = on_read;
        cb->eof = on_eof;
        cb->write = on_write;
        cb->flush = on_flush;
        cb->truncate = on_truncate;
        cb->close = on_close;
        VSIInstallPluginHandler(kPrefix, cb);
        VSIFreeFilesystemPluginCallbacksStruct(cb);
    });
}

}  // namespace

std::string watched_path(const std::filesystem::path &path) {
    install_once();
    std::error_code ec;
    // Without a failing absolute(), "a/b.shp" under /tmp becomes "/vsiwatched/tmp/a/b.shp"; on
    // failure the path is used as given.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::string text = (ec ? path : absolute).string();
    // kPrefix ends in the slash that starts the absolute path.
    return std::string(kPrefix, std::strlen(kPrefix) - 1) + text;
}

std::string without_watch_prefix(std::string text) {
    const std::size_t length = std::strlen(kPrefix) - 1;
    // Drops "/vsiwatched", the prefix without its last slash, so "/vsiwatched/tmp/a.shp" reads
    // "/tmp/a.shp"; the search resumes where the text was cut.
    for (std::size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at))
        text.erase(at, length);
    return text;
}

std::optional<std::string> take_write_failure() {
    std::lock_guard lock(g_mutex);
    // The slot is reset explicitly because a moved-from optional still holds a value.
    std::optional<std::string> failure = std::move(g_failure);
    g_failure.reset();
    return failure;
}

}  // namespace vaxo::engine
