/*
 * Collects GDAL's "Value … of field … of feature … not successfully written" warnings during a
 * shapefile write, then reopens the written file to compare each value with what was stored.
 * take() parses each warning into value, field and feature id; it keeps up to 200,000 of them and
 * only counts the rest. lost() reads those features back and reports, per field, how many values
 * changed, with the first as its example. A value that reads back equal adds nothing.
 */
#include "engine/vector/unwritten_values.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include <gdal.h>
#include <ogr_api.h>

#include "engine/common/report.h"

namespace vaxo::engine {

namespace {

constexpr std::size_t kMaxChecked = 200'000;

std::string number_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

struct FieldLoss {
    std::uint64_t count = 0;
    std::string example;
};

}  // namespace

bool UnwrittenValues::take(const std::string &warning) {
    static const std::string kValue = "Value ", kField = " of field ", kFeature = " of feature ",
                             kEnd = " not successfully written";
    // Only warnings that begin with "Value " are claimed; false leaves every other warning to the
    // caller.
    if (warning.rfind(kValue, 0) != 0) return false;
    const auto end = warning.find(kEnd);
    // The feature marker is searched backward from the end marker, so a field name holding " of
    // feature " still splits at the last one.
    const auto feature = warning.rfind(kFeature, end);
    const auto field = warning.find(kField, kValue.size());
    if (end == std::string::npos || feature == std::string::npos || field == std::string::npos || field >= feature)
        return false;
    Entry entry;
    entry.value = warning.substr(kValue.size(), field - kValue.size());
    entry.field = warning.substr(field + kField.size(), feature - field - kField.size());
    const std::string number = warning.substr(feature + kFeature.size(), end - feature - kFeature.size());
    char *stop = nullptr;
    errno = 0;
    entry.feature = std::strtoll(number.c_str(), &stop, 10);
    // Trailing text, no digits or a number outside long long rejects the warning.
    if (errno != 0 || stop == number.c_str() || *stop != '\0') return false;
    // Past kMaxChecked a warning is still claimed but only counted, so lost() reads back at most
    // that many features.
    if (m_entries.size() < kMaxChecked) m_entries.push_back(std::move(entry));
    else ++m_unchecked;
    return true;
}

std::vector<std::string> UnwrittenValues::lost(const std::filesystem::path &shapefile) const {
    std::vector<std::string> lines;
    if (m_entries.empty() && m_unchecked == 0) return lines;
    std::map<std::string, FieldLoss> losses;
    // When the file, the feature or the field cannot be found, index stays -1 and the entry counts
    // as lost with "an unreadable value".
    GDALDatasetH ds = GDALOpenEx(shapefile.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    OGRLayerH layer = ds ? GDALDatasetGetLayer(ds, 0) : nullptr;
    for (const Entry &e : m_entries) {
        FieldLoss &loss = losses[e.field];
        OGRFeatureH feature = layer ? OGR_L_GetFeature(layer, e.feature) : nullptr;
        const int index = feature ? OGR_F_GetFieldIndex(feature, e.field.c_str()) : -1;
        std::string written = "an unreadable value";
        bool same = false;
        if (index >= 0) {
            const OGRFieldType type = OGR_Fld_GetType(OGR_F_GetFieldDefnRef(feature, index));
            // Only real fields are compared as doubles; every other type is read back as a 64-bit
            // integer, so 12345678901 read back as 2147483647 counts as cut.
            if (type == OFTReal) {
                const double back = OGR_F_GetFieldAsDouble(feature, index);
                same = std::strtod(e.value.c_str(), nullptr) == back;
                written = number_text(back);
            } else {
                const long long back = OGR_F_GetFieldAsInteger64(feature, index);
                same = std::strtoll(e.value.c_str(), nullptr, 10) == back;
                written = std::to_string(back);
            }
        }
        if (feature) OGR_F_Destroy(feature);
        if (same) continue;
        // Each differing value is counted, but only the first one per field becomes the example.
        if (loss.count++ == 0) loss.example = "feature " + std::to_string(e.feature) + ": " + e.value + " written as " + written;
    }
    if (ds) GDALClose(ds);
    // std::map orders the lines by field name.
    for (const auto &[field, loss] : losses)
        if (loss.count > 0)
            lines.push_back("field " + field + ": " + counted(loss.count, "value", "values") +
                            " too wide for the field and cut (" + loss.example + ")");
    if (m_unchecked > 0)
        lines.push_back(counted(m_unchecked, "more value", "more values") + " too wide for their fields, possibly cut");
    return lines;
}

}  // namespace vaxo::engine
