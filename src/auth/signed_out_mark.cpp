/*
 * Keeps the signed-out flag either as a file at m_path or, when the path is empty, in an atomic in
 * memory. The file's contents are never read back, only whether something exists at the path.
 */
#include "auth/signed_out_mark.h"

#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

Status SignedOutMark::set() {
    if (m_path.empty()) {
        m_in_memory = true;
        return {};
    }
    if (int failed = write_file_durably(m_path, "signed out\n", false, kPrivateFileMode); failed != 0)
        return make_error("write " + m_path + ": " + os_message(failed));
    return {};
}

bool SignedOutMark::is_set() const {
    if (m_path.empty())
        return m_in_memory;
    // Any entry other than Missing counts as set, whatever its kind.
    return file_kind_no_follow(m_path) != FileKind::Missing;
}

Status SignedOutMark::clear() {
    if (m_path.empty()) {
        m_in_memory = false;
        return {};
    }
    // A mark that is already gone is a success and skips the folder flush.
    if (::unlink(m_path.c_str()) != 0)
        return errno == ENOENT ? Status{} : make_error("remove " + m_path + ": " + os_message(errno));
    // The folder's entry for the mark is gone on the disk too.
    if (int failed = sync_folder(parent_dir(m_path)); failed != 0)
        return make_error("flush " + parent_dir(m_path) + ": " + os_message(failed));
    return {};
}

}  // namespace vaxo
