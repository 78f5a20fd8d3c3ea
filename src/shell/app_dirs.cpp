/*
 * Works out where the application keeps its data and where its bundled resources are. The data
 * directory comes from XDG_DATA_HOME or from the home directory, which is found in the environment
 * first and in the password database second. make_data_dir_private removes group and other access
 * from that directory. The resource lookup resolves /proc/self/exe and checks for the share
 * directory relative to it.
 */
#include "shell/app_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

namespace {
std::optional<std::string> home_dir() {
    // An empty HOME counts as unset, so the user's password entry is tried instead.
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}
}  // namespace

Result<std::string> app_data_dir(const std::string &identifier) {
    // A relative or empty XDG_DATA_HOME is ignored. For example, "/data" gives
    // /data/com.vaxo.converter; with it unset and HOME=/home/a, the answer is
    // /home/a/.local/share/com.vaxo.converter.
    if (const char *data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/')
        return join_path(data_home, identifier);
    auto home = home_dir();
    if (!home)
        return make_error("no home directory is known");
    return join_path(join_path(*home, ".local/share"), identifier);
}

void make_data_dir_private(const std::string &dir) {
    if (create_directories(dir, kPrivateDirectoryMode).is_error())
        return;  // the job store says why when it cannot make it either
    struct stat st;
    // Nothing changes when the path is not a directory or its group and other bits are already
    // clear.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0)
        return;
    // Masking with 07700 keeps the owner's bits and the special bits and drops the rest, so 0755
    // becomes 0700.
    if (chmod(dir.c_str(), st.st_mode & 07700) != 0)
        diagnostic("cannot make the data directory " + dir + " private: " + os_message(errno));
}

std::optional<std::string> resource_dir_for_executable(const std::string &executable_path) {
    if (!has_parent(executable_path))
        return std::nullopt;
    std::string dir = join_path(parent_dir(executable_path), "../share/redovovaziviz-desktop");
    if (!is_directory(dir))
        return std::nullopt;
    // Falls back to the joined, uncanonicalised path when it cannot be resolved.
    return canonical_path(dir).value_or(dir);
}

std::optional<std::string> resource_dir() {
    std::vector<char> buffer(4096);
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return std::nullopt;
    return resource_dir_for_executable(std::string(buffer.data(), static_cast<size_t>(length)));
}

}  // namespace vaxo
