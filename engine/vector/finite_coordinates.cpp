/*
 * Wraps a GDAL dataset so that every feature read through it loses each geometry holding a
 * non-finite coordinate, while the feature itself is still returned. FiniteCoordinates builds a
 * FilteredDataset of FiniteLayer objects that all write to one shared Dropped record. The count
 * and the first description are read back from that record. Only features fetched through
 * GetNextFeature are checked.
 */
#include "engine/vector/finite_coordinates.h"

#include <cmath>
#include <vector>

#include <ogr_geometry.h>
#include <ogrsf_frmts.h>

#include "engine/vector/filtered_layers.h"

namespace vaxo::engine {

namespace {

struct Dropped {
    std::uint64_t count = 0;
    std::string first;
};

// The default visitor walks collections, curves and polygons down to their points. Only the point
// visit is overridden, so a single bad coordinate clears finite for the whole geometry.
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
class FiniteLayer final : public FilteredLayer {
public:
    FiniteLayer(OGRLayer *source, Dropped &dropped) : FilteredLayer(source), m_dropped(dropped) {}
    OGRFeature *GetNextFeature() override {
        OGRFeature *feature = m_source->GetNextFeature();
        if (!feature) return nullptr;
        for (int i = 0; i < feature->GetGeomFieldCount(); ++i) {
            const OGRGeometry *geometry = feature->GetGeomFieldRef(i);
            if (!geometry) continue;
            FiniteCheck check;
            geometry->accept(&check);
            if (check.finite) continue;
            // Setting null through SetGeomFieldDirectly drops this field's geometry; the feature
            // keeps its attributes and its other geometry fields.
            feature->SetGeomFieldDirectly(i, nullptr);
            // The count is of geometry fields, not features: a feature with two bad fields adds 2.
            // The description is kept only for the first one.
            if (m_dropped.count++ == 0)
                m_dropped.first = "feature " + std::to_string(feature->GetFID()) + " of layer " + m_source->GetName();
        }
        return feature;
    }
private:
    Dropped &m_dropped;
};

}  // namespace

struct FiniteCoordinates::Impl {
    Dropped dropped;
    std::unique_ptr<FilteredDataset> dataset;
};

FiniteCoordinates::FiniteCoordinates(GDALDatasetH source) : m_impl(std::make_unique<Impl>()) {
    m_impl->dataset = std::make_unique<FilteredDataset>(
        GDALDataset::FromHandle(source), [&](OGRLayer *layer, int) -> std::unique_ptr<FilteredLayer> {
            return std::make_unique<FiniteLayer>(layer, m_impl->dropped);
        });
}

FiniteCoordinates::~FiniteCoordinates() = default;

GDALDatasetH FiniteCoordinates::dataset() const { return GDALDataset::ToHandle(m_impl->dataset.get()); }
std::uint64_t FiniteCoordinates::dropped() const { return m_impl->dropped.count; }
const std::string &FiniteCoordinates::first_dropped() const { return m_impl->dropped.first; }

}  // namespace vaxo::engine
