// Artifact digest timings for bench/digest/run.sh:
//   digest_bench members PATH      the host's member digests and artifact digest of PATH
//   digest_bench one-by-one PATH   the same digest with every file read in turn on one thread
// Each prints "seconds bytes digest-prefix cpu-seconds": the first digits of the artifact digest,
// then the processor time all the process's threads have used (the process does nothing else).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "artifacts/artifact_store.h"
#include "artifacts/output_walk.h"

using namespace vaxo;

namespace {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The artifact digest is part of the work timed.
void print(std::chrono::steady_clock::time_point start, const std::vector<ArtifactMember> &members) {
    std::string total = artifact_digest(members);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unsigned long long bytes = 0;
    for (const auto &member : members)
        bytes += member.size_bytes;
    std::printf("%.4f %llu %.8s %.4f\n", seconds, bytes, total.c_str(), process_cpu_seconds());
}

int members(const std::string &path) {
    auto start = std::chrono::steady_clock::now();
    auto found = artifact_members(artifact_root(path), path);
    if (found.is_error()) {
        std::fprintf(stderr, "%s\n", found.error().c_str());
        return 1;
    }
    print(start, *found);
    return 0;
}

// Names are only compared between the two modes, so the full path stands for the member name.
int one_by_one(const std::string &path) {
    auto start = std::chrono::steady_clock::now();
    std::vector<ArtifactMember> found;
    Status walked = walk_output(path, {"inspect ", "not a file: "}, [&](const std::string &file, const struct stat &) -> Status {
        auto digest = TRY(sha256_file(file));
        found.push_back({file, digest.sha256, digest.size_bytes});
        return Status{};
    });
    if (walked.is_error()) {
        std::fprintf(stderr, "%s\n", walked.error().c_str());
        return 1;
    }
    print(start, found);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc == 3 ? argv[1] : "";
    if (mode == "members")
        return members(argv[2]);
    if (mode == "one-by-one")
        return one_by_one(argv[2]);
    std::fprintf(stderr, "usage: digest_bench members|one-by-one PATH\n");
    return 2;
}
