#pragma once
// Collects GDAL's error and warning messages while a scope is alive, instead of letting GDAL print
// them: the first failure becomes our error text, warnings go to the report.

#include <functional>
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
    std::size_t failures() const { return m_failures; }
    // Starts a count of its own: failures_since_mark() and first_error_since_mark().
    void mark() {
        m_mark = m_failures;
        m_first_since_mark.clear();
    }
    std::size_t failures_since_mark() const { return m_failures - m_mark; }
    const std::string &first_error_since_mark() const { return m_first_since_mark; }
    // Warnings the filter answers true for are its own and not kept; it sees every warning, also
    // beyond the number kept.
    void set_warning_filter(std::function<bool(const std::string &)> filter) { m_filter = std::move(filter); }

private:
    static void handler(int error_class, int number, const char *message);
    std::string m_first_error, m_last_error, m_first_since_mark;
    std::vector<std::string> m_warnings;
    std::size_t m_failures = 0, m_mark = 0;
    std::function<bool(const std::string &)> m_filter;
};

void ensure_gdal_registered();

}  // namespace vaxo::engine
