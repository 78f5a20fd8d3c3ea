/*
 * Bodies of the account commands that live outside AuthService: the status read, starting a
 * browser login or registration, and the login configuration for the page. Pages open through
 * open_external_url. It spawns xdg-open with null standard streams and waits up to three seconds.
 * A launcher still running after that goes to the process-wide reaper. Server and redirect
 * addresses come from environment variables when set and valid UTF-8, else from built-in defaults.
 */
#include "auth/auth_commands.h"

#include <cstdlib>

#include "core/child_exit.h"
#include "core/files.h"
#include "core/process.h"
#include "core/utf8.h"

namespace vaxo {

namespace {
constexpr const char *kDefaultIdentityServer = "https://sso.redovovaziviz.com/sign";
constexpr const char *kDefaultRedirectUri = "https://www.redovovaziviz.com/loginCallback";

// A browser launched directly by xdg-open may run until the browser is closed.
constexpr int kLauncherWaitMs = 3000;

// Absent when unset or not valid UTF-8, so a malformed value falls back to the default instead of
// entering a URL.
std::optional<std::string> environment_text(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// Removes every trailing slash, not only one: "a//" becomes "a", and "///" becomes empty.
std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}
}  // namespace

Status open_external_url(const std::string &url) {
    return open_external_url(url, kLauncherWaitMs, browser_launcher_reaper());
}

Status open_external_url(const std::string &url, int launcher_wait_ms, ChildReaper &reaper) {
    // Standard streams go to the null device: a browser started by xdg-open must not keep a
    // pipe of ours open.
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {url};
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    if (child.is_error())
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "浏览器启动失败: " + child.error());
    auto ended = wait_for_child_end(*child, launcher_wait_ms);
    if (ended.is_error())
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "浏览器启动失败: " + ended.error());
    if (!*ended) {
        // Still running: it counts as started and is reaped when it ends.
        if (Status adopted = reaper.adopt(child.release_value()); adopted.is_error())
            diagnostic("cannot wait for the browser launcher: " + adopted.error());
        return {};
    }
    const ExitStatus &status = **ended;
    if (!status.success()) {
        // A launcher ended by a signal reports "signal N"; one that exited reports its code, e.g.
        // "(3)".
        std::string code = status.exited ? std::to_string(status.code) : "signal " + std::to_string(status.signal);
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "浏览器启动失败 (" + code + ")");
    }
    return {};
}

ChildReaper &browser_launcher_reaper() {
    static ChildReaper reaper("vaxo-open-url", "browser launcher");
    return reaper;
}

AuthStatus auth_status_blocking(AuthService &service) {
    // The page polls the status: a due refresh runs behind this answer and the next read sees it.
    service.refresh_in_background();
    return service.status();
}

Result<Json> auth_login_start_blocking(AuthService &service) {
    Json answer = TRY(service.start_login());
    // The browser opens only after the login is pending, so its page refers to a live login. A
    // failed launch fails the command although the login was started.
    TRY(open_external_url(answer["url"].get<std::string>()));
    return answer;
}

Result<OrderedJson> auth_register_start_blocking() {
    std::string base = trim_trailing_slashes(environment_text("VAXO_MAXKEY_SERVER").value_or(kDefaultIdentityServer));
    if (base.size() >= 5 && base.compare(base.size() - 5, 5, "/sign") == 0)
        base.resize(base.size() - 5);
    std::string url = trim_trailing_slashes(base) + "/maxkey/#/passport/register";
    TRY(open_external_url(url));
    OrderedJson answer;
    answer["started"] = true;
    answer["url"] = url;
    return answer;
}

Json auth_config(const AuthService &service) {
    std::string redirect = environment_text("VAXO_AUTH_REDIRECT_URI").value_or(kDefaultRedirectUri);
    return Json{{"broker_url", service.broker_url()},
                {"desktop_callback", "loopback_one_time_handoff"},
                {"enabled", true},
                {"mode", "authorization_code_pkce"},
                {"redirect_uri", redirect},
                {"refresh_path", "/desktop/session/refresh"},
                {"revoke_path", "/desktop/session/revoke"},
                {"session_mode", "opaque_server_session"}};
}

}  // namespace vaxo
