// The formats the page can show, their display data and their parameter fields.

const documentExtras = { engine: "vaxo-pdf-docx-cpp", stage: "validated", featured: true, cpp_status: "validated" };

function row(name, display_name, extensions, category, extras) {
  return Object.freeze({ name, display_name, extensions: Object.freeze(extensions), category, ...(extras || {}) });
}

export const formatMeta = Object.freeze([
  row("glb", "glTF Binary (GLB)", ["glb"], "mesh"),
  row("gltf", "glTF JSON", ["gltf"], "mesh"),
  row("fbx", "Autodesk FBX", ["fbx"], "mesh"),
  row("obj", "Wavefront OBJ", ["obj"], "mesh"),
  row("eff", "EVS .eff", ["eff"], "volumetric"),
  row("osgb", "OSGB 倾斜摄影目录", ["osgb"], "gis-3d"),
  row("osg", "OpenSceneGraph", ["osg"], "gis-3d"),
  row("osgt", "OpenSceneGraph Text", ["osgt"], "gis-3d"),
  row("s3m", "SuperMap S3M", ["s3m"], "gis-3d"),
  row("s3mb", "SuperMap S3MB", ["s3mb"], "gis-3d"),
  row("udbx", "SuperMap UDBX", ["udbx"], "gis-3d"),
  row("udb", "SuperMap UDB", ["udb"], "gis-3d"),
  row("udd", "SuperMap UDD", ["udd"], "gis-vector"),
  row("filegdb", "Esri FileGDB", ["gdb"], "gis-vector"),
  row("geojson", "GeoJSON", ["geojson", "json"], "gis-vector"),
  row("shp", "Shapefile", ["shp"], "gis-vector"),
  row("las", "LAS 点云", ["las"], "pointcloud"),
  row("laz", "LAZ 点云", ["laz"], "pointcloud"),
  row("csv", "CSV 点云", ["csv"], "pointcloud"),
  row("geotiff", "GeoTIFF / DEM", ["tif", "tiff"], "raster"),
  row("3dtiles", "Cesium 3D Tiles", ["json"], "gis-3d"),
  row("cesium-terrain", "Cesium Terrain", ["terrain"], "raster"),
  row("kml", "Google KML", ["kml"], "gis-vector"),
  row("kmz", "Google KMZ", ["kmz"], "gis-vector"),
  row("pdf", "PDF 文档", ["pdf"], "document", documentExtras),
  row("docx", "Word 文档", ["docx"], "document", documentExtras),
]);

export const formatByName = new Map(formatMeta.map((f) => [f.name, f]));

function field(type, label, defaultValue, more) {
  return { type, label, default: defaultValue, ...(more || {}) };
}

function anchorFields() {
  return {
    anchor_lon: field("float", "锚点经度", null, { optional: true }),
    anchor_lat: field("float", "锚点纬度", null, { optional: true }),
    anchor_alt: field("float", "锚点高程 (m)", 0, { optional: true }),
  };
}

function pointCloudRead() {
  return {
    read: {
      src_epsg: field("int", "源坐标系 EPSG", null, { optional: true, hint: "未知时留空；完整 CRS 能力按规划延后。" }),
      max_points_per_tile: field("int", "单节点最大点数", 50000, { min: 1000, max: 5000000 }),
      max_level: field("int", "八叉树最大深度", 12, { min: 1, max: 20 }),
    },
  };
}

// Built fresh on every call so a caller can never alter the shared description.
export function paramsSchemaFor(name) {
  switch (name) {
    case "eff":
      return { read: { from_cm: field("float", "中央经线", null, { optional: true, hint: "例如 114；留空时由原生引擎按现有规则处理。" }) } };
    case "osgb":
      return {
        read: {
          max_level: field("int", "LOD 递归深度", 12, { min: 0, max: 20 }),
          rebuild_root: field("bool", "重建根节点", true, { hint: "合并首层 LOD 根节点。" }),
        },
      };
    case "las":
    case "csv":
      return pointCloudRead();
    case "cesium-terrain":
      return {
        write: {
          terrain_algorithm: field("enum", "地形算法", "ctb", {
            value_type: "string",
            options: [
              { value: "ctb", label: "规则网格 (CTB)" },
              { value: "vcg", label: "自适应 TIN (VCG)" },
            ],
          }),
          min_zoom: field("int", "最小层级", 0, { min: 0, max: 18 }),
          max_zoom: field("int", "最大层级", 0, { min: 0, max: 18 }),
          heightmap_grid: field("int", "采样网格", 65, { min: 2, max: 1025 }),
          max_triangles_per_tile: field("int", "单瓦片三角形上限", 10000, { min: 2 }),
          max_error_meters: field("float", "最大误差 (m)", 1, { min: 0 }),
          gzip: field("bool", "Gzip 压缩", true),
        },
      };
    case "3dtiles":
      return { write: { ...anchorFields(), use_draco: field("bool", "Draco 压缩", false, { hint: "使用 C++ 原生 Draco 编码。" }) } };
    case "udbx":
      return { write: { ...anchorFields(), dataset_name: field("string", "数据集名称", "GeoModel") } };
    default:
      return {};
  }
}

// Canonical format name: trimmed, lower case, without leading dots; json and gdb are
// the only aliases.
export function canonicalFormat(value) {
  if (value === null || value === undefined) return "";
  let name = String(value).trim().toLowerCase().replace(/^\.+/, "");
  if (name === "json") name = "geojson";
  if (name === "gdb") name = "filegdb";
  return name;
}
