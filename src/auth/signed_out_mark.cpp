#include "auth/signed_out_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace vaxo {

namespace {

// The folder's entry for the mark, made or removed, reaches the disk.
Status flush_folder(const std::string &file) {
    UniqueFd folder(::open(parent_dir(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok() || ::fsync(folder.get()) != 0)
        return make_error("flush " + parent_dir(file) + ": " + os_message(errno));
    return {};
}

}  // namespace

Status SignedOutMark::set() {
    if (m_path.empty()) {
        m_in_memory = true;
        return {};
    }
    UniqueFd file(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    static constexpr std::string_view kText = "signed out\n";
    if (!file.ok() || ::write(file.get(), kText.data(), kText.size()) != static_cast<ssize_t>(kText.size()) ||
        ::fsync(file.get()) != 0)
        return make_error("write " + m_path + ": " + os_message(errno));
    return flush_folder(m_path);
}

bool SignedOutMark::is_set() const {
    if (m_path.empty())
        return m_in_memory;
    return file_kind_no_follow(m_path) != FileKind::Missing;
}

Status SignedOutMark::clear() {
    if (m_path.empty()) {
        m_in_memory = false;
        return {};
    }
    if (::unlink(m_path.c_str()) != 0)
        return errno == ENOENT ? Status{} : make_error("remove " + m_path + ": " + os_message(errno));
    return flush_folder(m_path);
}

}  // namespace vaxo
