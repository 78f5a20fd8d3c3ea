#pragma once
// The application configuration: identity, the one window, the content security policy, what
// the page may call, and the start scripts. Built once at start-up; nothing is read from a file.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

struct AppIdentity {
    std::string product_name = "飞岩格式转换工具";
    std::string version = "0.1.0";
    std::string identifier = "com.vaxo.converter";
    std::string package_name = "redovovaziviz-desktop";
    std::string package_author = "REDOVovaziviz";
    std::string package_description = "REDOVovaziviz offline desktop host";
    std::vector<std::string> bundle_icons{"icons/icon.png", "icons/icon.ico"};
};

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "飞岩格式转换工具 · REDOVovaziviz";
    int width = 1280;
    int height = 820;
    int min_width = 980;
    int min_height = 640;
};

// Served whole on every page asset. No script hashes or style nonces are added: they would
// switch off 'unsafe-inline' and with it the page's inline handlers.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: vaxo-preview: http://vaxo-preview.localhost; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost vaxo-preview: http://vaxo-preview.localhost; frame-src 'self'; "
    "object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:";

// Native dialogs the page may reach: open (files and folders), save and the confirmation
// question; never the message or question dialog, so alert shows nothing.
struct DialogPermissions {
    bool open = true;
    bool save = true;
    bool confirm = true;
    bool message = false;
    bool ask = false;
};

// The one capability: the window "main" and the page from the embedded assets, nothing remote.
struct PermissionSet {
    std::vector<std::string> windows{"main"};
    std::string origin = "vaxo-app://localhost";
    bool host_commands = true;
    DialogPermissions dialogs;
};

struct AppConfig {
    AppIdentity identity;
    WindowConfig window;
    std::string content_security_policy{kContentSecurityPolicy};
    PermissionSet permissions;
    // The start script placed into every page before its own scripts run.
    std::string start_script;
};

// The invoke function (window.__VAXO_SHELL__.core.invoke and window.__VAXO_SHELL_INTERNALS__.invoke,
// both frozen) over the script message handler `handler_name`, confirm and alert, and the font
// families the system lacks (window.__VAXO_SHELL__.fonts.absent), which the page leaves out of
// its type stacks.
std::string shell_start_script(std::string_view handler_name, const std::vector<std::string> &absent_fonts);

// The named families of the page's type stacks (ui/index.html), the design's choices first.
inline const std::vector<std::string> kPageFontFamilies{
    "Inter", "Noto Serif CJK SC", "Noto Serif SC", "PingFang SC", "Songti SC", "STSong",
    "Noto Sans CJK SC", "JetBrains Mono", "DejaVu Sans Mono", "Menlo"};

inline constexpr const char *kInvokeHandlerName = "vaxoInvoke";

Result<AppConfig> build_app_config();

}  // namespace vaxo
