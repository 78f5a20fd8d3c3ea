#pragma once
// GDAL's KML writer prints a coordinate that is no number as "nan" or "inf", which no KML reader
// takes. A source read through this wrapper hands out such a feature without its geometry and
// counts it, so that the run can say so.

#include <cstdint>
#include <memory>
#include <string>

#include <gdal.h>

namespace vaxo::engine {

class FiniteCoordinates {
public:
    explicit FiniteCoordinates(GDALDatasetH source);
    ~FiniteCoordinates();
    FiniteCoordinates(const FiniteCoordinates &) = delete;
    FiniteCoordinates &operator=(const FiniteCoordinates &) = delete;

    // The source as it is to be translated; lives as long as this object.
    GDALDatasetH dataset() const;
    std::uint64_t dropped() const;
    // "feature 2 of layer places", the first one dropped.
    const std::string &first_dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vaxo::engine
