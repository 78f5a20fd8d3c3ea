#include "artifacts/file_digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <numeric>
#include <optional>

#include "core/files.h"
#include "core/parallel_work.h"
#include "core/sha256.h"

namespace vaxo {

namespace {

// One thread alone reads in big blocks (fewer calls). Threads that hash side by side share the
// last-level cache, so each reads blocks small enough to stay in its core's own cache between the
// copy out of the page cache and the hash: measured about 8% faster on a 1 GiB tree with 8 threads,
// and 3% slower for one thread alone.
constexpr size_t kLoneDigestBlock = 1 << 20;
constexpr size_t kSharedDigestBlock = 128 << 10;
// What a thread must have to do before another one is worth starting, and what opening and
// closing one file costs next to hashing its bytes.
constexpr uint64_t kBytesPerWorker = 8 << 20;
constexpr uint64_t kCostPerFile = 32 << 10;

// One worker's reusable state: the read buffer and the hashing context.
struct DigestScratch {
    explicit DigestScratch(size_t block) : block(block), buffer(new char[block]) {}
    size_t block;
    std::unique_ptr<char[]> buffer;
    Sha256 hasher;
};

Result<FileDigest> digest_file(const std::string &path, uint64_t size_hint, DigestScratch &scratch) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error("open artifact member " + path + ": " + os_message(errno));
    // Read-ahead matters only for a file longer than one read.
    if (size_hint >= scratch.block)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    scratch.hasher.reset();
    FileDigest digest;
    while (true) {
        ssize_t got = read(fd, scratch.buffer.get(), scratch.block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            close(fd);
            return make_error("read artifact member " + path + ": " + os_message(e));
        }
        if (got == 0)
            break;
        scratch.hasher.update(scratch.buffer.get(), static_cast<size_t>(got));
        digest.size_bytes += static_cast<uint64_t>(got);
    }
    close(fd);
    digest.sha256 = hex_digest(scratch.hasher.finish());
    return digest;
}

size_t workers_worth_starting(const std::vector<FileToDigest> &files) {
    uint64_t work = 0;
    for (const auto &file : files)
        work += file.size_hint + kCostPerFile;
    uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(1, work / kBytesPerWorker), files.size());
    return static_cast<size_t>(wanted > 1 ? std::min<uint64_t>(wanted, usable_cores()) : wanted);
}

// A read block no bigger than the largest file needs (with room to see its end in the same read),
// so a small artifact does not cost a large buffer.
size_t block_for(size_t block, const std::vector<FileToDigest> &files) {
    uint64_t largest = 0;
    for (const auto &file : files)
        largest = std::max(largest, file.size_hint);
    constexpr uint64_t kSmallestBlock = 16 << 10;
    uint64_t wanted = (largest / kSmallestBlock + 1) * kSmallestBlock;
    return static_cast<size_t>(std::min<uint64_t>(block, wanted));
}

}  // namespace

Result<FileDigest> sha256_file(const std::string &path) {
    DigestScratch scratch(kLoneDigestBlock);
    return digest_file(path, kLoneDigestBlock, scratch);
}

Result<std::vector<FileDigest>> sha256_files(const std::vector<FileToDigest> &files) {
    // Largest first, so a big file never starts last and leaves the other workers idle.
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return files[a].size_hint > files[b].size_hint; });

    size_t workers = workers_worth_starting(files);
    std::vector<std::optional<DigestScratch>> scratch(workers);
    std::vector<std::optional<Result<FileDigest>>> results(files.size());
    // Files after the first failure found so far need no digest.
    std::atomic<size_t> first_failure{files.size()};
    run_in_parallel(files.size(), workers, [&](size_t worker, size_t item) {
        size_t index = order[item];
        if (index > first_failure.load(std::memory_order_relaxed))
            return;
        if (!scratch[worker])
            scratch[worker].emplace(block_for(workers > 1 ? kSharedDigestBlock : kLoneDigestBlock, files));
        results[index] = digest_file(files[index].path, files[index].size_hint, *scratch[worker]);
        if (results[index]->is_error()) {
            size_t seen = first_failure.load();
            while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
            }
        }
    });

    if (first_failure.load() < files.size())
        return results[first_failure.load()]->release_error();
    std::vector<FileDigest> digests;
    digests.reserve(files.size());
    for (auto &result : results)
        digests.push_back(result->release_value());
    return digests;
}

}  // namespace vaxo
