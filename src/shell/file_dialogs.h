#pragma once
// The native dialog facility as the pickers see it. `show` blocks its caller (a blocking-pool
// thread) until the user closes the dialog; it must never be called on the UI thread.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "delivery/output_naming.h"

namespace vaxo {

enum class DialogKind { OpenFile, PickFolder, SaveFile };

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots
};

struct DialogRequest {
    DialogKind kind = DialogKind::OpenFile;
    std::string title;
    std::optional<DialogFilter> filter;
    std::optional<std::string> start_directory;
    std::optional<std::string> default_file_name;  // saving only
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // A path or a file URL; none when the user cancelled.
    virtual Result<std::optional<DialogChoice>> show(const DialogRequest &request) = 0;
};

}  // namespace vaxo
