#pragma once
// One point as the tiler handles it; also the record of the binary spill files (32 bytes).

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace vaxo::engine {

struct Point {
    double x, y, z;
    std::uint16_t r, g, b;
    std::uint16_t unused;
};
static_assert(sizeof(Point) == 32);

// A stream of points cut into independent chunks, so that several threads can read one input at
// once: any chunk may be read from any thread, in any order. Read in turn, the chunks give the
// points in input order.
class PointReader {
public:
    virtual ~PointReader() = default;
    virtual std::size_t chunk_count() const = 0;
    // Fills `out` with the chunk's points (cleared first) and adds the lines it could not read to
    // `skipped`.
    virtual Status read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const = 0;
    virtual bool has_color() const = 0;
    // Said by a pass that will not read the chunk again: a reader of work files that are its own
    // to empty gives the chunk's storage back, so that the files written next reuse its pages.
    virtual void release_chunk(std::size_t) const {}

    // Reading in order: the next chunk's points; false once the input is exhausted.
    Result<bool> next(std::vector<Point> &out);
    // Share of the chunks read in order, for progress.
    double fraction_read() const;
    std::uint64_t skipped_lines() const { return m_skipped; }

private:
    std::size_t m_next = 0;
    std::uint64_t m_skipped = 0;
};

}  // namespace vaxo::engine
