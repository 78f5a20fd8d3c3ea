/*
 * Builds the stateless pieces of a PKCE browser login: random state and verifier tokens, the S256
 * challenge, the loopback and login addresses, parsing of the browser's callback request, and the
 * fixed HTML reply. A login start uses the token and address functions. The callback listener uses
 * callback_parameters and callback_response for each connection it serves.
 */
#include "auth/browser_login.h"

#include "core/encoding.h"
#include "core/ids.h"
#include "core/percent_text.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// Only ASCII letters and digits travel as they are.
std::string encode_query_value(std::string_view bytes) { return percent_encode(bytes, ""); }

// Six ASCII whitespace bytes separate words; every other byte, non-ASCII included, belongs to a
// word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second word of the request line (the target), or empty.
std::string_view request_target(std::string_view line) {
    size_t at = 0;
    // Skips blanks and then takes a word, twice: "GET /callback?state=x HTTP/1.1" gives
    // "/callback?state=x", and a one-word line gives empty because its second word starts and ends
    // at the line's end.
    for (int word = 0; word < 2; ++word) {
        while (at < line.size() && is_blank(line[at]))
            ++at;
        size_t end = at;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        if (word == 1)
            return line.substr(at, end - at);
        at = end;
    }
    return {};
}

}  // namespace

Result<std::string> random_url_token(std::string_view prefix) {
    auto bytes = secure_random_bytes(32);
    if (bytes.is_error())
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "无法生成登录随机数: " + bytes.error());
    return std::string(prefix) + "-" + base64url_unpadded(bytes->data(), bytes->size());
}

std::string pkce_code_challenge(std::string_view verifier) {
    Sha256 digest;
    digest.update(verifier);
    auto sum = digest.finish();
    return base64url_unpadded(sum.data(), sum.size());
}

std::string loopback_redirect_address(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

std::string login_address(std::string_view broker_url, std::string_view state, std::string_view redirect,
                          std::string_view challenge) {
    std::string url(broker_url);
    // Trailing slashes are trimmed, so a broker URL with or without a final '/' gets exactly one
    // slash before the path.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + "/desktop/login/start?state=" + encode_query_value(state) +
           "&redirect_uri=" + encode_query_value(redirect) + "&code_challenge=" + encode_query_value(challenge) +
           "&code_challenge_method=S256";
}

std::map<std::string, std::string> callback_parameters(std::string_view request_bytes) {
    std::map<std::string, std::string> parameters;
    std::string text = lossy_utf8(request_bytes);
    std::string_view line(text);
    // Only the request line is parsed, with its CR dropped; with no newline in the bytes read, the
    // whole text is the line.
    if (size_t feed = line.find('\n'); feed != std::string_view::npos) {
        line = line.substr(0, feed);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    std::string_view target = request_target(line);
    size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return parameters;
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        // The last piece has no '&' after it and empties the query; empty pieces from "&&" or a
        // trailing '&' are skipped.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        size_t equals = piece.find('=');
        std::string_view name = piece.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // Splitting happens before decoding, so %26 or %3D inside a value stays part of that
        // value.
        parameters[lossy_utf8(percent_decode_lenient(name))] = lossy_utf8(percent_decode_lenient(value));
    }
    return parameters;
}

std::string callback_response(CallbackPage page) {
    const char *text = page == CallbackPage::Completed ? "登录完成，可以返回飞岩格式转换工具。"
                       : page == CallbackPage::Invalid ? "登录回调无效或已过期，请返回工具重新发起登录。"
                                                       : "登录未完成，请返回工具重新发起登录。";
    std::string body = std::string("<html><meta charset=\"utf-8\"><body>") + text + "</body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vaxo
