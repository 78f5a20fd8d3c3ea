/*
 * Keeps a cache of decoded blocks that all threads share, guarded by one mutex. block() looks a
 * block up by its block coordinates and waits while another thread decodes it. Otherwise it
 * reserves an empty entry, decodes outside the lock, publishes the result at the front of the
 * recency list, and evicts from the back past the budget. read() copies the part of each block
 * that overlaps a window into a full-resolution grid.
 */
#include "engine/terrain/shared_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

SharedBlocks::SharedBlocks(GDALRasterBandH band, const HeightCoding &coding, std::size_t max_bytes)
    : m_coding(coding), m_max_bytes(max_bytes) {
    m_width = GDALGetRasterBandXSize(band);
    m_height = GDALGetRasterBandYSize(band);
    GDALGetBlockSize(band, &m_block_width, &m_block_height);
    m_type = GDALGetRasterDataType(band);
    // Sharing needs a positive block size and a stored type GDAL knows the size of.
    m_usable = m_block_width > 0 && m_block_height > 0 && GDALGetDataTypeSizeBytes(m_type) > 0;
    if (!m_usable) return;
    m_block_bytes = static_cast<std::size_t>(m_block_width) * static_cast<std::size_t>(m_block_height) * sizeof(float);
    // Blocks are counted as floats whatever their stored type. A block may take at most a
    // sixteenth of the budget, so at least 16 fit.
    m_usable = m_block_bytes <= m_max_bytes / 16;
}

Result<SharedBlocks::Block> SharedBlocks::decode(GDALRasterBandH band, int bx, int by) const {
    GdalErrorScope errors;
    const std::size_t pixels = static_cast<std::size_t>(m_block_width) * static_cast<std::size_t>(m_block_height);
    // The block is read in its stored type and then converted to float.
    std::vector<unsigned char> stored(pixels * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(m_type)));
    if (GDALReadBlock(band, bx, by, stored.data()) != CE_None) return make_error(errors.describe("cannot read geotiff elevations"));
    auto heights = std::make_shared<std::vector<float>>(pixels);
    GDALCopyWords64(stored.data(), m_type, GDALGetDataTypeSizeBytes(m_type), heights->data(), GDT_Float32, sizeof(float),
                    static_cast<GPtrDiff_t>(pixels));
    for (float &v : *heights) v = m_coding.missing(v) ? std::nanf("") : static_cast<float>(v * m_coding.scale + m_coding.offset);
    return Block(std::move(heights));
}

Result<SharedBlocks::Block> SharedBlocks::block(GDALRasterBandH band, int bx, int by) {
    // The block row goes in the high 32 bits and the block column in the low 32.
    const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(by)) << 32) | static_cast<std::uint32_t>(bx);
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            const auto found = m_blocks.find(key);
            if (found == m_blocks.end()) break;
            // A null block is a placeholder for a decode in progress. splice moves the entry to
            // the front without invalidating its iterator.
            if (found->second.block) {
                m_used.splice(m_used.begin(), m_used, found->second.used);
                return found->second.block;
            }
            // Another reader decodes it: one decoding is enough.
            m_decoded.wait(lock);
        }
        // The empty entry tells other threads that this block is being decoded.
        m_blocks.emplace(key, Entry{});
    }
    // Decoding happens outside the lock so that other blocks can be served meanwhile.
    auto decoded = decode(band, bx, by);
    {
        std::lock_guard lock(m_mutex);
        if (!decoded) {
            // The placeholder is removed so that a waiter can retry rather than wait forever.
            m_blocks.erase(key);
        } else {
            m_used.push_front(key);
            m_blocks[key] = Entry{*decoded, m_used.begin()};
            m_bytes += m_block_bytes;
            // Readers still holding a block let it go when they are done with it.
            while (m_bytes > m_max_bytes && m_used.size() > 1) {
                m_blocks.erase(m_used.back());
                m_used.pop_back();
                m_bytes -= m_block_bytes;
            }
        }
    }
    m_decoded.notify_all();
    return decoded;
}

Status SharedBlocks::read(GDALRasterBandH band, int x0, int y0, int width, int height, HeightGrid &into) {
    into.width = width;
    into.height = height;
    into.x0 = x0;
    into.y0 = y0;
    into.x_step = into.y_step = 1;
    into.values.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const int x1 = x0 + width, y1 = y0 + height;
    // Visits every block that the window touches. For example, x0 = 200 and width 100 with
    // 256-pixel blocks visit block columns 0 and 1.
    for (int by = y0 / m_block_height; by <= (y1 - 1) / m_block_height; ++by) {
        for (int bx = x0 / m_block_width; bx <= (x1 - 1) / m_block_width; ++bx) {
            const Block block = TRY(this->block(band, bx, by));
            const int left = std::max(x0, bx * m_block_width), right = std::min(x1, (bx + 1) * m_block_width);
            const int top = std::max(y0, by * m_block_height), bottom = std::min(y1, (by + 1) * m_block_height);
            // Copies the overlap one row at a time, from the block's own stride into the grid's.
            for (int y = top; y < bottom; ++y)
                std::memcpy(into.values.data() + static_cast<std::size_t>(y - y0) * width + (left - x0),
                            block->data() + static_cast<std::size_t>(y - by * m_block_height) * m_block_width + (left - bx * m_block_width),
                            static_cast<std::size_t>(right - left) * sizeof(float));
        }
    }
    return {};
}

}  // namespace vaxo::engine
