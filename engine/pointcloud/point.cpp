/*
 * Reads chunks in order, skipping empty ones so that true always comes with points; progress is
 * the share of chunks consumed, 1.0 when there are none.
 */
#include "engine/pointcloud/point.h"

namespace vaxo::engine {

Result<bool> PointReader::next(std::vector<Point> &out) {
    out.clear();
    while (out.empty()) {
        if (m_next >= chunk_count()) return false;
        TRY(read_chunk(m_next++, out, m_skipped));
    }
    return true;
}

double PointReader::fraction_read() const {
    const std::size_t n = chunk_count();
    return n ? static_cast<double>(m_next) / static_cast<double>(n) : 1.0;
}

}  // namespace vaxo::engine
