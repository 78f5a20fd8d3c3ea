#pragma once
// A benchmark's fresh scratch folder under TMPDIR (default /tmp), named vaxo-NAME-XXXXXX; empty
// when none could be made. The scripts point TMPDIR into their own folder, which they remove.
#include <cstdlib>
#include <string>

inline std::string bench_scratch_folder(const std::string &name) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vaxo-" + name + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}
