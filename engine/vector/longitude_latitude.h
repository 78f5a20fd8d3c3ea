#pragma once
// GeoJSON (RFC 7946) and KML hold WGS 84 longitude and latitude. Coordinates that are taken for
// longitude and latitude without being any (metres of a projection whose system the input does not
// name) are emptied by GeoJSON's writer, which cuts every geometry at the antimeridian, or refused
// by KML's; the run would count every feature while writing none of their shapes. A source read
// through this wrapper stops at the first geometry that cannot be longitude and latitude, so the
// run fails and says why, before anything is written from it:
// - a layer with no coordinate system: each geometry lies within ±180° and ±90°;
// - a layer in a geographic system (said by the input, or assumed by GeoJSON and KML, which know no
//   other): each geometry lies there, or comes there by the writer's own wrapping of longitudes
//   (190° is -170°).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gdal.h>

namespace vaxo::engine {

class LongitudeLatitude {
public:
    enum class Layer { Unchecked, NoSystem, Geographic };

    // `layers`: how each layer of the source (by index) is checked.
    LongitudeLatitude(GDALDatasetH source, std::vector<Layer> layers);
    ~LongitudeLatitude();
    LongitudeLatitude(const LongitudeLatitude &) = delete;
    LongitudeLatitude &operator=(const LongitudeLatitude &) = delete;

    // The source as it is to be translated; lives as long as this object.
    GDALDatasetH dataset() const;

    // The geometry the translation stopped at, if it did.
    struct Stop {
        int layer_index = 0;  // in the source
        std::string layer;
        Layer check = Layer::Unchecked;
        std::string where;  // "feature 3 lies at x 400000, y 4700000"
    };
    const Stop *stopped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vaxo::engine
