/*
 * Keeps points in flat files of raw Point records so that inputs larger than memory can be tiled.
 * SpillSet owns one file per target and serialises appends to each file with that target's mutex.
 * It keeps descriptors open while a process-wide allowance lasts. SpillWriter gives each thread a
 * fixed block per target, cut from one anonymous mapping, and hands each full block to
 * SpillSet::append. SpillReader later reads the files back as one stream of chunks and, when
 * asked, punches out chunks already consumed. Targets must all be added before a writer is built,
 * because the writer sizes its blocks from set.size().
 */
#include "engine/pointcloud/spill_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace {

// Points read at a time (512 KiB): few enough to stay in the processor's cache while they are
// counted, distributed or written out.
constexpr std::uint64_t kChunkPoints = 16384;

// Positions are counted in whole points and turned into byte offsets by sizeof(Point), so point
// 16384 starts at byte 16384 * sizeof(Point). errno is read right after the failed call.
Status read_points_at(int fd, std::uint64_t first, std::size_t count, Point *into, const std::filesystem::path &path) {
    if (read_fully_at(fd, into, count * sizeof(Point), first * sizeof(Point))) return {};
    return make_error("cannot read work file " + path.filename().string() + ": " + os_error(errno));
}

}  // namespace

// Opens, writes and closes on every call. A zero count returns before the open, so a target that
// never receives points may have no file at all.
Status append_points(const std::filesystem::path &path, const Point *points, std::size_t count) {
    if (count == 0) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return make_error("cannot write work file " + path.filename().string() + ": " + os_error(errno));
    const bool written = write_fully(fd, points, count * sizeof(Point));
    // errno is saved before close() can overwrite it. A failed write reports its own error; only a
    // write that succeeded followed by a failed close reports close's errno.
    const int err = errno;
    if (::close(fd) != 0 || !written)
        return make_error("cannot write work file " + path.filename().string() + ": " + os_error(written ? errno : err));
    return {};
}

// A positional write: the descriptor's file offset is not moved, and the descriptor stays the
// caller's to close.
Status write_points_at(int fd, std::uint64_t first, const Point *points, std::size_t count,
                       const std::filesystem::path &path) {
    if (write_fully_at(fd, points, count * sizeof(Point), first * sizeof(Point))) return {};
    return make_error("cannot write work file " + path.filename().string() + ": " + os_error(errno));
}

