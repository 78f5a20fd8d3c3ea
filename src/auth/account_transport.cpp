/*
 * Sends JSON POST requests to the account service through the CurlLibrary functions, and checks
 * service addresses. check_account_service_url parses a URL with curl's URL interface and admits
 * https anywhere, or plain http only to a loopback host. post_json repeats that check and limits
 * curl to the approved scheme with redirects off and TLS verification on. It caps the answer at 1
 * MiB and returns the status with the body. status_with_reason formats a status code with its
 * standard reason phrase.
 */
#include "auth/account_transport.h"

#include <map>

#include "auth/curl_library.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr long kRequestTimeoutMs = 30'000;
constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Body {
    std::string bytes;
    bool too_large = false;
};

// Curl may call this many times per response. Returning fewer bytes than offered makes curl fail
// the transfer, and post_json reports it as too large because it checks too_large before the curl
// code.
size_t collect_body(char *data, size_t size, size_t count, void *user) {
    auto *body = static_cast<Body *>(user);
    size_t length = size * count;
    if (body->bytes.size() + length > kMaxAnswerBytes) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->bytes.append(data, length);
    return length;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1")
        return true;
    // 127.0.0.0/8 as a dotted literal.
    if (host.rfind("127.", 0) != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

Result<UrlParts> url_parts(std::string_view url) {
    const CurlLibrary &curl = *TRY(curl_library());
    CURLU *handle = curl.url();
    if (!handle)
        return make_error("out of memory");
    std::string text(url);
    CURLUcode parsed = curl.url_set(handle, CURLUPART_URL, text.c_str(), 0);
    UrlParts parts;
    char *scheme = nullptr;
    char *host = nullptr;
    if (parsed == CURLUE_OK)
        parsed = curl.url_get(handle, CURLUPART_SCHEME, &scheme, 0);
    if (parsed == CURLUE_OK)
        parsed = curl.url_get(handle, CURLUPART_HOST, &host, 0);
    // Scheme and host are lower-cased, so later comparisons ignore case.
    if (parsed == CURLUE_OK) {
        parts.scheme = ascii_lower(scheme);
        parts.host = ascii_lower(host);
    }
    // The strings and the handle are released on every path after the handle is created, including
    // a failed parse.
    curl.free(scheme);
    curl.free(host);
    curl.url_cleanup(handle);
    if (parsed != CURLUE_OK)
        return make_error(std::string("invalid account service address: ") + curl.url_strerror(parsed));
    return parts;
}

class CurlTransport final : public AccountTransport {
public:
    Result<HttpAnswer> post_json(const std::string &url, const std::string &body) override {
        TRY(check_account_service_url(url));
        const CurlLibrary &lib = *TRY(curl_library());
        CURL *curl = lib.easy_init();
        if (!curl)
            return make_error("cannot create an HTTP client");
        Body answer;
        char detail[CURL_ERROR_SIZE] = {0};
        curl_slist *headers = lib.slist_append(nullptr, "Content-Type: application/json");
        // The address was already approved above, so the https default is used only if this second
        // parse were to fail.
        auto scheme = url_parts(url).value_or(UrlParts{"https", ""}).scheme;
        lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Limits the transfer to the scheme just approved: http only for an http address, https
        // for everything else.
        lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme == "http" ? "http" : "https");
        lib.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        // Redirects are not followed. The redirect protocol list is held to https as well.
        lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Stops curl from using signals for its timeouts, which libcurl requires in a program with
        // several threads.
        lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        lib.easy_setopt(curl, CURLOPT_POST, 1L);
        // Curl does not copy POSTFIELDS data; body is the caller's string and outlives
        // easy_perform.
        lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
        lib.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
        CURLcode code = lib.easy_perform(curl);
        long status = 0;
        // Read before cleanup; it stays 0 when no response arrived.
        lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        lib.slist_free_all(headers);
        lib.easy_cleanup(curl);
        if (answer.too_large)
            return make_error("the answer is larger than 1 MiB");
        if (code != CURLE_OK) {
            std::string text = lib.easy_strerror(code);
            if (detail[0])
                text += std::string(": ") + detail;
            return make_error(text);
        }
        // Any HTTP status, 4xx and 5xx included, is a successful answer here; judging the status
        // is left to the caller.
        return HttpAnswer{status, std::move(answer.bytes)};
    }
};

}  // namespace

std::shared_ptr<AccountTransport> https_account_transport() { return std::make_shared<CurlTransport>(); }

Status check_account_service_url(std::string_view url) {
    UrlParts parts = TRY(url_parts(url));
    if (parts.scheme == "https")
        return {};
    if (parts.scheme == "http" && is_loopback_host(parts.host))
        return {};
    return make_error("the account service must be addressed by https (plain http only on this machine's loopback)");
}

std::string account_endpoint(std::string_view base_url, std::string_view path) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url + std::string(path);
}

std::string status_with_reason(long status) {
    // A function-local static, so the map is built once on first call.
    static const std::map<long, const char *> phrases{
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    auto found = phrases.find(status);
    // 404 gives "404 Not Found"; a code missing from the map, such as 299, gives "299 <unknown
    // status code>".
    return std::to_string(status) + " " + (found == phrases.end() ? "<unknown status code>" : found->second);
}

}  // namespace vaxo
