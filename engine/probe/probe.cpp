/*
 * Describes one input as JSON. probe_input checks the path, takes the format from it, and
 * dispatches to the model, LAS, CSV or GDAL raster or vector probe. It then puts common fields
 * first: success, engine, file name, format and size. run_probe turns any failure or exception
 * into an error document, writes the document to the output path without following links, and
 * answers the exit status.
 */
#include "engine/probe/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "engine/common/file_names.h"
#include "engine/common/files.h"
#include "engine/formats/format_names.h"
#include "engine/model/model_import.h"
#include "engine/pointcloud/csv_points.h"
#include "engine/pointcloud/georeference.h"
#include "engine/pointcloud/las_points.h"
#include "engine/gdal_module.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

// Empty bounds become JSON null rather than a min/max pair.
nlohmann::ordered_json bounds_json(const Bounds3 &b) {
    if (b.empty()) return nullptr;
    return {{"min", {b.min[0], b.min[1], b.min[2]}}, {"max", {b.max[0], b.max[1], b.max[2]}}};
}

// Imports the whole model to count it. Import warnings are listed only when there are any.
Result<nlohmann::ordered_json> probe_model(const std::string &path) {
    std::vector<std::string> warnings;
    ImportedModel model = TRY(import_model(path, warnings));
    const ModelStats stats = model_stats(model.scene.get());
    nlohmann::ordered_json doc;
    doc["kind"] = "model";
    doc["meshes"] = stats.meshes;
    doc["vertices"] = stats.vertices;
    doc["faces"] = stats.faces;
    doc["materials"] = stats.materials;
    doc["textures"] = stats.textures;
    doc["bounds"] = bounds_json(stats.bounds);
    if (!warnings.empty()) doc["warnings"] = warnings;
    return doc;
}

// Only the header is read, so points and bounds are as the header states them. Color is reported
// when the header gives a color offset. An unavailable GDAL module fails the probe, while a CRS
// GDAL cannot read only adds crs_error.
Result<nlohmann::ordered_json> probe_las(const std::string &path) {
    const LasHeader h = TRY(read_las_header(path));
    nlohmann::ordered_json doc;
    doc["kind"] = "pointcloud";
    doc["version"] = std::to_string(h.version_major) + "." + std::to_string(h.version_minor);
    doc["point_format"] = h.point_format;
    doc["points"] = h.point_count;
    doc["has_color"] = h.color_offset >= 0;
    doc["bounds"] = {{"min", {h.min[0], h.min[1], h.min[2]}}, {"max", {h.max[0], h.max[1], h.max[2]}}};
    doc["crs"] = nullptr;
    if (!h.crs.empty()) {
        // The system as GDAL reads it; one it cannot read is told, as the conversion would fail on it.
        const GdalModule *gdal = TRY(gdal_module());
        if (auto georef = gdal->make_georeference(h.crs)) {
            nlohmann::ordered_json crs;
            crs["name"] = (*georef)->crs_name();
            if (!(*georef)->crs_id().empty()) crs["id"] = (*georef)->crs_id();
            doc["crs"] = crs;
        } else {
            doc["crs_error"] = georef.error();
        }
    }
    return doc;
}

// Reads every row to count points and gather bounds. Both an error and the end of input stop the
// loop, and an error is not reported. A failing GDAL vector probe is ignored. The probe fails only
// when there are no points and no layers.
Result<nlohmann::ordered_json> probe_csv(const std::string &path) {
    nlohmann::ordered_json doc;
    doc["kind"] = "table";
    if (auto reader = CsvPointReader::open(path)) {
        Bounds3 bounds;
        std::uint64_t count = 0;
        std::vector<Point> batch;
        while (true) {
            auto more = (*reader)->next(batch);
            if (!more || !*more) break;
            for (const Point &p : batch) bounds.add(p.x, p.y, p.z);
            count += batch.size();
        }
        doc["points"] = count;
        doc["has_color"] = (*reader)->has_color();
        doc["bounds"] = bounds_json(bounds);
    } else {
        doc["points"] = 0;
        doc["point_error"] = reader.error();
    }
    const auto gdal = gdal_module();
    if (!gdal) return make_error(gdal.error());
    if (auto vector = (*gdal)->probe_vector(path, "csv")) {
        doc["driver"] = (*vector)["driver"];
        doc["layers"] = (*vector)["layers"];
    }
    if (doc["points"] == 0 && !doc.contains("layers")) return make_error("csv input holds no readable rows: " + fs::path(path).filename().string());
    return doc;
}

}  // namespace

