/*
 * Builds a Landlock ruleset in the host and gives a child the step that puts it on itself.
 * make_read_limit runs first, in the parent: it grants reads beneath the system places and the
 * given directories, plus cross-directory moves beneath the working ones, and answers none where
 * the kernel cannot express moves. Its descriptor then goes to apply_read_limit_in_child, which
 * runs between fork and exec. Only read and move rights are handled, so writes stay unrestricted.
 */
#include "core/read_limit.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace vaxo {

namespace {

constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadAny = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Moving a file to another directory: without it a limited process can rename only within one
// directory (the first version of Landlock has no such right at all).
constexpr uint64_t kReparent = LANDLOCK_ACCESS_FS_REFER;
// LANDLOCK_ACCESS_FS_REFER exists from Landlock ABI 2 onward.
constexpr long kFirstAbiWithReparent = 2;

// What every program needs to start and run: the system's programs, libraries and their data,
// configuration, and the few device nodes and kernel figures programs read.
constexpr const char *kSystemPlaces[] = {"/usr",          "/etc",          "/lib",         "/lib64",
                                         "/lib32",        "/bin",          "/sbin",        "/sys",
                                         "/proc/meminfo", "/proc/cpuinfo", "/proc/stat",   "/dev/null",
                                         "/dev/zero",     "/dev/random",   "/dev/urandom", "/dev/full"};

// Answers 0, or -1 with errno from fstat or the rule call. Landlock refuses directory-only rights
// on a file, so the descriptor's type picks the rights.
int allow_beneath(int ruleset, int fd, uint64_t directory_rights = kReadAny) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return -1;
    landlock_path_beneath_attr rule{};
    // A file takes only the rights of a file.
    rule.allowed_access = S_ISDIR(info.st_mode) ? directory_rights : kReadFile;
    rule.parent_fd = fd;
    return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

}  // namespace

Result<std::optional<UniqueFd>> make_read_limit(const std::vector<int> &readable, const std::vector<int> &working) {
    // With no attributes and the version flag, this call answers the ABI version rather than a
    // ruleset.
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < kFirstAbiWithReparent) {
        // ABI 1, or Landlock missing or disabled, answers none. Any other failure is an error.
        if (abi >= 0 || errno == ENOSYS || errno == EOPNOTSUPP)
            return std::optional<UniqueFd>();
        return make_error("create read limit: " + os_message(errno));
    }
    landlock_ruleset_attr handled{};
    // Rights not listed here are left alone by the ruleset, which is why writing is not limited.
    handled.handled_access_fs = kReadAny | kReparent;
    UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    if (!ruleset.ok())
        return make_error("create read limit: " + os_message(errno));
    for (const char *place : kSystemPlaces) {
        // A place that does not open on this system, such as a missing /lib32, is skipped. A rule
        // that fails on an opened place is an error.
        UniqueFd fd(::open(place, O_PATH | O_CLOEXEC));
        if (fd.ok() && allow_beneath(ruleset.get(), fd.get()) != 0)
            return make_error(std::string("allow reading ") + place + ": " + os_message(errno));
    }
    for (int fd : readable)
        if (allow_beneath(ruleset.get(), fd) != 0)
            return make_error("allow reading a folder: " + os_message(errno));
    for (int fd : working)
        if (allow_beneath(ruleset.get(), fd, kReadAny | kReparent) != 0)
            return make_error("allow working in a folder: " + os_message(errno));
    return std::optional<UniqueFd>(std::move(ruleset));
}

// Sanitizers are off because this runs in a forked copy of the host's memory before exec.
__attribute__((no_sanitize("address", "undefined"))) int apply_read_limit_in_child(int ruleset) {
    // Opened in the child, /proc/self names the child's own pid directory. A process it starts
    // later has a different one, which stays unreadable.
    long self = ::syscall(SYS_openat, AT_FDCWD, "/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (self < 0)
        return -1;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = kReadAny;
    rule.parent_fd = static_cast<int>(self);
    long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    ::syscall(SYS_close, self);
    if (added != 0)
        return -1;
    // Landlock lets an unprivileged process restrict itself only once no_new_privs is set.
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(::syscall(SYS_landlock_restrict_self, ruleset, 0));
}

}  // namespace vaxo
