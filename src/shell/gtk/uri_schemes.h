#pragma once
// The two custom schemes of the web view: vaxo-app (the embedded page assets, under the
// configuration's content security policy) and vaxo-preview (files of finished results).
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "config/app_config.h"
#include "shell/app_handle.h"

namespace vaxo {

inline constexpr const char *kAppScheme = "vaxo-app";
inline constexpr const char *kPreviewScheme = "vaxo-preview";
inline constexpr const char *kAppOrigin = "vaxo-app://localhost";

// Registers both schemes on the context, secure and CORS-enabled. Must run before the first
// web view of the context loads anything.
void register_uri_schemes(WebKitWebContext *context, const AppConfig &config, std::shared_ptr<AppHandle> app);

// Whether a URI lies under the page's own origin.
bool is_app_origin_uri(const std::string &uri);

}  // namespace vaxo
