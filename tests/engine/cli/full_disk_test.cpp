// An output that cannot be written whole is a failed run: every writer's write, flush and close is
// checked. The attempt directory lies on a 64 KiB tmpfs, filled by the output; where the test may
// not mount (no privilege), each file the engine writes is limited to 64 KiB instead, which makes
// writes fail the same way ("File too large" in place of "No space left on device").

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>
#include <memory>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

constexpr std::uint64_t kRoom = 64 * 1024;

// A small tmpfs over `dir` while alive.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path &dir) : m_dir(dir) {
        fs::create_directories(dir);
        const std::string options = "size=" + std::to_string(kRoom) + ",mode=0700";
        m_mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return m_mounted; }

private:
    fs::path m_dir;
    bool m_mounted = false;
};

class FullDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        const fs::path in = dir->path() / "in";
        fs::create_directories(in);
        // Each input is small beside its output, or alone larger than the room on the disk.
        places = in / "places.csv";
        {
            std::ofstream out(places);
            out << "name,lon,lat,note\n";
            for (int i = 0; i < 4000; ++i)
                out << "place " << i << "," << (i % 360) - 179.5 << "," << (i % 170) - 84.5 << ",a note on place " << i << "\n";
        }
        geojson = in / "places.geojson";
        translate(places, geojson, {"-f", "GeoJSON", "-oo", "X_POSSIBLE_NAMES=lon", "-oo", "Y_POSSIBLE_NAMES=lat",
                                    "-a_srs", "EPSG:4326"});
        grid = in / "grid.obj";
        {
            std::ofstream out(grid);
            const int n = 90;
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) out << "v " << i << " " << j << " " << (i * j) % 7 << "\n";
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const int a = j * (n + 1) + i + 1;
                    out << "f " << a << " " << a + 1 << " " << a + n + 2 << " " << a + n + 1 << "\n";
                }
        }
        cloud = write_cloud_csv(in / "cloud.csv", make_cloud(6000, 9), true);
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static fs::path places, geojson, grid, cloud;
};
std::unique_ptr<TempDir> FullDisk::dir;
fs::path FullDisk::places, FullDisk::geojson, FullDisk::grid, FullDisk::cloud;

TEST_F(FullDisk, AnOutputThatCannotBeWrittenWholeFailsTheRun) {
    struct Case {
        std::string name, src;
        fs::path input;
        std::string dst, output;
        nlohmann::json params;
    };
    const nlohmann::json none = nlohmann::json::object();
    const std::vector<Case> cases = {
        {"csv to geojson", "csv", places, "geojson", "artifact.geojson", {{"src_epsg", 4326}}},
        {"geojson to shapefile", "geojson", geojson, "shp", "artifact.shp", none},
        {"geojson to kml", "geojson", geojson, "kml", "artifact.kml", none},
        {"geojson to kmz", "geojson", geojson, "kmz", "artifact.kmz", none},
        {"model to glb", "obj", grid, "glb", "artifact.glb", none},
        {"model to gltf", "obj", grid, "gltf", "artifact.gltf", none},
        {"model to tiles", "obj", grid, "3dtiles", "artifact", none},
        {"points to tiles", "csv", cloud, "3dtiles", "artifact", none},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path disk = dir->path() / ("disk-" + std::to_string(++n));
        SmallDisk small(disk);
        RunLimits limits;
        if (!small.mounted()) limits.max_file_bytes = kRoom;
        const Conversion c = convert(disk, k.src, k.dst, k.input, k.output, k.params, limits);
        EXPECT_NE(c.run.exit_code, 0) << (small.mounted() ? "on a full tmpfs" : "with files limited in size");
        ASSERT_TRUE(c.result.is_object()) << "result.json written: " << c.run.err;
        EXPECT_EQ(c.result["success"], false);
        const std::string error = c.result.value("error", "");
        EXPECT_NE(error.find(small.mounted() ? "No space left on device" : "File too large"), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.output)));
        EXPECT_EQ(stray_entries(c.attempt_dir), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace engine_test
