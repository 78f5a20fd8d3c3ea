#pragma once
// Numbers that are valid JSON but that no double holds (1e400, an integer of 400 digits): the
// parser refuses the whole text for one of them, though only the member holding it is unreadable.
#include <set>
#include <string>
#include <string_view>

namespace vaxo {

struct OutOfRangeRewrite {
    std::string text;                // the text with each such number replaced
    std::set<std::string> members;   // the top-level members that held one
    std::string kept_member_text;    // the original text of `keep_as_text`'s value when it held one
};

// Replaces each out-of-range number of a JSON object's text: inside the top-level member
// `keep_as_text` by a string of its own text, elsewhere by null. The text need not be valid JSON;
// anything that is no complete number token is left as it is. Answers nothing to replace as
// an empty member set with the text unchanged.
OutOfRangeRewrite rewrite_out_of_range_numbers(std::string_view text, std::string_view keep_as_text);

}  // namespace vaxo