// Builds the chunk index from each file's size. Whole points only: a trailing partial record is
// dropped. A file of 40000 points gives chunks of 16384, 16384 and 7232, and chunk numbers run on
// across files in the order of `paths`. An empty file adds no chunks. If a later file fails to
// open, the descriptors already stored are closed by the reader's destructor.
Result<std::unique_ptr<SpillReader>> SpillReader::open(const std::vector<std::filesystem::path> &paths, bool has_color,
                                                       bool release) {
    std::unique_ptr<SpillReader> reader(new SpillReader());
    reader->m_has_color = has_color;
    reader->m_release = release;
    for (const auto &path : paths) {
        const std::uint64_t total = TRY(file_bytes(path)) / sizeof(Point);
        // Punching a hole takes a descriptor open for writing.
        const int fd = ::open(path.c_str(), (release ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return make_error("cannot read work file " + path.filename().string() + ": " + os_error(errno));
        reader->m_fds.push_back(fd);
        reader->m_paths.push_back(path);
        for (std::uint64_t first = 0; first < total; first += kChunkPoints) {
            const auto count = static_cast<std::size_t>(std::min(kChunkPoints, total - first));
            reader->m_chunks.push_back({reader->m_fds.size() - 1, first, count});
        }
    }
    return reader;
}

SpillReader::~SpillReader() {
    for (int fd : m_fds) ::close(fd);
}

// Spill records are not filtered, so `skipped` is left untouched. A chunk number past the end
// yields an empty `out` and success.
Status SpillReader::read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &) const {
    if (chunk >= m_chunks.size()) {
        out.clear();
        return {};
    }
    const Chunk &c = m_chunks[chunk];
    out.resize(c.count);
    return read_points_at(m_fds[c.file], c.first_in_file, c.count, out.data(), m_paths[c.file]);
}

// Punched ranges read back as zeros, so a chunk must be released only after its points have been
// consumed. Readers opened without `release` ignore the call.
void SpillReader::release_chunk(std::size_t chunk) const {
    if (!m_release || chunk >= m_chunks.size()) return;
    const Chunk &c = m_chunks[chunk];
    // Only a saving: where the file system cannot punch holes, the space comes back when the file
    // is removed.
    (void)::fallocate(m_fds[c.file], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(c.first_in_file * sizeof(Point)), static_cast<off_t>(c.count * sizeof(Point)));
}

// Reads in batches of at most kChunkPoints, reusing one vector, and stops at the first failed
// read; `visit` only ever sees fully read batches. For instance, first 10 and count 40000 give
// batches of 16384, 16384 and 7232. A count of 0 visits nothing and succeeds.
Status visit_spill_range(const std::filesystem::path &path, std::uint64_t first, std::uint64_t count,
                         const std::function<void(std::span<const Point>)> &visit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error("cannot read work file " + path.filename().string() + ": " + os_error(errno));
    std::vector<Point> batch;
    Status read;
    for (std::uint64_t at = first; at < first + count && read; at += kChunkPoints) {
        batch.resize(static_cast<std::size_t>(std::min(kChunkPoints, first + count - at)));
        read = read_points_at(fd, at, batch.size(), batch.data(), path);
        if (read) visit(batch);
    }
    ::close(fd);
    return read;
}

// `into` is resized before the open, so on failure it keeps the new size with unfilled contents.
Status read_all_points(const std::filesystem::path &path, std::vector<Point> &into) {
    const std::uint64_t count = TRY(file_bytes(path)) / sizeof(Point);
    into.resize(static_cast<std::size_t>(count));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error("cannot read work file " + path.filename().string() + ": " + os_error(errno));
    Status read = read_points_at(fd, 0, into.size(), into.data(), path);
    ::close(fd);
    return read;
}

namespace {

// Work files every spill set of the process may keep open at once: most of what the descriptor
// limit allows, raised to its hard limit first, with room left for the inputs, outputs and
// libraries. A file beyond it is opened for each run appended. Opening and closing a file per run
// costs more than the write itself, so a split's files stay open where they can.
std::atomic<long> g_open_allowance{-1};

// An allowance of -1 means not yet computed, and call_once computes it once for the process. For
// example, a soft limit of 1024 below a hard limit of 1048576 is raised to 65536, giving 65280
// slots. A soft limit of 300 that cannot be raised gives max(44, 64) = 64. If getrlimit fails, the
// allowance is 256.
bool take_open_slot() {
    long left = g_open_allowance.load();
    if (left < 0) {
        static std::once_flag once;
        std::call_once(once, [] {
            rlimit limit{};
            long allowance = 256;
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                if (limit.rlim_cur < limit.rlim_max) {
                    rlimit raised = limit;
                    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
                    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
                }
                const auto soft = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 65536));
                allowance = std::max(soft - 256, 64L);
            }
            g_open_allowance = allowance;
        });
        left = g_open_allowance.load();
    }
    // On failure compare_exchange_weak reloads `left`, so the loop retries with the current count.
    // It answers false once no slot is left.
    while (left > 0)
        if (g_open_allowance.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

// Returns a slot taken by take_open_slot; called when a kept descriptor is closed or a file could
// not be opened.
void give_open_slot() { g_open_allowance.fetch_add(1); }

}  // namespace

// Close errors are dropped here; call close() first to see them.
SpillSet::~SpillSet() { (void)close(); }

// The target's index is its position in the order of the calls. The file itself is created only by
// the first append.
int SpillSet::add_target(const std::string &name) {
    auto target = std::make_unique<Target>();
    target->path = m_dir / (name + ".pts");
    m_targets.push_back(std::move(target));
    return static_cast<int>(m_targets.size() - 1);
}

