// The csv and LAS point readers.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <fstream>

#include "engine/pointcloud/csv_points.h"
#include "engine/pointcloud/las_points.h"
#include "support/fixtures.h"
#include "support/run_engine.h"

namespace vaxo::engine {
namespace {

std::vector<Point> read_all(PointReader &reader) {
    std::vector<Point> all, batch;
    while (true) {
        auto more = reader.next(batch);
        EXPECT_TRUE(more.ok()) << more.error();
        if (!more.ok() || !*more) break;
        all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
}

TEST(CsvPoints, HeadersSeparatorsAndBadLines) {
    engine_test::TempDir dir;
    // A line of several MiB without a line end is junk, skipped like any other bad line.
    const std::string long_junk = "x,y,z\n1,2,3\n" + std::string(6 << 20, '9') + "\n4,5,6\n" + std::string(3 << 20, ',');
    struct Case {
        const char *name;
        std::string text;
        std::size_t points;
        bool color;
        std::uint64_t skipped;
        double first_z;
        int first_red;
    };
    const Case cases[] = {
        {"named columns in any order", "red;z;x;green;y;blue\n10;3;1;20;2;30\n", 1, true, 0, 3, 10},
        {"no header, six columns", "1,2,3,4,5,6\n7,8,9,10,11,12", 2, true, 0, 3, 4},
        {"no header, normals after x y z", "1 2 3 0.577 -0.577 0.577\n4 5 6 0 0 1\n", 2, false, 0, 3, 0},
        {"no header, axis normals after x y z", "1,2,3,0,0,1\n4,5,6,0,1,0\n", 2, false, 0, 3, 0},
        {"no header, fractions after x y z", "1,2,3,4.5,5,6\n7,8,9,10,11,12\n", 2, false, 0, 3, 0},
        {"no header, tabs, three columns", "1\t2\t3\r\n4\t5\t6\r\n", 2, false, 0, 3, 0},
        {"blank separated with blank lines", "\n  1 2 3\n\n4   5 6\n", 2, false, 0, 3, 0},
        {"longitude latitude names", "lon,lat,alt\n116.1,39.2,50\n", 1, false, 0, 50, 0},
        {"bad lines skipped", "x,y,z\n1,2,3\nfoo,bar,baz\n4,5\n7,8,9\n", 2, false, 2, 3, 0},
        {"overlong lines skipped", long_junk, 2, false, 2, 3, 0},
    };
    // The input is read in chunks that cut lines anywhere: every line is read once, by the chunk
    // it starts in, whatever the chunk size.
    for (const std::uint64_t chunk_bytes : {std::uint64_t{3}, std::uint64_t{4096}, CsvPointReader::kChunkBytes}) {
        for (const Case &k : cases) {
            if (chunk_bytes < 4096 && k.text.size() > 65536) continue;  // millions of tiny reads
            SCOPED_TRACE(std::string(k.name) + ", chunks of " + std::to_string(chunk_bytes) + " bytes");
            const auto path = dir / "p.csv";
            std::ofstream(path) << k.text;
            auto reader = CsvPointReader::open(path.string(), chunk_bytes);
            ASSERT_TRUE(reader.ok()) << reader.error();
            const auto points = read_all(**reader);
            ASSERT_EQ(points.size(), k.points);
            EXPECT_EQ((*reader)->has_color(), k.color);
            EXPECT_EQ((*reader)->skipped_lines(), k.skipped);
            EXPECT_EQ(points[0].z, k.first_z);
            EXPECT_EQ(points[0].r, k.first_red);
        }
    }
    std::ofstream(dir / "noxyz.csv") << "a,b,c\n1,2,3\n";
    EXPECT_FALSE(CsvPointReader::open((dir / "noxyz.csv").string()).ok());
    std::ofstream(dir / "empty.csv") << "\n\n";
    EXPECT_FALSE(CsvPointReader::open((dir / "empty.csv").string()).ok());
}

// A chunk reads on past its end for the rest of its last line, in steps: lines of every length
// around the steps and the limit read alike wherever the chunks cut them.
TEST(CsvPoints, LinesRunningPastTheirChunkReadAlike) {
    engine_test::TempDir dir;
    constexpr std::size_t kLimit = CsvPointReader::kMaxLineBytes;
    // A point line with columns nobody reads, `length` bytes long.
    const auto line_of = [](int z, std::size_t length) {
        std::string line = "1,2," + std::to_string(z) + ",";
        line.resize(length, '7');
        return line;
    };
    struct Case {
        const char *name;
        std::size_t length;  // of the middle line
        bool last;           // the middle line ends the file, without a line end
        std::vector<double> zs;
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {"short", 40, false, {1, 2, 3}, 0},
        {"one step long", 4095, false, {1, 2, 3}, 0},
        {"just past one step", 4097, false, {1, 2, 3}, 0},
        {"past three steps", 4096 + 8192 + 16384 + 1, false, {1, 2, 3}, 0},
        {"a hundred steps long", 409600, false, {1, 2, 3}, 0},
        {"at the limit", kLimit, false, {1, 2, 3}, 0},
        {"one past the limit", kLimit + 1, false, {1, 3}, 1},
        {"last, without a line end", 70000, true, {1, 2}, 0},
        {"last, at the limit", kLimit, true, {1, 2}, 0},
        {"last, past the limit", kLimit + 10, true, {1}, 1},
    };
    for (const std::uint64_t chunk_bytes : {std::uint64_t{4096}, std::uint64_t{4099}, std::uint64_t{65536}, CsvPointReader::kChunkBytes}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", chunks of " + std::to_string(chunk_bytes) + " bytes");
            const auto path = dir / "long.csv";
            std::ofstream(path, std::ios::binary) << "x,y,z\n1,2,1\n" << line_of(2, k.length) << (k.last ? "" : "\n1,2,3\n");
            auto reader = CsvPointReader::open(path.string(), chunk_bytes);
            ASSERT_TRUE(reader.ok()) << reader.error();
            const auto points = read_all(**reader);
            std::vector<double> zs;
            for (const Point &p : points) zs.push_back(p.z);
            EXPECT_EQ(zs, k.zs);
            EXPECT_EQ((*reader)->skipped_lines(), k.skipped);
        }
        // The middle line starts in the first chunk and ends on, just before or just after the
        // end of that chunk or of one of the steps read on from it.
        for (std::size_t read_on : {0, 4096, 4096 + 8192}) {
            for (int shift : {-1, 0, 1}) {
                const std::size_t ends_at = 6 + chunk_bytes + read_on - 1 + shift;  // its line end, after the header
                const std::size_t length = ends_at - 12;                             // after the first line
                SCOPED_TRACE("a line ending at " + std::to_string(ends_at) + ", chunks of " + std::to_string(chunk_bytes) + " bytes");
                const auto path = dir / "ends.csv";
                std::ofstream(path, std::ios::binary) << "x,y,z\n1,2,1\n" << line_of(2, length) << "\n1,2,3\n";
                auto reader = CsvPointReader::open(path.string(), chunk_bytes);
                ASSERT_TRUE(reader.ok()) << reader.error();
                const auto points = read_all(**reader);
                ASSERT_EQ(points.size(), 3u);
                EXPECT_EQ(points[1].z, 2);
                EXPECT_EQ(points[2].z, 3);
            }
        }
    }
}

// Every number reads as the nearest double to its text, whatever shortcut the reader takes.
TEST(CsvPoints, NumbersReadAsTheNearestDouble) {
    engine_test::TempDir dir;
    const char *const texts[] = {"0",        "-0",          "0.1",          "-2.5",        "123456789012345",
                                 "1234567890123456", "9007199254740993", "0.000000000000000000000001",
                                 "1.7976931348623157e308", "12.3456789012345678", "5.", ".5", "1e3",
                                 "-1E-3",    "00012.500",   "999999999999999.9", "4503599627370497.5",
                                 "2000.000", "0.30000000000000004", "0.0006", "0.007530", "468010.604462",
                                 "943385709.04412"};
    std::string text = "x,y,z\n";
    for (const char *t : texts) text += std::string(t) + ",1," + t + "\n";
    const auto path = dir / "numbers.csv";
    std::ofstream(path) << text;
    auto reader = CsvPointReader::open(path.string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    const auto points = read_all(**reader);
    ASSERT_EQ(points.size(), std::size(texts));
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string t = texts[i];
        double expected = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), expected);
        ASSERT_EQ(ec, std::errc());
        ASSERT_EQ(end, t.data() + t.size());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(points[i].x), std::bit_cast<std::uint64_t>(expected));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(points[i].z), std::bit_cast<std::uint64_t>(expected));
    }
}

