#pragma once
#include <string>
#include <string_view>

namespace vaxo {

// Every "%" followed by two hex digits becomes that byte; any other "%" and every "+" pass through.
std::string percent_decode_lenient(std::string_view text);

}  // namespace vaxo
