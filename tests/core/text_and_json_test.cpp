/*
 * Checks the text helpers: UTF-8 validation and lossy repair; the strict JSON readers parse_json
 * and try_parse_json, which refuse duplicate keys, trailing data, deep nesting, NUL bytes and a
 * leading byte order mark; reading signed 64-bit integers; compact, pretty, sorted and
 * insertion-ordered JSON output; and SHA-256, base64url and percent encoding.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/json.h"
#include "core/json_bom.h"
#include "core/sha256.h"
#include "core/utf8.h"

using namespace vaxo;

TEST(Utf8, LossyReplacesEveryInvalidSequence) {
    EXPECT_EQ(lossy_utf8("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
    // Unlike the truncated case above, each of the three bytes gets its own replacement.
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Json, StrictParseRejectsDuplicatesAndTrailingData) {
    EXPECT_TRUE(parse_json(" {\"a\": 1} \n").ok());
    // The nested "a" inside "b" is in another object and does not count; only the second "a" at
    // the top level is a duplicate.
    auto dup = parse_json("{\"a\":1,\"b\":{\"a\":2},\"a\":3}");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "duplicate field `a`");
    auto trailing = parse_json("{} x");
    ASSERT_FALSE(trailing.ok());
    // Only the position text is checked, not the whole message.
    EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
}

TEST(Json, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    auto nested = [](size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // Exactly kMaxJsonDepth levels are accepted and one more is refused; the message gives the
    // limit as 128.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).ok());
    auto deep = parse_json(nested(kMaxJsonDepth + 1, '[', ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "JSON nesting is deeper than 128 levels");
    // Far deeper than any stack would survive, unbalanced, and in both readers.
    std::string hostile = "{\"params\":" + std::string(200000, '[');
    // The strict reader gives the depth error, and try_parse_json gives no value at all.
    EXPECT_EQ(parse_json(hostile).error(), json_too_deep_error());
    EXPECT_FALSE(try_parse_json(hostile).has_value());
    // Brackets inside strings, escaped quotes included, do not count.
    std::string in_string = "[\"\\\"" + std::string(1000, '[') + "\"]";
    EXPECT_TRUE(parse_json(in_string).ok()) << parse_json(in_string).error();
}

TEST(Json, ANulByteAnywhereRefusesTheText) {
    // The parser would take a NUL for the end of the text and ignore whatever follows it.
    for (std::string text : {std::string("{}\0{\"x\":1}", 10), std::string("{\"a\":\"b\0c\"}", 12),
                             std::string("\0", 1), std::string("[1]\0", 4)}) {
        auto strict = parse_json(text);
        ASSERT_FALSE(strict.ok()) << text.size();
        EXPECT_EQ(strict.error(), json_nul_byte_error());
        EXPECT_FALSE(try_parse_json(text).has_value()) << text.size();
    }
}

TEST(Json, ALeadingByteOrderMarkRefusesTheText) {
    const std::string bom = "\xEF\xBB\xBF";
    for (std::string text : {bom + "{}", bom + " [1]", bom + "\"x\""}) {
        auto strict = parse_json(text);
        ASSERT_FALSE(strict.ok()) << text;
        EXPECT_EQ(strict.error(), json_bom_error());
        EXPECT_FALSE(try_parse_json(text).has_value()) << text;
    }
    // Readers of a format that allows one drop it first.
    EXPECT_EQ(without_utf8_bom(bom + "{}"), "{}");
    EXPECT_EQ(without_utf8_bom("{}"), "{}");
    // Only one leading mark is removed, and a cut-off mark is left as it is.
    EXPECT_EQ(without_utf8_bom(bom + bom + "{}"), bom + "{}");
    EXPECT_EQ(without_utf8_bom("\xEF\xBB"), "\xEF\xBB");
}

TEST(Json, SignedRangeAndWriters) {
    EXPECT_EQ(json_as_i64(Json::parse("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(json_as_i64(Json::parse("-9223372036854775808")), INT64_MIN);
    // One above INT64_MAX gives no value, and so do a fraction and a numeric string.
    EXPECT_FALSE(json_as_i64(Json::parse("9223372036854775808")));
    EXPECT_FALSE(json_as_i64(Json::parse("1.5")));
    EXPECT_FALSE(json_as_i64(Json::parse("\"1\"")));

    // Json writes object keys sorted (a before b, c before d) and keeps the decimal point of 0.0,
    // while OrderedJson keeps the order in which the keys were set.
    Json sorted = {{"b", 1}, {"a", {{"d", 0.0}, {"c", {}}}}};
    EXPECT_EQ(dump_compact(sorted), "{\"a\":{\"c\":null,\"d\":0.0},\"b\":1}");
    EXPECT_EQ(dump_pretty(Json{{"p", Json::object()}, {"q", Json::array()}}), "{\n  \"p\": {},\n  \"q\": []\n}");
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(dump_compact(ordered), "{\"z\":1,\"a\":2}");
}

TEST(Encoding, DigestsAndEncodings) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base64url_unpadded(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(percent_encode("a b/ü"), "a%20b%2F%C3%BC");
    EXPECT_EQ(percent_decode("a%2e%2E"), "a..");
    // An escape with non-hex digits or with only one digit gives no value.
    EXPECT_FALSE(percent_decode("%zz"));
    EXPECT_FALSE(percent_decode("%4"));
}
