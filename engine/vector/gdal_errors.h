#pragma once
// Collects GDAL's error and warning messages while a scope is alive, instead of letting GDAL print
// them: the first failure becomes our error text, warnings go to the report.

#include <string>
#include <vector>

namespace vaxo::engine {

class GdalErrorScope {
public:
    GdalErrorScope();
    ~GdalErrorScope();
    GdalErrorScope(const GdalErrorScope &) = delete;
    GdalErrorScope &operator=(const GdalErrorScope &) = delete;

    const std::string &last_error() const { return m_last_error; }
    const std::vector<std::string> &warnings() const { return m_warnings; }
    // "prefix: first GDAL error", or the prefix alone when GDAL said nothing.
    std::string describe(const std::string &prefix) const;

private:
    static void handler(int error_class, int number, const char *message);
    std::string m_first_error, m_last_error;
    std::vector<std::string> m_warnings;
};

void ensure_gdal_registered();

}  // namespace vaxo::engine
