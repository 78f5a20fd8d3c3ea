#include "engine/pointcloud/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace {
constexpr std::size_t kBatch = 65536;
}

Status append_points(const std::filesystem::path &path, const Point *points, std::size_t count) {
    if (count == 0) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("cannot write work file " + path.string() + ": " + os_error(errno));
    const char *data = reinterpret_cast<const char *>(points);
    std::size_t left = count * sizeof(Point);
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error("cannot write work file " + path.string() + ": " + os_error(err));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return make_error("cannot write work file " + path.string() + ": " + os_error(errno));
    return {};
}

Result<std::unique_ptr<SpillReader>> SpillReader::open(const std::filesystem::path &path, bool has_color) {
    std::unique_ptr<SpillReader> reader(new SpillReader());
    reader->m_total = TRY(file_bytes(path)) / sizeof(Point);
    reader->m_file = std::fopen(path.c_str(), "rb");
    if (!reader->m_file) return make_error("cannot read work file " + path.string() + ": " + os_error(errno));
    reader->m_has_color = has_color;
    return reader;
}

SpillReader::~SpillReader() {
    if (m_file) std::fclose(m_file);
}

double SpillReader::fraction_read() const { return m_total ? static_cast<double>(m_read) / m_total : 1.0; }

Result<bool> SpillReader::next(std::vector<Point> &out) {
    const std::uint64_t left = m_total - m_read;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBatch));
    out.resize(n);
    if (n == 0) return false;
    if (std::fread(out.data(), sizeof(Point), n, m_file) != n) return make_error("work file ended early");
    m_read += n;
    return true;
}

Result<std::vector<Point>> read_all_points(const std::filesystem::path &path) {
    const std::uint64_t count = TRY(file_bytes(path)) / sizeof(Point);
    std::vector<Point> points(static_cast<std::size_t>(count));
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return make_error("cannot read work file " + path.string() + ": " + os_error(errno));
    const std::size_t got = std::fread(points.data(), sizeof(Point), points.size(), file);
    std::fclose(file);
    if (got != points.size()) return make_error("work file ended early: " + path.string());
    return points;
}

int SpillSet::add_target(const std::string &name) {
    Target target;
    target.path = m_dir / (name + ".pts");
    m_targets.push_back(std::move(target));
    return static_cast<int>(m_targets.size() - 1);
}

Status SpillSet::flush() {
    for (auto &t : m_targets) {
        if (t.buffer.empty()) continue;
        TRY(append_points(t.path, t.buffer.data(), t.buffer.size()));
        t.buffer.clear();
        t.buffer.shrink_to_fit();
    }
    m_buffered = 0;
    return {};
}

}  // namespace vaxo::engine