// The per-target mutex keeps each run whole in the file. A target once marked kept_closed stays so
// for the set's life, even if slots are freed later, and then opens its file for every run.
Status SpillSet::append(int index, const Point *points, std::size_t count) {
    Target &t = *m_targets[static_cast<std::size_t>(index)];
    std::lock_guard lock(t.lock);
    if (t.fd < 0) {
        if (t.kept_closed || !take_open_slot()) {
            t.kept_closed = true;
            return append_points(t.path, points, count);
        }
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (t.fd < 0) {
            // The slot goes back because no descriptor came of it.
            give_open_slot();
            return make_error("cannot write work file " + t.path.filename().string() + ": " + os_error(errno));
        }
    }
    // A failed write leaves the descriptor open; close() still returns its slot.
    if (write_fully(t.fd, points, count * sizeof(Point))) return {};
    return make_error("cannot write work file " + t.path.filename().string() + ": " + os_error(errno));
}

// Keeps closing after a failure and reports only the first. It resets fd without clearing
// kept_closed, so a later append to such a target takes a slot again and reopens its file.
Status SpillSet::close() {
    Status first;
    for (auto &t : m_targets) {
        if (t->fd < 0) continue;
        if (::close(t->fd) != 0 && first) first = make_error("cannot write work file " + t->path.filename().string() + ": " + os_error(errno));
        t->fd = -1;
        give_open_slot();
    }
    return first;
}

// Block size is the budget divided among targets, clamped to 16..65536 points. A budget of
// 1,000,000 points gives 10000 per target for 100 targets, 100 for 10,000 targets, and 16 for
// 1,000,000 targets. Zero targets still get one block.
SpillWriter::SpillWriter(SpillSet &set, std::size_t buffer_points)
    : m_set(&set),
      m_block(std::clamp<std::size_t>(buffer_points / std::max<std::size_t>(set.size(), 1), 16, 65536)),
      m_targets(set.size()) {
    // Exactly one block each, not what doubling would give: the blocks are shares of a budget.
    // Untouched, a mapping takes no memory: a target no point goes to costs nothing.
    constexpr std::size_t kHugePage = 2 << 20;
    const std::size_t bytes = std::max<std::size_t>(m_targets.size(), 1) * m_block * sizeof(Point);
    // Rounds the byte size up to a whole number of 2 MiB huge pages, so 5 MiB becomes 6 MiB.
    const std::size_t mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void *map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        (void)::madvise(map, mapped, MADV_HUGEPAGE);  // only a saving where refused
        m_points = static_cast<Point *>(map);
        m_mapped_bytes = mapped;
    } else {
        // The fallback vector holds exactly `bytes`, with no rounding.
        m_unmapped.resize(bytes / sizeof(Point));
        m_points = m_unmapped.data();
    }
}

// Only a mapping needs freeing; the fallback vector frees itself, and a moved-from writer has
// m_mapped_bytes 0.
SpillWriter::~SpillWriter() {
    if (m_mapped_bytes) ::munmap(m_points, m_mapped_bytes);
}

SpillWriter::SpillWriter(SpillWriter &&other) noexcept
    : m_set(other.m_set), m_block(other.m_block), m_targets(std::move(other.m_targets)), m_points(other.m_points),
      m_mapped_bytes(other.m_mapped_bytes), m_unmapped(std::move(other.m_unmapped)) {
    // Clearing these keeps the moved-from destructor from unmapping memory the new writer now
    // owns.
    other.m_points = nullptr;
    other.m_mapped_bytes = 0;
}

// Target `target`'s block starts at target * m_block points. `held` is reset only after a
// successful append.
Status SpillWriter::flush(int target) {
    Target &t = m_targets[static_cast<std::size_t>(target)];
    if (t.held == 0) return {};
    TRY(m_set->append(target, m_points + static_cast<std::size_t>(target) * m_block, t.held));
    t.held = 0;
    return {};
}

// Stops at the first target whose append fails; later targets keep their buffered points.
Status SpillWriter::flush() {
    for (std::size_t i = 0; i < m_targets.size(); ++i) TRY(flush(static_cast<int>(i)));
    return {};
}

}  // namespace vaxo::engine
