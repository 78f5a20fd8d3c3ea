/*
 * Builds file-dialog requests for choosing input and output locations and turns the dialog's
 * choice into a path. A dismissed dialog yields an empty optional; dialog errors and
 * path-extraction errors are answered as errors.
 */
#include "shell/pickers.h"

#include "delivery/output_naming.h"

namespace vaxo {

namespace {
// No choice answers an empty path; a choice whose path cannot be extracted fails.
Result<std::optional<std::string>> chosen_path(const std::optional<DialogChoice> &choice) {
    if (!choice)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(selected_path(*choice)));
}
}  // namespace

Result<std::optional<std::string>> pick_input_path(FileDialogs &dialogs, bool directory,
                                                   const std::vector<std::string> &extensions) {
    DialogRequest request;
    // The extension filter applies only to file picking and only when extensions are given; folder
    // picking has none.
    if (directory) {
        request.kind = DialogKind::PickFolder;
        request.title = "选择输入数据目录";
    } else {
        request.kind = DialogKind::OpenFile;
        request.title = "选择输入数据文件";
        if (!extensions.empty())
            request.filter = DialogFilter{"支持的输入格式", extensions};
    }
    return chosen_path(TRY(dialogs.show(request)));
}

// Three cases in order: batch picks a folder; a format with a known extension saves one file under
// that extension's filter with a suggested name; any other format picks a folder and derives the
// destination inside it from the suggested name and format. All three start in the directory
// derived from suggested_path.
Result<std::optional<std::string>> pick_output_path(FileDialogs &dialogs, const std::string &to,
                                                    const std::string &suggested_name, bool batch,
                                                    const std::optional<std::string> &suggested_path) {
    SuggestedLocation location = suggested_output_location(suggested_path);
    DialogRequest request;
    request.start_directory = location.start_directory;
    if (batch) {
        request.kind = DialogKind::PickFolder;
        request.title = "选择批量输出文件夹";
        return chosen_path(TRY(dialogs.show(request)));
    }
    if (auto extension = output_extension(to)) {
        request.kind = DialogKind::SaveFile;
        request.title = "选择输出文件";
        request.filter = DialogFilter{"输出格式", {*extension}};
        request.default_file_name = suggested_output_file_name(suggested_name, location.file_name, to);
        return chosen_path(TRY(dialogs.show(request)));
    }
    request.kind = DialogKind::PickFolder;
    request.title = "选择输出位置";
    auto folder = TRY(chosen_path(TRY(dialogs.show(request))));
    if (!folder)
        return std::optional<std::string>();
    return std::optional<std::string>(directory_output_destination(*folder, suggested_name, to));
}

}  // namespace vaxo
