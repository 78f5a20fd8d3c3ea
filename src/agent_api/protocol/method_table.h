#pragma once
// The 24 methods of the agent protocol with their required and optional parameters, in order.
// The table says only which parameter names may and must appear; handlers test the values.
#include <span>
#include <string_view>

namespace vaxo {

struct MethodSpec {
    std::string_view name;
    std::span<const std::string_view> required;
    std::span<const std::string_view> optional;
};

std::span<const MethodSpec> method_table();

// Exact, case-sensitive lookup; none for a name outside the table.
const MethodSpec *find_method(std::string_view name);

}  // namespace vaxo
