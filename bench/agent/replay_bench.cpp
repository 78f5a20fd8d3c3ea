// The window's preview and the page's job read while agents read the job event log back from
// its start (each reading on until the end, then again), beside the same reads with no agent, in
// one run. The log holds jobs whose standard error is 1 MiB each, stored in every event of them.
//   replay_bench [JOBS] [AGENTS] [ROUNDS] [DIRECTORY]        (defaults: 24, 4, 60, /tmp)
// Prints, for the preview and for get_job, the median with the 10th and 90th percentiles and the
// worst, in milliseconds, for each case, and the load average.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "delivery/preview.h"
#include "core/files.h"
#include "core/paths.h"
#include "shell/job_backend_impl.h"
#include "jobs/job_service.h"

using namespace vaxo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStderrBytes = 1 << 20;
constexpr int kEventsPerJob = 2;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_line(const char *what, int agents, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    auto at = [&](double q) { return times[static_cast<size_t>(q * (times.size() - 1))]; };
    std::printf("%-8s agents=%d  median %8.2f ms  (p10 %7.2f, p90 %8.2f, worst %8.2f)\n", what, agents, at(0.5),
                at(0.1), at(0.9), times.back());
}

void load_average() {
    std::string text = read_file("/proc/loadavg").value_or("?");
    std::printf("load average: %s", text.c_str());
}

Status fill_log(const std::string &database_path, int jobs, std::vector<std::string> &ids) {
    Database db = TRY(Database::open(database_path));
    std::string noise(kStderrBytes, 'e');
    return db.in_transaction([&]() -> Status {
        for (int i = 0; i < jobs; ++i) {
            std::string job_id = "job-large-" + std::to_string(i);
            auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,message,"
                                       "stderr,created_at,queue_seq) VALUES "
                                       "(?1,'/in.obj','','glb','{}','failed','engine failed',?2,1,?3)"));
            TRY(stmt.bind(1, job_id));
            TRY(stmt.bind(2, noise));
            TRY(stmt.bind(3, int64_t(i + 1)));
            TRY(stmt.run());
            for (int e = 0; e < kEventsPerJob; ++e)
                TRY(record_job_event(db, job_id));
            ids.push_back(job_id);
        }
        return {};
    });
}

// The window's reads, `rounds` times each, while `agents` threads replay the log.
void measure(JobService &service, JobBackend &backend, const std::vector<std::string> &ids, int agents, int rounds) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int a = 0; a < agents; ++a)
        threads.emplace_back([&] {
            int64_t after = 0;
            while (!stop.load()) {
                calls.fetch_add(1);
                auto page = backend.events_since(after, {"converter.job.event"}, 200);
                if (page.is_error() || page->empty())
                    after = 0;
                else
                    after = page->back()["sequence"].get<int64_t>();
            }
        });
    while (calls.load() < agents * 2)
        std::this_thread::yield();

    std::vector<double> previews, reads;
    for (int round = 0; round < rounds; ++round) {
        const std::string &job_id = ids[round % ids.size()];
        auto start = Clock::now();
        (void)preview_response(service, {"GET", "vaxo-preview://localhost/" + job_id + "/a.glb", {}});
        previews.push_back(ms_since(start));
        start = Clock::now();
        (void)get_job(service, job_id);
        reads.push_back(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a window's pace, not a tight loop
    }
    stop.store(true);
    for (auto &thread : threads)
        thread.join();
    print_line("preview", agents, previews);
    print_line("get_job", agents, reads);
}

}  // namespace

int main(int argc, char **argv) {
    int jobs = argc > 1 ? std::atoi(argv[1]) : 24;
    int agents = argc > 2 ? std::atoi(argv[2]) : 4;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 60;
    std::string base = argc > 4 ? argv[4] : "/tmp";
    std::string dir = base + "/replay-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    int code = 0;
    {
        std::string database = join_path(dir, "data/jobs.sqlite3");
        auto opened = JobService::open(database, "/bin/false");
        if (opened.is_error()) {
            std::fprintf(stderr, "open: %s\n", opened.error().c_str());
            code = 1;
        } else {
            auto service = opened.release_value();
            auto backend = make_job_backend(service);
            std::vector<std::string> ids;
            if (auto filled = fill_log(database, jobs, ids); filled.is_error()) {
                std::fprintf(stderr, "fill: %s\n", filled.error().c_str());
                code = 1;
            } else {
                std::printf("%d jobs, %d events of %zu KiB stderr each\n", jobs, jobs * kEventsPerJob,
                            kStderrBytes / 1024);
                load_average();
                measure(*service, *backend, ids, 0, rounds);
                measure(*service, *backend, ids, agents, rounds);
                load_average();
            }
        }
    }
    (void)remove_tree(dir);
    return code;
}
