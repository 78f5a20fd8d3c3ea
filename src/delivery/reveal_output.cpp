#include <stdlib.h>
#include <sys/stat.h>

#include "core/child_reaper.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/utf8.h"
#include "delivery/export_artifact.h"
#include "delivery/export_log.h"

namespace vaxo {

namespace {

std::string file_uri(const std::string &path) {
    std::string uri = "file://";
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string_view segment(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
        uri += percent_encode(segment);
        if (slash == std::string::npos)
            break;
        uri += '/';
        start = slash + 1;
    }
    return uri;
}

Result<ChildProcess> spawn_quiet(const std::string &program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_spec.mode = StdioMode::Null;
    options.stdout_spec.mode = StdioMode::Null;
    options.stderr_spec.mode = StdioMode::Null;
    return ChildProcess::spawn(options);
}

// Has the reaper wait for `child`; when `fallback_folder` is given and the child did not succeed,
// opens that folder instead (its opener reaped the same way).
void reap_in_background(ChildReaper &reaper, ChildProcess child, std::optional<std::string> fallback_folder) {
    ChildReaper::AfterEnd fallback;
    if (fallback_folder)
        fallback = [folder = *fallback_folder](const ExitStatus &status) -> std::optional<ChildProcess> {
            if (status.success())
                return std::nullopt;
            auto opener = spawn_quiet("xdg-open", {folder});
            if (!opener) {
                diagnostic("cannot reveal exported output: " + opener.error());
                return std::nullopt;
            }
            return opener.release_value();
        };
    if (Status adopted = reaper.adopt(std::move(child), std::move(fallback)); adopted.is_error())
        diagnostic("cannot wait for the file manager: " + adopted.error());
}

// Shows the folder holding `path`: FileManager1 over the session bus selects the item itself;
// without it, xdg-open opens the folder. The item is never opened.
Status show_in_file_manager(const std::string &path, ChildReaper &reaper) {
    std::string item = absolute_path(path);
    std::string folder = parent_dir(item);
    const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus && *bus) {
        auto call = spawn_quiet("gdbus", {"call", "--session", "--timeout", "5", "--dest",
                                          "org.freedesktop.FileManager1", "--object-path",
                                          "/org/freedesktop/FileManager1", "--method",
                                          "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(item) + "']", "''"});
        if (call) {
            reap_in_background(reaper, call.release_value(), folder);
            return {};
        }
    }
    auto opener = spawn_quiet("xdg-open", {folder});
    if (!opener)
        return in_context("reveal output: ", opener.failure());
    reap_in_background(reaper, opener.release_value(), std::nullopt);
    return {};
}

}  // namespace

Status reveal_exported_output(JobService &jobs, const std::string &job_id) {
    static ChildReaper reaper("vaxo-reveal", "file manager");
    return reveal_exported_output(jobs, job_id, reaper);
}

Status reveal_exported_output(JobService &jobs, const std::string &job_id, ChildReaper &reaper) {
    auto destination = TRY(ExportLog(jobs.store()).latest_exported_destination(job_id));
    if (!destination)
        return make_error("没有找到已导出的本地产物");
    struct stat st;
    if (stat(destination->c_str(), &st) != 0)
        return make_error("output does not exist: " + lossy_utf8(*destination));
    return show_in_file_manager(*destination, reaper);
}

}  // namespace vaxo
