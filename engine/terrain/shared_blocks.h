#pragma once
// The DEM's blocks as heights, each decoded once and shared by every reader. GDAL keeps a cache of
// blocks for each dataset, and each reader has a dataset of its own: without this, every reader
// would decode again the blocks that the tiles beside its own, made by other readers, also need.
// The least recently used blocks go once they hold more than their budget.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <gdal.h>

#include "core/result.h"
#include "engine/terrain/height_grid.h"

namespace vaxo::engine {

class SharedBlocks {
public:
    // `band` gives the block layout; `max_bytes` is the budget of the blocks kept.
    SharedBlocks(GDALRasterBandH band, const HeightCoding &coding, std::size_t max_bytes);
    SharedBlocks(const SharedBlocks &) = delete;
    SharedBlocks &operator=(const SharedBlocks &) = delete;

    // Blocks so large that a few would take the whole budget (a DEM stored as one strip, say) are
    // not shared; their pixels are read through the reader's own dataset.
    bool usable() const { return m_usable; }

    // The pixels [x0, x0 + width) x [y0, y0 + height) at full resolution into `into`, the blocks
    // missing decoded through `band`, the caller's own dataset's first band.
    Status read(GDALRasterBandH band, int x0, int y0, int width, int height, HeightGrid &into);

private:
    using Block = std::shared_ptr<const std::vector<float>>;
    struct Entry {
        Block block;  // null while a reader decodes it
        std::list<std::uint64_t>::iterator used;
    };
    Result<Block> block(GDALRasterBandH band, int bx, int by);
    Result<Block> decode(GDALRasterBandH band, int bx, int by) const;

    HeightCoding m_coding;
    int m_width = 0, m_height = 0, m_block_width = 1, m_block_height = 1;
    GDALDataType m_type = GDT_Float32;
    std::size_t m_block_bytes = 0, m_max_bytes = 0;
    bool m_usable = false;

    std::mutex m_mutex;
    std::condition_variable m_decoded;
    std::unordered_map<std::uint64_t, Entry> m_blocks;
    std::list<std::uint64_t> m_used;  // decoded blocks, the most recently used first
    std::size_t m_bytes = 0;
};

}  // namespace vaxo::engine
