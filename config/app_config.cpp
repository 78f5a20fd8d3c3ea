/*
 * Builds the configuration at start-up; its only computed part is the start script, a JavaScript
 * template whose two markers are replaced with the handler name and a JSON array of missing font
 * families. build_app_config runs the fontconfig lookups through absent_font_families, so their
 * cost falls on start-up.
 */
#include "config/app_config.h"

#include <nlohmann/json.hpp>

#include "config/font_families.h"

namespace vaxo {

// Without the named handler the script returns and defines nothing. Otherwise invoke posts
// {command, args}, with args defaulting to {}, and unwraps the envelope. The globals are frozen,
// non-writable and non-configurable, so page code cannot replace invoke. confirm returns a Promise
// resolved on a later timer tick, not a boolean. alert only converts its argument and shows
// nothing.
std::string shell_start_script(std::string_view handler_name, const std::vector<std::string> &absent_fonts) {
    // Every reply of the handler is an envelope, {"ok": value} or {"error": text}, so that a
    // refused command rejects with the bare text rather than an Error wrapper.
    std::string script = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers["@HANDLER@"];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const has = Object.prototype.hasOwnProperty;
  const text = (value) => (value && typeof value === "object" && "message" in value ? String(value.message) : String(value));
  function invoke(command, args) {
    let message;
    try {
      message = stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post(message).then(
      (reply) => {
        const envelope = parse(reply);
        if (has.call(envelope, "error")) throw envelope.error;
        return envelope.ok;
      },
      (error) => {
        throw text(error);
      },
    );
  }
  const fixed = (value) => ({ value: Object.freeze(value), writable: false, enumerable: false, configurable: false });
  const fonts = Object.freeze({ absent: Object.freeze(@ABSENT_FONTS@) });
  Object.defineProperty(window, "__VAXO_SHELL__", fixed({ core: Object.freeze({ invoke }), fonts }));
  Object.defineProperty(window, "__VAXO_SHELL_INTERNALS__", fixed({ invoke }));
  const nativeConfirm = window.confirm.bind(window);
  window.confirm = function confirm(message) {
    const question = String(message === undefined ? "" : message);
    return new Promise((resolve) => setTimeout(() => resolve(Boolean(nativeConfirm(question))), 0));
  };
  window.alert = function alert(message) {
    String(message === undefined ? "" : message);
  };
})();
)js";
    const std::string marker = "@HANDLER@";
    // Only the first occurrence is replaced, and the template must hold the marker. The name lands
    // raw inside a JS string literal, so it must not contain a quote or backslash.
    script.replace(script.find(marker), marker.size(), handler_name);
    const std::string fonts_marker = "@ABSENT_FONTS@";
    // A vector dumps as a JSON array, which is also a JS literal, e.g. ["Inter","Menlo"]; none
    // absent gives [].
    script.replace(script.find(fonts_marker), fonts_marker.size(), nlohmann::json(absent_fonts).dump());
    return script;
}

Result<AppConfig> build_app_config() {
    AppConfig config;
    config.start_script = shell_start_script(kInvokeHandlerName, absent_font_families(kPageFontFamilies));
    return config;
}

}  // namespace vaxo
