// Two measurements of the job road:
//   jobs_bench digest DIR            digests every file of DIR as artifact registration does and
//                                    prints "seconds bytes"
//   jobs_bench jobs ENGINE COUNT PAR submits COUNT jobs, at most PAR in flight, on ENGINE and
//                                    prints "seconds cpu_seconds ready_count"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "jobs/job_service.h"

using namespace vaxo;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);  // the host only, not the engines it waited for
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int digest(const std::string &dir) {
    auto start = std::chrono::steady_clock::now();
    auto members = artifact_members(dir, dir);
    if (members.is_error()) {
        std::fprintf(stderr, "%s\n", members.error().c_str());
        return 1;
    }
    uint64_t bytes = 0;
    for (auto &m : *members)
        bytes += m.size_bytes;
    std::string total = artifact_digest(*members);
    std::printf("%.3f %llu\n", seconds_since(start), static_cast<unsigned long long>(bytes));
    return total.empty();
}

int jobs(const std::string &engine, int count, int parallel) {
    char pattern[] = "/tmp/vaxo-jobs-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::string input = dir + "/input.obj";
    (void)write_file(input, "o 1\n");
    auto service = JobService::open(dir + "/data/jobs.sqlite3", engine);
    if (service.is_error()) {
        std::fprintf(stderr, "%s\n", service.error().c_str());
        return 1;
    }
    ConversionRequest request;
    request.input = input;
    request.to = "glb";

    double cpu_before = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::deque<std::string> in_flight;
    int submitted = 0, ready = 0;
    while (submitted < count || !in_flight.empty()) {
        while (submitted < count && static_cast<int>(in_flight.size()) < parallel) {
            in_flight.push_back((*service)->insert(request)->job_id);
            ++submitted;
        }
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            auto job = (*service)->get(*it);
            const std::string status = job.ok() && job.value() ? job.value()->status : "failed";
            if (status == "ready" || status == "failed" || status == "cancelled") {
                ready += status == "ready";
                it = in_flight.erase(it);
            } else {
                ++it;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double elapsed = seconds_since(start);
    double cpu = process_cpu_seconds() - cpu_before;
    std::printf("%.3f %.3f %d\n", elapsed, cpu, ready);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "digest" && argc == 3)
        return digest(argv[2]);
    if (mode == "jobs" && argc == 5)
        return jobs(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: jobs_bench digest DIR | jobs ENGINE COUNT PARALLEL\n");
    return 2;
}
