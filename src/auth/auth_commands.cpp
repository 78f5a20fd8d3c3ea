#include "auth/auth_commands.h"

#include <cstdlib>

#include "core/process.h"

namespace vaxo {

namespace {
constexpr const char *kDefaultIdentityServer = "https://sso.redovovaziviz.com/sign";
constexpr const char *kDefaultRedirectUri = "https://www.redovovaziviz.com/loginCallback";

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}
}  // namespace

Status open_external_url(const std::string &url) {
    // Standard streams go to the null device: a browser started by xdg-open must not keep a
    // pipe of ours open.
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {url};
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    if (child.is_error())
        return make_error("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: " + child.error());
    auto status = child->wait();
    if (status.is_error())
        return make_error("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: " + status.error());
    if (!status->success()) {
        std::string code = status->exited ? std::to_string(status->code) : "signal " + std::to_string(status->signal);
        return make_error("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (" + code + ")");
    }
    return {};
}

Result<OrderedJson> auth_login_start_blocking(AuthService &) {
    return make_error("AUTH_SERVICE_UNAVAILABLE: 此版本尚未接入浏览器登录");
}

Result<OrderedJson> auth_register_start_blocking() {
    const char *configured = std::getenv("VAXO_MAXKEY_SERVER");
    std::string base = trim_trailing_slashes(configured ? configured : kDefaultIdentityServer);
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
    const char *redirect = std::getenv("VAXO_AUTH_REDIRECT_URI");
    return Json{{"broker_url", service.broker_url()},
                {"desktop_callback", "loopback_one_time_handoff"},
                {"enabled", true},
                {"mode", "authorization_code_pkce"},
                {"redirect_uri", redirect ? redirect : kDefaultRedirectUri},
                {"refresh_path", "/desktop/session/refresh"},
                {"revoke_path", "/desktop/session/revoke"},
                {"session_mode", "opaque_server_session"}};
}

}  // namespace vaxo
