#include "engine/vector/finite_coordinates.h"

#include <cmath>
#include <vector>

#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

namespace vaxo::engine {

namespace {

struct Dropped {
    std::uint64_t count = 0;
    std::string first;
};

class FiniteCheck final : public OGRDefaultConstGeometryVisitor {
public:
    using OGRDefaultConstGeometryVisitor::visit;
    void visit(const OGRPoint *point) override {
        // GDAL takes a point with a coordinate that is no number for empty, yet KML gets it written.
        if (!std::isfinite(point->getX()) || !std::isfinite(point->getY()) || (point->Is3D() && !std::isfinite(point->getZ())))
            finite = false;
    }
    bool finite = true;
};

// The source layer as it is, but for geometries with coordinates that are no numbers.
class FiniteLayer final : public OGRLayer {
public:
    FiniteLayer(OGRLayer *source, Dropped &dropped) : m_source(source), m_dropped(dropped) {
        SetDescription(source->GetDescription());
    }
    void ResetReading() override { m_source->ResetReading(); }
    OGRFeature *GetNextFeature() override {
        OGRFeature *feature = m_source->GetNextFeature();
        if (!feature) return nullptr;
        for (int i = 0; i < feature->GetGeomFieldCount(); ++i) {
            const OGRGeometry *geometry = feature->GetGeomFieldRef(i);
            if (!geometry) continue;
            FiniteCheck check;
            geometry->accept(&check);
            if (check.finite) continue;
            feature->SetGeomFieldDirectly(i, nullptr);
            if (m_dropped.count++ == 0)
                m_dropped.first = "feature " + std::to_string(feature->GetFID()) + " of layer " + m_source->GetName();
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
    Dropped &m_dropped;
};

class FiniteDataset final : public GDALDataset {
public:
    FiniteDataset(GDALDataset *source, Dropped &dropped) {
        SetDescription(source->GetDescription());
        for (int i = 0; i < source->GetLayerCount(); ++i)
            m_layers.push_back(std::make_unique<FiniteLayer>(source->GetLayer(i), dropped));
    }
    int GetLayerCount() override { return static_cast<int>(m_layers.size()); }
    OGRLayer *GetLayer(int i) override { return i >= 0 && i < GetLayerCount() ? m_layers[i].get() : nullptr; }

private:
    std::vector<std::unique_ptr<FiniteLayer>> m_layers;
};

}  // namespace

struct FiniteCoordinates::Impl {
    Dropped dropped;
    std::unique_ptr<FiniteDataset> dataset;
};

FiniteCoordinates::FiniteCoordinates(GDALDatasetH source) : m_impl(std::make_unique<Impl>()) {
    m_impl->dataset = std::make_unique<FiniteDataset>(GDALDataset::FromHandle(source), m_impl->dropped);
}

FiniteCoordinates::~FiniteCoordinates() = default;

GDALDatasetH FiniteCoordinates::dataset() const { return GDALDataset::ToHandle(m_impl->dataset.get()); }
std::uint64_t FiniteCoordinates::dropped() const { return m_impl->dropped.count; }
const std::string &FiniteCoordinates::first_dropped() const { return m_impl->dropped.first; }

}  // namespace vaxo::engine
