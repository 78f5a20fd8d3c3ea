#pragma once
// What the tests see of this process's threads by their names.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vaxo {

// Whether a thread of this process carries `name` now.
inline bool has_thread_named(const std::string &name) {
    std::error_code failed;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

}  // namespace vaxo
