#pragma once
// One thread's way into a shared DemSource: its own GDAL dataset and transformer from longitude and
// latitude to the DEM's pixels, and its own scratch space. What it samples depends on the tile
// alone, never on the reader or on what it sampled before.

#include <vector>

#include <gdal.h>

#include "core/result.h"

namespace vaxo::engine {

class DemSource;

class DemReader {
public:
    DemReader(const DemSource &source, GDALDatasetH dataset, void *to_pixels);
    ~DemReader();
    DemReader(const DemReader &) = delete;
    DemReader &operator=(const DemReader &) = delete;

    // Heights at the n x n points of the area [west, west + size] x [south, south + size], rows from
    // north to south, each from west to east, edges included; NaN where the DEM has no value.
    Status sample(double west, double south, double size, int n, std::vector<double> &heights);

private:
    const DemSource &m_source;
    GDALDatasetH m_dataset;
    GDALRasterBandH m_band;
    void *m_to_pixels;  // GDAL's approximating transformer, owning the exact one beneath
    std::vector<double> m_x, m_y, m_z, m_lons;
    std::vector<int> m_ok;
};

}  // namespace vaxo::engine
