/*
 * Asks fontconfig, family by family, for its best scalable match to each name. A family counts as
 * present when the match carries that name or a strongly bound one.
 */
#include "config/font_families.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

namespace vaxo {

namespace {

bool family_present(FcConfig *config, const std::string &family) {
    FcPattern *pattern = FcPatternCreate();
    // Allocation failure counts as present, so the family stays in the page's stack.
    if (!pattern)
        return true;  // unknown: keep the family
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Configuration rules and defaults are applied before matching, so aliases are resolved first.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match)
        return false;
    bool present = false;
    FcValue value;
    FcValueBinding binding;
    // Walks the match's family values in order and stops at the first accepted. Names compare
    // case-insensitively, so "inter" accepts "Inter".
    for (int i = 0; !present && FcPatternGetWithBinding(match, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        if (value.type != FcTypeString)
            continue;
        present = binding == FcValueBindingStrong ||
                  strcasecmp(reinterpret_cast<const char *>(value.u.s), family.c_str()) == 0;
    }
    FcPatternDestroy(match);
    return present;
}

}  // namespace

std::vector<std::string> absent_font_families(const std::vector<std::string> &families) {
    std::vector<std::string> absent;
    if (!FcInit())
        return absent;  // without a font configuration, leave the stacks as they are
    // Takes a reference on the current configuration, released by FcConfigDestroy below.
    FcConfig *config = FcConfigReference(nullptr);
    for (const auto &family : families)
        if (!family_present(config, family))
            absent.push_back(family);
    FcConfigDestroy(config);
    return absent;
}

}  // namespace vaxo
