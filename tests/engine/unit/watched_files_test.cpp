// The file layer the vector outputs are written through: it must answer every write, seek, read
// and tell as GDAL's own files do, and keep the drivers' small writes in its buffer.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_vsi.h>

#include "engine/vector/watched_files.h"
#include "support/run_engine.h"

namespace vaxo::engine {
namespace {

struct Op {
    enum Kind { Write, Seek, Read, Tell, Eof } kind;
    long long value = 0;  // bytes to write or read, or the offset to seek to
    int whence = SEEK_SET;
};

Op write(long long n) { return {Op::Write, n}; }
Op seek(long long offset, int whence = SEEK_SET) { return {Op::Seek, offset, whence}; }
Op read(long long n) { return {Op::Read, n}; }
Op tell() { return {Op::Tell}; }
Op eof() { return {Op::Eof}; }

// Runs the operations on the file at `path`, opened as `name` in `mode`; answers what each
// returned, then the contents.
std::string replay(const std::string &name, const std::string &path, const char *mode, const std::vector<Op> &ops) {
    std::ostringstream log;
    VSILFILE *f = VSIFOpenL(name.c_str(), mode);
    if (!f) return "cannot open";
    char next = 'a';
    for (const Op &op : ops) {
        switch (op.kind) {
        case Op::Write: {
            std::string bytes;
            for (long long i = 0; i < op.value; ++i) bytes.push_back(next == 'z' ? next = 'a' : next++);
            log << "w" << VSIFWriteL(bytes.data(), 1, bytes.size(), f) << ' ';
            break;
        }
        case Op::Seek:
            log << "s" << VSIFSeekL(f, static_cast<vsi_l_offset>(op.value), op.whence) << ' ';
            break;
        case Op::Read: {
            std::string bytes(static_cast<std::size_t>(op.value), '\0');
            bytes.resize(VSIFReadL(bytes.data(), 1, bytes.size(), f));
            log << "r[" << bytes << "] ";
            break;
        }
        case Op::Tell:
            log << "t" << VSIFTellL(f) << ' ';
            break;
        case Op::Eof:
            log << "e" << VSIFEofL(f) << ' ';
            break;
        }
    }
    log << "c" << VSIFCloseL(f) << " ";
    std::ifstream in(path, std::ios::binary);
    log << "[" << std::string(std::istreambuf_iterator<char>(in), {}) << "]";
    return log.str();
}

TEST(WatchedFiles, AnswerAsGdalsOwnFiles) {
    struct Case {
        const char *name;
        const char *mode;
        std::string before;  // the file's contents before it is opened
        std::vector<Op> ops;
    };
    const Case cases[] = {
        {"records each after a seek to where the file stands", "wb", "",
         {seek(0), write(4), seek(4), tell(), write(3), seek(7), write(2), tell()}},
        {"a header written over at the end", "wb", "",
         {write(10), seek(0), write(3), tell(), seek(0, SEEK_END), tell(), write(2), tell()}},
        {"staying put with a relative seek", "wb", "", {write(5), seek(0, SEEK_CUR), tell(), write(1), tell()}},
        {"reading back what was just written", "w+b", "",
         {write(6), seek(2), read(3), tell(), seek(5), write(2), seek(0), read(10), eof(), tell()}},
        {"writing after reading without moving", "r+b", "0123456789",
         {read(4), seek(4), write(2), tell(), seek(0), read(10), tell()}},
        {"reading past the end, then staying put", "r+b", "0123",
         {read(10), eof(), seek(4), eof(), tell(), write(2), seek(0), read(10)}},
        {"a seek beyond the end leaves a gap", "wb", "", {write(2), seek(6), write(2), tell(), seek(6), tell()}},
        // (GDAL's own files count an append from 0, so where it stands is not compared)
        {"appending", "ab", "xyz", {write(3), seek(0, SEEK_CUR), write(1)}},
        {"appending and reading", "a+b", "xyz", {seek(0), read(2), tell(), write(2), seek(0), read(10)}},
        {"appending, then back to where a write began", "a+b", "xyz", {seek(0), read(2), write(2), seek(4), read(10)}},
    };
    engine_test::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = (dir / "plain.bin").string(), watched = (dir / "watched.bin").string();
        std::ofstream(plain, std::ios::binary) << c.before;
        std::ofstream(watched, std::ios::binary) << c.before;
        EXPECT_EQ(replay(watched_path(watched), watched, c.mode, c.ops), replay(plain, plain, c.mode, c.ops));
        EXPECT_FALSE(take_write_failure().has_value());
    }
}

// A shapefile's records are written each after a seek to where the file already stands; each
// such seek used to write the buffer out, a system call or two per record.
TEST(WatchedFiles, SeeksThatStayPutKeepTheWritesBuffered) {
    engine_test::TempDir dir;
    const std::string path = (dir / "records.bin").string();
    VSILFILE *f = VSIFOpenL(watched_path(path).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const char record[12] = "0123456789a";
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(VSIFSeekL(f, static_cast<vsi_l_offset>(i) * sizeof record, SEEK_SET), 0);
        ASSERT_EQ(VSIFWriteL(record, 1, sizeof record, f), sizeof record);
        ASSERT_EQ(VSIFTellL(f), static_cast<vsi_l_offset>(i + 1) * sizeof record);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the records went to the disk one by one";
    ASSERT_EQ(VSIFCloseL(f), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100 * static_cast<off_t>(sizeof record));
}

}  // namespace
}  // namespace vaxo::engine
