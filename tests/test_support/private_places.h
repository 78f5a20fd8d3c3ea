#pragma once
// Where a host started by a test keeps its things: all under one private directory.
#include <string>

#include "test_support/job_fixture.h"

namespace vaxo {

// Points a host started from here at `dir`: its home, data directory, temporary directory (where
// the agent socket goes), and `engine` as the conversion engine.
inline void use_private_places(ScopedEnv &env, const std::string &dir, const std::string &engine) {
    env.set("HOME", dir + "/home");
    env.set("XDG_DATA_HOME", dir + "/data");
    env.set("TMPDIR", dir);
    env.set("VAXO_CLI_BIN", engine);
}

}  // namespace vaxo
