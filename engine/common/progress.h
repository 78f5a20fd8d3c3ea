#pragma once
// Progress lines for the host: {"percent":N,"message":"..."} appended to progress.ndjson, each line
// with a single write(2) so a reader never sees two lines interleaved. Lines are only written when
// the whole percent or the message changes. Reports may come from several threads.

#include <mutex>
#include <string>

namespace vaxo::engine {

class Progress {
public:
    Progress() = default;  // reports nowhere
    explicit Progress(const std::string &path);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void report(double percent, const std::string &message);
    bool enabled() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::mutex m_mutex;
    int m_last_percent = -1;
    std::string m_last_message;
};

// A slice [lo, hi] of the whole run, reporting fractions of its own work.
class ProgressSpan {
public:
    ProgressSpan(Progress &sink, double lo, double hi, std::string message)
        : m_sink(&sink), m_lo(lo), m_hi(hi), m_message(std::move(message)) {}

    void operator()(double fraction) const;
    void start() const { (*this)(0.0); }
    ProgressSpan sub(double from, double to, std::string message) const;

private:
    Progress *m_sink;
    double m_lo, m_hi;
    std::string m_message;
};

}  // namespace vaxo::engine