// A directory is accepted only when its format is filegdb.
Result<nlohmann::ordered_json> probe_input(const std::string &path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return make_error("input not found: " + fs::path(path).filename().string());
    if (!fs::is_regular_file(status) && !fs::is_directory(status))
        return make_error("input is neither a file nor a folder: " + fs::path(path).filename().string());
    const std::string format = format_from_path(path);
    if (fs::is_directory(status) && format != "filegdb") return make_error("input is a directory of no known format: " + fs::path(path).filename().string());

    Result<nlohmann::ordered_json> details = make_error("unknown input format: " + fs::path(path).filename().string());
    // GDAL is needed for any named format other than the model and LAS/LAZ formats. An empty
    // format needs none and keeps the unknown-format error.
    const bool needs_gdal = format == "geotiff" || format == "csv" ||
                            (!format.empty() && format != "glb" && format != "gltf" && format != "obj" && format != "fbx" &&
                             format != "las" && format != "laz");
    // A successful result holding nullptr lets the check below pass; `*gdal` is used only on
    // branches where needs_gdal holds.
    const auto gdal = needs_gdal ? gdal_module() : Result<const GdalModule *>(nullptr);
    if (!gdal) return make_error(gdal.error());
    if (format == "glb" || format == "gltf" || format == "obj" || format == "fbx") details = probe_model(path);
    else if (format == "las") details = probe_las(path);
    else if (format == "laz") details = make_error("compressed LAZ point clouds are not supported: " + fs::path(path).filename().string());
    else if (format == "csv") details = probe_csv(path);
    else if (format == "geotiff") details = (*gdal)->probe_raster(path);
    else if (!format.empty()) details = (*gdal)->probe_vector(path, format);
    if (!details) return details;

    nlohmann::ordered_json doc;
    doc["success"] = true;
    doc["engine"] = "vaxo-cli";
    doc["path"] = fs::path(path).filename().string();  // the name, never its place
    doc["format"] = format;
    std::uint64_t size = 0;
    // A folder's size is the sum of the regular files found recursively beneath it.
    if (fs::is_directory(status)) {
        for (const auto &entry : fs::recursive_directory_iterator(path, ec))
            if (entry.is_regular_file(ec)) size += entry.file_size(ec);
    } else {
        size = fs::file_size(path, ec);
    }
    doc["size_bytes"] = size;
    // Detail keys come after the common fields and replace any of the same name.
    for (auto &[key, value] : details->items()) doc[key] = value;
    return doc;
}

// Exit status 0 means the probe succeeded, 1 that it failed but its error document was written,
// and 3 that the output could not be written.
int run_probe(const std::string &input, const std::string &output) {
    Result<nlohmann::ordered_json> result = make_error("probe failed");
    try {
        result = probe_input(input);
    } catch (const std::exception &e) {
        result = make_error(std::string("probe failed: ") + e.what());
    }
    nlohmann::ordered_json doc;
    if (result) {
        doc = std::move(*result);
    } else {
        doc["success"] = false;
        doc["engine"] = "vaxo-cli";
        doc["path"] = fs::path(input).filename().string();
        doc["format"] = format_from_path(input);
        // The document's error goes through file_names_only, while stderr gets the full message.
        doc["error"] = file_names_only(result.error());
        std::cerr << "vaxo-cli probe: " << result.error() << "\n";
    }
    // Indented by two spaces; invalid UTF-8 is replaced instead of making dump throw.
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The host names a fresh file in a private directory; never write through a link.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "vaxo-cli probe: cannot write " << output << ": " << os_error(errno) << "\n";
        return 3;
    }
    bool written = write_fully(fd, text.data(), text.size());
    // A failed close counts as a failed write, since buffered data may not have reached the file.
    if (::close(fd) != 0) written = false;
    if (!written) {
        std::cerr << "vaxo-cli probe: cannot write " << output << "\n";
        return 3;
    }
    return result ? 0 : 1;
}

}  // namespace vaxo::engine
