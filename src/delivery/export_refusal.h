#pragma once
// The failure of an export's step at its destination. Where the system refuses to write there (a
// read-only mount: EROFS; an immutable folder or another user's: EPERM, EACCES) no retry can pass,
// and the failure says so by its code, OUTPUT_PERMISSION_DENIED, decided by the step's own errno:
// the export log records that code, and the agent answers by it, whatever the text.
#include <string>

#include "core/files.h"
#include "core/result.h"

namespace vaxo {

inline constexpr const char *kOutputPermissionDenied = "OUTPUT_PERMISSION_DENIED";

inline bool refused_by_the_system(int error) { return error == EROFS || error == EPERM || error == EACCES; }

// "<step and path>: <the system's cause>", coded when the system refused.
inline Error destination_failure(const std::string &step_and_path, int error) {
    return Error{step_and_path + ": " + os_message(error), refused_by_the_system(error) ? kOutputPermissionDenied : ""};
}
// The cause alone, coded the same way (a step names itself around it).
inline Error destination_failure(int error) {
    return Error{os_message(error), refused_by_the_system(error) ? kOutputPermissionDenied : ""};
}

}  // namespace vaxo
