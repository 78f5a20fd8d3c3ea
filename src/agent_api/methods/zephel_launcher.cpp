#include "agent_api/methods/zephel_launcher.h"

#include <cstdlib>
#include <optional>

#include "core/files.h"

namespace vaxo {

ChildReaper &process_child_reaper() {
    static ChildReaper *reaper = new ChildReaper("vaxo-zephel", "sibling application");
    return *reaper;
}

namespace {

SpawnOptions null_streams(const std::string &program, const std::string &deep_link) {
    SpawnOptions options;
    options.program = program;
    options.args = {deep_link};
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    return options;
}

// Started and handed to the reaper; the caller does not wait for it.
Status start_detached(const std::string &program, const std::string &deep_link, ChildReaper &reaper) {
    auto child = ChildProcess::spawn(null_streams(program, deep_link));
    if (child.is_error())
        return child.failure();
    // Started is what counts; a reaper that cannot take the child only leaves it unreaped.
    if (Status adopted = reaper.adopt(child.release_value()); adopted.is_error())
        diagnostic("cannot wait for the sibling application: " + adopted.error());
    return {};
}

std::optional<std::string> env_value(const char *name) {
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Status launch_zephel(const std::string &deep_link, ChildReaper &reaper) {
    if (auto executable = env_value("QUILLON_EXECUTABLE"); executable && is_regular_file(*executable)) {
        Status started = start_detached(*executable, deep_link, reaper);
        if (started.is_error())
            return in_context(kZephelStartFailedText, started.failure());
        return {};
    }
    if (auto application = env_value("QUILLON_APP_PATH"); application && is_regular_file(*application)) {
        if (start_detached(*application, deep_link, reaper).ok())
            return {};
    }
    // The desktop's handler of the quillon: scheme, if one is registered.
    if (auto opener = ChildProcess::spawn(null_streams("xdg-open", deep_link)); opener.ok()) {
        auto status = opener->wait();
        if (status.ok() && status->success())
            return {};
    }
    return make_error(kZephelNotFoundText + deep_link);
}

}  // namespace vaxo
