/*
 * Reads typed, range-checked values from a JSON object of parameters. Every accessor goes through
 * find, which treats a non-object document, an absent key and a null value alike as absent. An
 * absent value yields an empty optional or the caller's fallback. A wrong type or an out-of-range
 * value yields an error naming the key.
 */
#include "engine/common/params.h"

#include <cmath>
#include <sstream>

namespace vaxo::engine {

namespace {

// Uses the stream's default six significant digits, so 0.1234567 appears as 0.123457 in messages.
std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

const nlohmann::json *Params::find(const std::string &key) const {
    if (!m_object.is_object()) return nullptr;
    auto it = m_object.find(key);
    if (it == m_object.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::optional<long long>> Params::optional_int(const std::string &key, long long min, long long max) const {
    const nlohmann::json *value = find(key);
    if (!value) return std::optional<long long>{};
    long long number = 0;
    // Large unsigned values are rejected before conversion. For example, 18446744073709551615 read
    // as signed would become -1 and could pass a range of -5 to 5.
    if (value->is_number_unsigned() && value->get<unsigned long long>() > static_cast<unsigned long long>(max)) {
        // Read as signed, a value this large would wrap round to a small or negative one.
        return make_error("parameter " + key + " is out of range: " + value->dump() + " (allowed " +
                          std::to_string(min) + " to " + std::to_string(max) + ")");
    } else if (value->is_number_integer()) {
        number = value->get<long long>();
    } else if (value->is_number_float() && std::isfinite(value->get<double>()) &&
               std::trunc(value->get<double>()) == value->get<double>() &&
               std::fabs(value->get<double>()) < 9.0e15) {
        // A float is accepted only when it is finite, whole and smaller in size than 9e15, which
        // is inside the range where doubles hold every integer exactly. So 3.0 becomes 3, while
        // 3.5 and 1e20 are both rejected as not whole numbers.
        number = static_cast<long long>(value->get<double>());
    } else {
        return make_error("parameter " + key + " must be a whole number");
    }
    // Bounds are inclusive and apply alike to integers and converted floats.
    if (number < min || number > max)
        return make_error("parameter " + key + " is out of range: " + std::to_string(number) + " (allowed " +
                          std::to_string(min) + " to " + std::to_string(max) + ")");
    return std::optional<long long>{number};
}

Result<long long> Params::int_or(const std::string &key, long long fallback, long long min, long long max) const {
    auto value = optional_int(key, min, max);
    if (!value) return value.release_error();
    // A missing or null key yields fallback, which is not checked against min and max.
    return value->value_or(fallback);
}

Result<std::optional<double>> Params::optional_float(const std::string &key, double min, double max) const {
    const nlohmann::json *value = find(key);
    if (!value) return std::optional<double>{};
    // Integers count as numbers here too; NaN and infinity are rejected before the range test.
    if (!value->is_number() || !std::isfinite(value->get<double>()))
        return make_error("parameter " + key + " must be a number");
    const double number = value->get<double>();
    if (number < min || number > max)
        return make_error("parameter " + key + " is out of range: " + number_text(number) + " (allowed " +
                          number_text(min) + " to " + number_text(max) + ")");
    return std::optional<double>{number};
}

Result<bool> Params::bool_or(const std::string &key, bool fallback) const {
    const nlohmann::json *value = find(key);
    if (!value) return fallback;
    // Only JSON booleans are accepted; 0, 1 and "true" are errors.
    if (!value->is_boolean()) return make_error("parameter " + key + " must be true or false");
    return value->get<bool>();
}

Result<std::optional<std::string>> Params::optional_string(const std::string &key) const {
    const nlohmann::json *value = find(key);
    if (!value) return std::optional<std::string>{};
    // A number is not turned into text; it is an error.
    if (!value->is_string()) return make_error("parameter " + key + " must be a text");
    return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace vaxo::engine
