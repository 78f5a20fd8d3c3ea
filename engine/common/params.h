#pragma once
// Typed reading of the request's parameters. A missing key or null means "use the default";
// a value of the wrong type or outside its range is an error naming the parameter.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vaxo::engine {

class Params {
public:
    explicit Params(nlohmann::json object) : m_object(std::move(object)) {}

    Result<std::optional<long long>> optional_int(const std::string &key, long long min, long long max) const;
    Result<long long> int_or(const std::string &key, long long fallback, long long min, long long max) const;
    Result<std::optional<double>> optional_float(const std::string &key, double min, double max) const;
    Result<bool> bool_or(const std::string &key, bool fallback) const;
    Result<std::optional<std::string>> optional_string(const std::string &key) const;

private:
    const nlohmann::json *find(const std::string &key) const;
    nlohmann::json m_object;
};

}  // namespace vaxo::engine