// Plain decimals with every count of digits before and after the point, up to and past what the
// reader takes at once, as the last field and inside the line, read as the nearest double.
TEST(CsvPoints, DigitRunsOfEveryLengthReadAsTheNearestDouble) {
    engine_test::TempDir dir;
    std::vector<std::string> texts;
    for (int whole = 1; whole <= 10; ++whole)
        for (int part = 0; part <= 10; ++part) {
            std::string t;
            for (int i = 0; i < whole; ++i) t.push_back(static_cast<char>('1' + (i * 7 + part) % 9));
            if (part > 0) t.push_back('.');
            for (int i = 0; i < part; ++i) t.push_back(static_cast<char>('0' + (i * 3 + whole) % 10));
            texts.push_back(t);
            texts.push_back("-" + t);
        }
    std::string text = "x,y,z\n";
    for (const std::string &t : texts) text += t + ",1," + t + "\n";
    text += texts.back() + ",1," + texts.back();  // the last line, up to the end of the input
    texts.push_back(texts.back());
    const auto path = dir / "digits.csv";
    std::ofstream(path, std::ios::binary) << text;
    auto reader = CsvPointReader::open(path.string());
    ASSERT_TRUE(reader.ok()) << reader.error();
    const auto points = read_all(**reader);
    ASSERT_EQ(points.size(), texts.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        double expected = 0;
        std::from_chars(texts[i].data(), texts[i].data() + texts[i].size(), expected);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(points[i].x), std::bit_cast<std::uint64_t>(expected));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(points[i].z), std::bit_cast<std::uint64_t>(expected));
    }
}

