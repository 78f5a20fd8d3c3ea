#pragma once
// The session record kept in the platform's secure storage between runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

struct PersistedAuthSession {
    std::string subject_id;
    int64_t expires_at = 0;
    std::optional<std::string> refresh_token;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
};

// Compact JSON, keys in declared order, absent values as null.
std::string encode_persisted_session(const PersistedAuthSession &session);

// None for any text that is not exactly one JSON object of the record's shape (a key given twice,
// a missing required key, a value of the wrong type, trailing text).
std::optional<PersistedAuthSession> decode_persisted_session(std::string_view text);

}  // namespace vaxo
