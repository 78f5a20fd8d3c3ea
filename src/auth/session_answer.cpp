/*
 * Reads an answer of the account service into a SessionAnswer. The subject id is required.
 * Username, email and display name may sit at the top level or in a nested `user` object, and the
 * top level is looked at first. Empty strings count as absent, the display name falls back to the
 * username, and the lifetime is clamped to between one minute and one day, with 3600 seconds when
 * it is missing or unreadable.
 */
#include "auth/session_answer.h"

#include <algorithm>

namespace vaxo {

namespace {

constexpr int64_t kDefaultLifetime = 3600;
constexpr int64_t kShortestLifetime = 60;
constexpr int64_t kLongestLifetime = 86400;

// Answers null for a value that is not an object as well as for a missing key, so callers may pass
// any JSON value.
const Json *member(const Json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> non_empty_text(const Json *value) {
    if (value && value->is_string() && !value->get_ref<const std::string &>().empty())
        return value->get<std::string>();
    return std::nullopt;
}

// The top-level member when it is present (null included), else the one in `user`.
const Json *top_or_user(const Json &answer, const Json *user, const char *key) {
    // A top-level null still wins over a usable value in `user`: {"email": null, "user": {"email":
    // "x"}} gives no email.
    if (const Json *top = member(answer, key))
        return top;
    return user ? member(*user, key) : nullptr;
}

int64_t lifetime_of(const Json *expires_in) {
    if (!expires_in)
        return kDefaultLifetime;
    auto seconds = json_as_i64(*expires_in);
    if (!seconds)
        return kDefaultLifetime;
    // Example: 30 becomes 60, 100000 becomes 86400, and 7200 stays 7200.
    return std::clamp(*seconds, kShortestLifetime, kLongestLifetime);
}

}  // namespace

std::optional<SessionAnswer> read_session_answer(const Json &answer) {
    auto subject = non_empty_text(member(answer, "subject_id"));
    if (!subject)
        return std::nullopt;
    const Json *user = member(answer, "user");
    // A `user` that is not an object is ignored rather than failing the whole answer.
    if (user && !user->is_object())
        user = nullptr;

    SessionAnswer read;
    read.subject_id = *subject;
    read.username = non_empty_text(top_or_user(answer, user, "username"));
    read.email = non_empty_text(top_or_user(answer, user, "email"));

    // The first present key decides, even when its value is unusable.
    const Json *display = nullptr;
    for (const auto &[object, key] : {std::pair{&answer, "display_name"}, std::pair{&answer, "displayName"},
                                      std::pair{user, "display_name"}, std::pair{user, "displayName"}}) {
        // A null `user` skips its two keys; at each level the snake_case key is tried before the
        // camelCase one.
        if (object && (display = member(*object, key)))
            break;
    }
    read.display_name = non_empty_text(display);
    if (!read.display_name)
        read.display_name = read.username;

    read.lifetime_seconds = lifetime_of(member(answer, "expires_in"));
    read.refresh_token = non_empty_text(member(answer, "refresh_token"));
    return read;
}

}  // namespace vaxo