// Each line shape reads to the same point whichever way the reader takes through it: the plain
// shape it reads in one pass, or the general one with quotes, blanks and signs.
TEST(CsvPoints, LineShapesReadAlike) {
    engine_test::TempDir dir;
    struct Case {
        const char *line;  // under the header x,y,z,r,g,b
        bool read;
        double x, z;
        int red;
    };
    const Case cases[] = {
        {"1,2,3,4,5,6", true, 1, 3, 4},
        {"-1.25,2,-0.5,255,0,6", true, -1.25, -0.5, 255},
        {"1,2,3,4,5,6,extra,columns", true, 1, 3, 4},
        {"1,2,3,4,5,6,", true, 1, 3, 4},
        {"\"1\",2,\"3\",4,5,6", true, 1, 3, 4},
        {" 1 ,2, 3 ,4,5,6", true, 1, 3, 4},
        {"+1,2,+3,+4,5,6", true, 1, 3, 4},
        {"1.,2,.5,4,5,6", true, 1, 0.5, 4},
        {"1e2,2,3E-1,4,5,6", true, 100, 0.3, 4},
        {"1,2,3,12.5,5,6", true, 1, 3, 13},
        {"1,2,3,12.49,5,6", true, 1, 3, 12},
        {"1,2,3,-7,5,6", true, 1, 3, 0},
        {"1,2,3,70000,5,6", true, 1, 3, 65535},
        {"1234567890123456,2,3,4,5,6", true, 1234567890123456.0, 3, 4},
        {"1,2,3,4,5,6\r", true, 1, 3, 4},
        {"1,,3,4,5,6", false, 0, 0, 0},
        {"1,2,3,4,5", false, 0, 0, 0},
        {"1,2,3,4,5,x", false, 0, 0, 0},
        {"1,2,-,4,5,6", false, 0, 0, 0},
        {"1,2,3..5,4,5,6", false, 0, 0, 0},
        {"1;2;3;4;5;6", false, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        const auto path = dir / "line.csv";
        std::ofstream(path, std::ios::binary) << "x,y,z,r,g,b\n" << k.line << "\n";
        auto reader = CsvPointReader::open(path.string());
        ASSERT_TRUE(reader.ok()) << reader.error();
        const auto points = read_all(**reader);
        ASSERT_EQ(points.size(), k.read ? 1u : 0u);
        EXPECT_EQ((*reader)->skipped_lines(), k.read ? 0u : 1u);
        if (!k.read) continue;
        EXPECT_EQ(points[0].x, k.x);
        EXPECT_EQ(points[0].y, 2);
        EXPECT_EQ(points[0].z, k.z);
        EXPECT_EQ(points[0].r, k.red);
        EXPECT_EQ(points[0].b, 6);
    }
}

TEST(LasPoints, ReadsEveryVersionAndFormatTheTestsWrite) {
    engine_test::TempDir dir;
    const auto cloud = engine_test::make_cloud(70000, 5);
    for (const auto &[minor, format] : std::vector<std::pair<int, int>>{{2, 0}, {2, 2}, {3, 3}, {4, 7}}) {
        SCOPED_TRACE("1." + std::to_string(minor) + " format " + std::to_string(format));
        const auto path = engine_test::write_las(dir / "c.las", cloud, minor, format);
        auto reader = LasPointReader::open(path.string(), 6000);  // several chunks, the last one short
        ASSERT_TRUE(reader.ok()) << reader.error();
        EXPECT_EQ((*reader)->chunk_count(), (cloud.size() + 5999) / 6000);
        EXPECT_EQ((*reader)->header().point_count, cloud.size());
        const auto points = read_all(**reader);
        ASSERT_EQ(points.size(), cloud.size());
        for (std::size_t i = 0; i < cloud.size(); i += 997) {
            EXPECT_NEAR(points[i].x, cloud[i].x, 1e-9);
            EXPECT_NEAR(points[i].z, cloud[i].z, 1e-9);
            if (format != 0) {
                EXPECT_EQ(points[i].g, cloud[i].g * 257);
            }
        }
    }
}

}  // namespace
}  // namespace vaxo::engine
