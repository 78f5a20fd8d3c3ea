/*
 * Turns a PersistedAuthSession into compact JSON text and back. Encoding writes every key.
 * Decoding rejects the whole record when the subject is not a string, when json_as_i64 gives
 * nothing for the expiry, or when an optional text holds anything but a string or null.
 */
#include "auth/persisted_session.h"

#include "core/json.h"

namespace vaxo {

namespace {

OrderedJson text_or_null(const std::optional<std::string> &text) {
    // An empty optional becomes JSON null rather than a left-out key, so each encoded record
    // carries all six keys.
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// Missing and null are absent; a string is kept; anything else makes the record unreadable.
bool read_optional_text(const Json &object, const char *key, std::optional<std::string> &out) {
    auto found = object.find(key);
    // Absent leaves `out` untouched, so the caller's freshly made session keeps that field empty.
    if (found == object.end() || found->is_null())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

}  // namespace

std::string encode_persisted_session(const PersistedAuthSession &session) {
    OrderedJson out;
    out["subject_id"] = session.subject_id;
    out["expires_at"] = session.expires_at;
    out["refresh_token"] = text_or_null(session.refresh_token);
    out["username"] = text_or_null(session.username);
    out["display_name"] = text_or_null(session.display_name);
    out["email"] = text_or_null(session.email);
    return dump_compact(out);
}

std::optional<PersistedAuthSession> decode_persisted_session(std::string_view text) {
    auto parsed = parse_json(text);
    if (parsed.is_error() || !parsed->is_object())
        return std::nullopt;
    const Json &object = *parsed;
    PersistedAuthSession session;
    auto subject = object.find("subject_id");
    if (subject == object.end() || !subject->is_string())
        return std::nullopt;
    session.subject_id = subject->get<std::string>();
    // The expiry has no fallback: a missing key or a value json_as_i64 refuses drops the record
    // rather than leaving 0.
    auto expires = object.find("expires_at");
    if (expires == object.end())
        return std::nullopt;
    auto seconds = json_as_i64(*expires);
    if (!seconds)
        return std::nullopt;
    session.expires_at = *seconds;
    // The four texts are read in this order and the first malformed one stops decoding; the partly
    // filled session is then thrown away.
    if (!read_optional_text(object, "refresh_token", session.refresh_token) ||
        !read_optional_text(object, "username", session.username) ||
        !read_optional_text(object, "display_name", session.display_name) ||
        !read_optional_text(object, "email", session.email))
        return std::nullopt;
    return session;
}

}  // namespace vaxo
