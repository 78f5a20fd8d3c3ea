/*
 * Packs a finished KML file into a new zip archive as its one entry, doc.kml, copying it through
 * GDAL's zip writer in 1 MB blocks. A GdalErrorScope lives for the whole call, so a failing GDAL
 * step is reported with GDAL's own first error. A failure recorded for the watched path is checked
 * before the read and zip outcomes, so its message is the one returned.
 */
#include "engine/vector/kmz_writer.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <cpl_conv.h>

#include "engine/common/files.h"
#include "engine/vector/gdal_errors.h"
#include "engine/vector/watched_files.h"

namespace vaxo::engine {

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

Status pack_kmz(const std::filesystem::path &kml, const std::filesystem::path &kmz) {
    GdalErrorScope errors;
    std::unique_ptr<std::FILE, FileCloser> in(std::fopen(kml.c_str(), "rbe"));
    if (!in) return make_error("cannot read " + kml.filename().string() + ": " + os_error(errno));
    void *zip = CPLCreateZip(watched_path(kmz).c_str(), nullptr);
    if (!zip) return make_error(errors.describe("cannot create " + kmz.filename().string()));
    bool ok = CPLCreateFileInZip(zip, "doc.kml", nullptr) == CE_None;
    std::vector<char> block(1 << 20);
    while (ok) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), in.get());
        if (n > 0) ok = CPLWriteFileInZip(zip, block.data(), static_cast<int>(n)) == CE_None;
        // A short read means end of file or a read error; which one is told apart after the loop
        // with ferror.
        if (n < block.size()) break;
    }
    const bool read_failed = std::ferror(in.get()) != 0;
    // Both closes run even after a failed write, so the entry and the archive are always closed.
    if (CPLCloseFileInZip(zip) != CE_None) ok = false;
    if (CPLCloseZip(zip) != CE_None) ok = false;
    if (auto failure = take_write_failure()) return make_error("cannot write kmz: " + *failure);
    if (read_failed) return make_error("cannot read " + kml.filename().string());
    if (!ok) return make_error(errors.describe("cannot write kmz " + kmz.filename().string()));
    return {};
}

}  // namespace vaxo::engine
