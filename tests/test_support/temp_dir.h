#pragma once
// A fresh directory under the system temporary directory, removed with everything in it.
#include <stdlib.h>

#include <string>

#include "core/paths.h"

namespace vaxo {

class TempDir {
public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vaxo-test-XXXXXX";
        char *made = mkdtemp(pattern.data());
        m_path = made ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty())
            (void)remove_path(m_path);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &rest) const { return m_path + "/" + rest; }

private:
    std::string m_path;
};

}  // namespace vaxo
