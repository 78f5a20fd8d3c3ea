#pragma once
// A process killed in the middle of an export: its record names the hidden entry it was writing,
// and nothing cleared it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "delivery/export_journal.h"
#include "delivery/export_marks.h"

namespace vaxo {

// The mark of the folder that holds `path`, as an export records it.
inline FileMark folder_mark_of(const std::string &path) {
    UniqueFd folder(open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.ok() ? mark_of(folder.get()).value_or(FileMark{}) : FileMark{};
}

inline void killed_mid_export(const std::string &pending_dir, const std::string &hidden) {
    pid_t child = fork();
    if (child == 0) {
        auto journal = ExportJournal::begin(pending_dir, "export-killed");
        if (!journal || journal.value()->note_temporary(hidden, folder_mark_of(hidden)).is_error())
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A process killed right after an export exchanged its copy (`copy_bytes`) with the file at
// `target`, which then stood under a hidden name, before the export was logged.
inline void killed_after_exchange(const std::string &pending_dir, const std::string &target,
                                  const std::string &copy_bytes) {
    pid_t child = fork();
    if (child == 0) {
        const std::string hidden = join_path(parent_dir(target), std::string(kExportTemporaryPrefix) + "00aa11bb22cc33dd");
        UniqueFd folder(open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto folder_mark = folder.ok() ? mark_of(folder.get()) : std::nullopt;
        auto journal = ExportJournal::begin(pending_dir, "export-killed");
        if (!folder_mark || !journal || journal.value()->note_temporary(hidden, *folder_mark).is_error() ||
            write_file(hidden, copy_bytes).is_error())
            _exit(1);
        auto copy = mark_at(folder.get(), *file_name(hidden));
        if (!copy ||
            journal.value()->note_placement(target, hidden, *copy, *folder_mark, mark_at(folder.get(), *file_name(target)))
                .is_error() ||
            journal.value()->flush().is_error() ||
            renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
            _exit(1);
        raise(SIGKILL);
        _exit(2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace vaxo
