#pragma once
// The shapefile writer warns "Value ... of field ... of feature ... not successfully written" for
// every number whose text is longer than its field, also when the shortened text reads back as the
// very same number (digits beyond a double's precision were cut). Such warnings are taken aside,
// the values read back from the written file, and only those that changed are reported.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vaxo::engine {

class UnwrittenValues {
public:
    // Keeps the warning when it is of this kind; answers whether it was.
    bool take(const std::string &warning);

    // Report lines for the values the written shapefile holds differently, one per field.
    std::vector<std::string> lost(const std::filesystem::path &shapefile) const;

private:
    struct Entry {
        std::string value, field;
        long long feature = 0;
    };
    std::vector<Entry> m_entries;
    std::uint64_t m_unchecked = 0;  // beyond the number kept for checking
};

}  // namespace vaxo::engine
