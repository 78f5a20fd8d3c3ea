/*
 * Wraps a GDAL dataset so each layer's features pass through a CheckedLayer, which tests every
 * geometry against longitude and latitude bounds before handing the feature on. All layers share
 * one optional Stop held in Impl. The first geometry that fails fills it, and from then on every
 * layer returns no more features, so the translation ends. The caller translates from dataset()
 * and afterwards asks stopped() whether and where it stopped.
 */
#include "engine/vector/longitude_latitude.h"

#include <cstdio>
#include <optional>

#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include "engine/vector/filtered_layers.h"

namespace vaxo::engine {

namespace {

using Stop = LongitudeLatitude::Stop;
using Check = LongitudeLatitude::Layer;

// The bounds are inclusive, so an envelope that touches ±180 or ±90 exactly still counts as
// within.
bool within(const OGREnvelope &e) { return e.MinX >= -180 && e.MaxX <= 180 && e.MinY >= -90 && e.MaxY <= 90; }

std::string number(double value) {
    char text[32];
    // %.10g keeps up to ten significant digits, so 400000 prints as "400000" and 4700000.5 as
    // "4700000.5".
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Whether the geometry is, or the writers make it, longitude and latitude.
bool longitude_latitude(const OGRGeometry &geometry, Check check) {
    OGREnvelope envelope;
    geometry.getEnvelope(&envelope);
    if (within(envelope)) return true;
    // A layer with no coordinate system gets the plain bounds test only; wrapping is tried only
    // for geographic layers.
    if (check == Check::NoSystem) return false;
    // GeoJSON's writer cuts each geometry at the antimeridian just so; what it leaves empty or
    // beyond the poles, it loses or refuses.
    const char *const options[] = {"WRAPDATELINE=YES", nullptr};
    std::unique_ptr<OGRGeometry> wrapped(
        OGRGeometryFactory::transformWithOptions(&geometry, nullptr, const_cast<char **>(options)));
    // A geometry that wrapping empties is rejected as well, since the writer would emit nothing
    // for it.
    if (!wrapped || wrapped->IsEmpty()) return false;
    wrapped->getEnvelope(&envelope);
    return within(envelope);
}

class CheckedLayer final : public FilteredLayer {
public:
    CheckedLayer(OGRLayer *source, int index, Check check, std::optional<Stop> &stop)
        : FilteredLayer(source), m_index(index), m_check(check), m_stop(stop) {}
    OGRFeature *GetNextFeature() override {
        // Once any layer has stopped, every layer ends at once, so nothing more is read from the
        // source.
        if (m_stop) return nullptr;
        OGRFeature *feature = m_source->GetNextFeature();
        if (!feature || m_check == Check::Unchecked) return feature;
        for (int i = 0; i < feature->GetGeomFieldCount(); ++i) {
            const OGRGeometry *geometry = feature->GetGeomFieldRef(i);
            // Missing or empty geometries pass unchecked; the feature stops at its first geometry
            // field that fails.
            if (!geometry || geometry->IsEmpty() || longitude_latitude(*geometry, m_check)) continue;
            OGREnvelope envelope;
            geometry->getEnvelope(&envelope);
            m_stop = Stop{m_index, m_source->GetName(), m_check,
                          "feature " + std::to_string(feature->GetFID()) + " lies at x " + number(envelope.MinX) + ", y " +
                              number(envelope.MinY)};
            // The feature is freed here because it is not handed to the caller, who would
            // otherwise own it.
            OGRFeature::DestroyFeature(feature);
            return nullptr;
        }
        return feature;
    }
private:
    int m_index;
    Check m_check;
    std::optional<Stop> &m_stop;
};

}  // namespace

struct LongitudeLatitude::Impl {
    std::optional<Stop> stop;
    std::unique_ptr<FilteredDataset> dataset;
};

LongitudeLatitude::LongitudeLatitude(GDALDatasetH source, std::vector<Layer> layers) : m_impl(std::make_unique<Impl>()) {
    m_impl->dataset = std::make_unique<FilteredDataset>(
        GDALDataset::FromHandle(source), [&](OGRLayer *layer, int i) -> std::unique_ptr<FilteredLayer> {
            // Layers past the end of `layers` are left unchecked.
            const Check check = static_cast<std::size_t>(i) < layers.size() ? layers[i] : Check::Unchecked;
            return std::make_unique<CheckedLayer>(layer, i, check, m_impl->stop);
        });
}

LongitudeLatitude::~LongitudeLatitude() = default;

GDALDatasetH LongitudeLatitude::dataset() const { return GDALDataset::ToHandle(m_impl->dataset.get()); }
const LongitudeLatitude::Stop *LongitudeLatitude::stopped() const { return m_impl->stop ? &*m_impl->stop : nullptr; }

}  // namespace vaxo::engine
