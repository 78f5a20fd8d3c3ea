/*
 * Opens the system file manager on the newest local output a job exported. reveal_exported_output
 * looks up that path in the export log and checks that it exists. show_in_file_manager then asks
 * FileManager1 over the session bus to select it, or runs xdg-open on its folder. Each child runs
 * with null stdio and is waited for on a detached thread, so the caller never blocks. A ShowItems
 * call that starts but does not succeed falls back to opening the folder from that thread.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/thread_names.h"
#include "core/utf8.h"
#include "delivery/export_artifact.h"
#include "delivery/export_log.h"

namespace vaxo {

namespace {

std::string file_uri(const std::string &path) {
    std::string uri = "file://";
    size_t start = 0;
    // The `<=` lets a trailing slash add one empty last segment. The loop always ends at the
    // break, once no further slash is found.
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

// No child stdio is attached, so gdbus and xdg-open can neither block on input nor write into this
// process's output.
Result<ChildProcess> spawn_quiet(const std::string &program, std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_spec.mode = StdioMode::Null;
    options.stdout_spec.mode = StdioMode::Null;
    options.stderr_spec.mode = StdioMode::Null;
    return ChildProcess::spawn(options);
}

// Reaps a child in the background; when `fallback_folder` is given and the child did not succeed,
// opens that folder instead.
void reap_in_background(ChildProcess child, std::optional<std::string> fallback_folder) {
    std::thread([child = std::move(child), fallback_folder]() mutable {
        name_this_thread("vaxo-reveal");
        auto status = child.wait();
        // A wait that itself fails counts as no success, so the folder is still opened when a
        // fallback was given.
        if (!fallback_folder || (status && status->success()))
            return;
        auto opener = spawn_quiet("xdg-open", {*fallback_folder});
        if (!opener) {
            diagnostic("cannot reveal exported output: " + opener.error());
            return;
        }
        ignore_failure(opener->wait(), "only reaps the opener: its outcome has nobody to go to");
    }).detach();
}

// Shows the folder holding `path`: FileManager1 over the session bus selects the item itself;
// without it, xdg-open opens the folder. The item is never opened.
Status show_in_file_manager(const std::string &path) {
    std::string item = absolute_path(path);
    std::string folder = parent_dir(item);
    // With no session bus address, or an empty one, gdbus is not tried and the folder is opened
    // directly.
    const char *bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus && *bus) {
        auto call = spawn_quiet("gdbus", {"call", "--session", "--timeout", "5", "--dest",
                                          "org.freedesktop.FileManager1", "--object-path",
                                          "/org/freedesktop/FileManager1", "--method",
                                          "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(item) + "']", "''"});
        if (call) {
            // A gdbus that starts but fails, for example when no FileManager1 service answers, is
            // handled by the reaper opening `folder`. A gdbus that cannot be spawned falls through
            // to xdg-open below.
            reap_in_background(call.release_value(), folder);
            return {};
        }
    }
    auto opener = spawn_quiet("xdg-open", {folder});
    if (!opener)
        return in_context("reveal output: ", opener.failure());
    reap_in_background(opener.release_value(), std::nullopt);
    return {};
}

}  // namespace

Status reveal_exported_output(JobService &jobs, const std::string &job_id) {
    // A failure to read the export log is returned as it is. An empty optional means no export of
    // this job was recorded.
    auto destination = TRY(ExportLog(jobs.store()).latest_exported_destination(job_id));
    if (!destination)
        return make_error("没有找到已导出的本地产物");
    struct stat st;
    // stat follows links, so a link whose target is gone is reported as missing.
    if (stat(destination->c_str(), &st) != 0)
        return make_error("output does not exist: " + lossy_utf8(*destination));
    return show_in_file_manager(*destination);
}

}  // namespace vaxo
