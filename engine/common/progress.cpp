/*
 * Appends progress lines to a file opened in append mode, keeping the last whole percent and
 * message so repeats are dropped. ProgressSpan maps a fraction of its own work linearly onto a
 * slice of the overall percent and forwards it to a shared Progress.
 */
#include "engine/common/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vaxo::engine {

Progress::Progress(const std::string &path) {
    // If the open fails, m_fd stays negative and every report is ignored.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
}

Progress::~Progress() {
    if (m_fd >= 0) ::close(m_fd);
}

void Progress::report(double percent, const std::string &message) {
    if (m_fd < 0) return;
    if (!std::isfinite(percent)) return;
    // The percent is clamped, then floored: 42.9 reports 42 and 150 reports 100.
    const int whole = static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0)));
    std::lock_guard lock(m_mutex);
    if (whole == m_last_percent && message == m_last_message) return;
    m_last_percent = whole;
    m_last_message = message;
    nlohmann::json line = {{"percent", whole}, {"message", message}};
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One write per line; a short write on a regular file only happens when the disk is full.
    [[maybe_unused]] const ssize_t written = ::write(m_fd, text.data(), text.size());
}

void ProgressSpan::operator()(double fraction) const {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // For a span from 20 to 60, a fraction of 0.5 reports 40.
    m_sink->report(m_lo + (m_hi - m_lo) * fraction, m_message);
}

ProgressSpan ProgressSpan::sub(double from, double to, std::string message) const {
    // Nested slices compose: sub(0.5, 1.0) of a 20-to-60 span covers 40 to 60.
    return ProgressSpan(*m_sink, m_lo + (m_hi - m_lo) * from, m_lo + (m_hi - m_lo) * to, std::move(message));
}

}  // namespace vaxo::engine
