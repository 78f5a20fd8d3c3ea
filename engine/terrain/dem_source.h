#pragma once
// A DEM read where the tiles need it: each tile's samples are taken back through the DEM's own
// coordinate system to its pixels, so nothing is warped as a whole (a warp of a DEM across the
// antimeridian goes round the globe), and only a window of pixels is read at a time, or, for
// samples coarser than the pixels, a reduced copy of the whole DEM held in memory.
//
// The source is read once and shared; each thread that samples it takes a DemReader of its own,
// as GDAL's datasets and coordinate transformations serve one thread at a time.

#include <cstddef>
#include <memory>
#include <string>

#include <gdal.h>

#include "core/result.h"
#include "engine/terrain/height_grid.h"
#include "engine/terrain/shared_blocks.h"
#include "engine/terrain/window_budget.h"

namespace vaxo::engine {

class DemReader;

// A reduced copy of the whole DEM holds at most this many heights (64 MB); the windows of full
// resolution pixels that readers hold at once, as many.
constexpr std::size_t kMaxGridSamples = std::size_t{16} << 20;

// Longitudes and latitudes; east lies above 180 where the area crosses the antimeridian.
struct GeoBounds {
    double west = 0, south = 0, east = 0, north = 0;
};

// Opens a GeoTIFF for reading (no other raster driver); null when it cannot.
GDALDatasetH open_geotiff(const std::string &path);

class DemSource {
public:
    // Fails when the DEM cannot be read or placed on the globe, or holds not one height. Its
    // reduced copy is read on up to `workers` threads.
    static Result<std::unique_ptr<DemSource>> open(const std::string &path, unsigned workers);
    ~DemSource();
    DemSource(const DemSource &) = delete;
    DemSource &operator=(const DemSource &) = delete;

    const GeoBounds &bounds() const { return m_bounds; }
    // The smaller side of a pixel, in degrees.
    double resolution_degrees() const { return m_resolution; }

    // A reader for the calling thread, which makes its GDAL objects on that thread; any number of
    // readers sample the source at the same time.
    Result<std::unique_ptr<DemReader>> reader() const;

private:
    friend class DemReader;
    DemSource() = default;
    Status require_a_height() const;

    std::string m_path;
    std::string m_dem_system, m_lonlat_system;  // WKT, for each reader's transformer
    GDALDatasetH m_dataset = nullptr;
    GDALRasterBandH m_band = nullptr;
    int m_width = 0, m_height = 0;
    HeightCoding m_coding;
    GeoBounds m_bounds;
    double m_resolution = 0;
    HeightGrid m_reduced;
    mutable WindowBudget m_windows{kMaxGridSamples};
    std::unique_ptr<SharedBlocks> m_blocks;  // for the windows
};

}  // namespace vaxo::engine
