#include "engine/vector/longitude_latitude.h"

#include <cstdio>
#include <optional>

#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

namespace vaxo::engine {

namespace {

using Stop = LongitudeLatitude::Stop;
using Check = LongitudeLatitude::Layer;

bool within(const OGREnvelope &e) { return e.MinX >= -180 && e.MaxX <= 180 && e.MinY >= -90 && e.MaxY <= 90; }

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Whether the geometry is, or the writers make it, longitude and latitude.
bool longitude_latitude(const OGRGeometry &geometry, Check check) {
    OGREnvelope envelope;
    geometry.getEnvelope(&envelope);
    if (within(envelope)) return true;
    if (check == Check::NoSystem) return false;
    // GeoJSON's writer cuts each geometry at the antimeridian just so; what it leaves empty or
    // beyond the poles, it loses or refuses.
    const char *const options[] = {"WRAPDATELINE=YES", nullptr};
    std::unique_ptr<OGRGeometry> wrapped(
        OGRGeometryFactory::transformWithOptions(&geometry, nullptr, const_cast<char **>(options)));
    if (!wrapped || wrapped->IsEmpty()) return false;
    wrapped->getEnvelope(&envelope);
    return within(envelope);
}

class CheckedLayer final : public OGRLayer {
public:
    CheckedLayer(OGRLayer *source, int index, Check check, std::optional<Stop> &stop)
        : m_source(source), m_index(index), m_check(check), m_stop(stop) {
        SetDescription(source->GetDescription());
    }
    void ResetReading() override { m_source->ResetReading(); }
    OGRFeature *GetNextFeature() override {
        if (m_stop) return nullptr;
        OGRFeature *feature = m_source->GetNextFeature();
        if (!feature || m_check == Check::Unchecked) return feature;
        for (int i = 0; i < feature->GetGeomFieldCount(); ++i) {
            const OGRGeometry *geometry = feature->GetGeomFieldRef(i);
            if (!geometry || geometry->IsEmpty() || longitude_latitude(*geometry, m_check)) continue;
            OGREnvelope envelope;
            geometry->getEnvelope(&envelope);
            m_stop = Stop{m_index, m_source->GetName(), m_check,
                          "feature " + std::to_string(feature->GetFID()) + " lies at x " + number(envelope.MinX) + ", y " +
                              number(envelope.MinY)};
            OGRFeature::DestroyFeature(feature);
            return nullptr;
        }
        return feature;
    }
    OGRFeatureDefn *GetLayerDefn() override { return m_source->GetLayerDefn(); }
    OGRSpatialReference *GetSpatialRef() override { return m_source->GetSpatialRef(); }
    OGRwkbGeometryType GetGeomType() override { return m_source->GetGeomType(); }
    const char *GetFIDColumn() override { return m_source->GetFIDColumn(); }
    const char *GetGeometryColumn() override { return m_source->GetGeometryColumn(); }
    GIntBig GetFeatureCount(int force) override { return m_source->GetFeatureCount(force); }
    OGRErr GetExtent(OGREnvelope *extent, int force) override { return m_source->GetExtent(extent, force); }
    OGRErr GetExtent(int field, OGREnvelope *extent, int force) override { return m_source->GetExtent(field, extent, force); }
    // Features come only in order, each through the check.
    int TestCapability(const char *capability) override {
        return EQUAL(capability, OLCFastFeatureCount) || EQUAL(capability, OLCStringsAsUTF8)
                   ? m_source->TestCapability(capability)
                   : FALSE;
    }

private:
    OGRLayer *m_source;
    int m_index;
    Check m_check;
    std::optional<Stop> &m_stop;
};

class CheckedDataset final : public GDALDataset {
public:
    CheckedDataset(GDALDataset *source, const std::vector<Check> &checks, std::optional<Stop> &stop) {
        SetDescription(source->GetDescription());
        for (int i = 0; i < source->GetLayerCount(); ++i) {
            const Check check = static_cast<std::size_t>(i) < checks.size() ? checks[i] : Check::Unchecked;
            m_layers.push_back(std::make_unique<CheckedLayer>(source->GetLayer(i), i, check, stop));
        }
    }
    int GetLayerCount() override { return static_cast<int>(m_layers.size()); }
    OGRLayer *GetLayer(int i) override { return i >= 0 && i < GetLayerCount() ? m_layers[i].get() : nullptr; }

private:
    std::vector<std::unique_ptr<CheckedLayer>> m_layers;
};

}  // namespace

struct LongitudeLatitude::Impl {
    std::optional<Stop> stop;
    std::unique_ptr<CheckedDataset> dataset;
};

LongitudeLatitude::LongitudeLatitude(GDALDatasetH source, std::vector<Layer> layers) : m_impl(std::make_unique<Impl>()) {
    m_impl->dataset = std::make_unique<CheckedDataset>(GDALDataset::FromHandle(source), layers, m_impl->stop);
}

LongitudeLatitude::~LongitudeLatitude() = default;

GDALDatasetH LongitudeLatitude::dataset() const { return GDALDataset::ToHandle(m_impl->dataset.get()); }
const LongitudeLatitude::Stop *LongitudeLatitude::stopped() const { return m_impl->stop ? &*m_impl->stop : nullptr; }

}  // namespace vaxo::engine
