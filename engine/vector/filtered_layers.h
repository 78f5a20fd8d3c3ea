#pragma once
// A source dataset seen through a filter on each of its layers' features: the layers answer as
// their sources do, but features come only in order, each through the filter's GetNextFeature.
#include <memory>
#include <vector>

#include <ogrsf_frmts.h>

namespace vaxo::engine {

class FilteredLayer : public OGRLayer {
public:
    explicit FilteredLayer(OGRLayer *source) : m_source(source) { SetDescription(source->GetDescription()); }
    void ResetReading() override { m_source->ResetReading(); }
    OGRFeatureDefn *GetLayerDefn() override { return m_source->GetLayerDefn(); }
    OGRSpatialReference *GetSpatialRef() override { return m_source->GetSpatialRef(); }
    OGRwkbGeometryType GetGeomType() override { return m_source->GetGeomType(); }
    const char *GetFIDColumn() override { return m_source->GetFIDColumn(); }
    const char *GetGeometryColumn() override { return m_source->GetGeometryColumn(); }
    GIntBig GetFeatureCount(int force) override { return m_source->GetFeatureCount(force); }
    OGRErr GetExtent(OGREnvelope *extent, int force) override { return m_source->GetExtent(extent, force); }
    OGRErr GetExtent(int field, OGREnvelope *extent, int force) override { return m_source->GetExtent(field, extent, force); }
    // Features come only in order, each through the filter.
    int TestCapability(const char *capability) override {
        return EQUAL(capability, OLCFastFeatureCount) || EQUAL(capability, OLCStringsAsUTF8)
                   ? m_source->TestCapability(capability)
                   : FALSE;
    }

protected:
    OGRLayer *m_source;
};

// The source's layers, each made by `make_layer(source_layer, index)`.
class FilteredDataset final : public GDALDataset {
public:
    template <typename MakeLayer>
    FilteredDataset(GDALDataset *source, MakeLayer make_layer) {
        SetDescription(source->GetDescription());
        for (int i = 0; i < source->GetLayerCount(); ++i)
            m_layers.push_back(make_layer(source->GetLayer(i), i));
    }
    int GetLayerCount() override { return static_cast<int>(m_layers.size()); }
    OGRLayer *GetLayer(int i) override { return i >= 0 && i < GetLayerCount() ? m_layers[i].get() : nullptr; }

private:
    std::vector<std::unique_ptr<FilteredLayer>> m_layers;
};

}  // namespace vaxo::engine
