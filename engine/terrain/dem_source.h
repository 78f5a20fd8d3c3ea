#pragma once
// A DEM read where the tiles need it: each tile's samples are taken back through the DEM's own
// coordinate system to its pixels, so nothing is warped as a whole (a warp of a DEM across the
// antimeridian goes round the globe), and only a window of pixels is read at a time, or, for
// samples coarser than the pixels, a reduced copy of the whole DEM held in memory.

#include <memory>
#include <string>
#include <vector>

#include <gdal.h>

#include "core/result.h"

namespace vaxo::engine {

// Longitudes and latitudes; east lies above 180 where the area crosses the antimeridian.
struct GeoBounds {
    double west = 0, south = 0, east = 0, north = 0;
};

// Heights of a block of pixels, scaled and offset as the band says, NaN where it has no value.
struct HeightGrid {
    int width = 0, height = 0;
    double x0 = 0, y0 = 0;           // the DEM pixel position of the grid's corner
    double x_step = 1, y_step = 1;   // DEM pixels a grid cell spans
    std::vector<float> values;

    // Bilinear at a DEM pixel position (pixel i's centre at i + 0.5) among the valid neighbours only;
    // NaN when none is valid or the position lies beyond the grid.
    double sample(double px, double py) const;
};

// Opens a GeoTIFF for reading (no other raster driver); null when it cannot.
GDALDatasetH open_geotiff(const std::string &path);

class DemSource {
public:
    static Result<std::unique_ptr<DemSource>> open(const std::string &path);
    ~DemSource();
    DemSource(const DemSource &) = delete;
    DemSource &operator=(const DemSource &) = delete;

    const GeoBounds &bounds() const { return m_bounds; }
    // The smaller side of a pixel, in degrees.
    double resolution_degrees() const { return m_resolution; }

    // Heights at the n x n points of the area [west, west + size] x [south, south + size], rows from
    // north to south, each from west to east, edges included; NaN where the DEM has no value.
    Status sample(double west, double south, double size, int n, std::vector<double> &heights);

private:
    DemSource() = default;
    Status read_reduced();
    Status read_window(int x0, int y0, int width, int height);
    Status read_pixels(int x0, int y0, int width, int height, int buffer_width, int buffer_height, HeightGrid &into);

    GDALDatasetH m_dataset = nullptr;
    GDALRasterBandH m_band = nullptr;
    void *m_to_pixels = nullptr;  // GDAL's transformer between pixels and longitude/latitude
    int m_width = 0, m_height = 0;
    double m_scale = 1, m_offset = 0, m_nodata = 0;
    bool m_has_nodata = false;
    GeoBounds m_bounds;
    double m_resolution = 0;
    HeightGrid m_reduced, m_window;
    std::vector<double> m_x, m_y, m_z, m_lons;
    std::vector<int> m_ok;
};

}  // namespace vaxo::engine
