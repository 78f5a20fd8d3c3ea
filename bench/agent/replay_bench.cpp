// The window's preview and the page's job read while agents read the job event log back from
// its start (each reading on until the end, then again), beside the same reads with no agent, in
// one run. The log holds ready jobs whose standard error is 1 MiB each, stored in every event of
// them; each has a 1 MiB glb result, which the preview serves and the bench reads to its end.
// Every job's preview and read are made once before the timing, so no figure is a cold first
// read; then each round times one preview and one read with the agents paused and one with them
// reading, the order of the two alternating from round to round.
//   replay_bench [JOBS] [AGENTS] [ROUNDS] [DIRECTORY]        (defaults: 24, 4, 60, /tmp)
// Prints, for the preview and for get_job, the median with the 10th and 90th percentiles and the
// worst, in milliseconds, for each case, the ratio of the medians, and the load average.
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
#include "core/time.h"
#include "jobs/job_service.h"
#include "jobs/job_snapshot.h"
#include "shell/job_backend_impl.h"

using namespace vaxo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStderrBytes = 1 << 20;
constexpr size_t kResultBytes = 1 << 20;
constexpr int kEventsPerJob = 2;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_of(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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

// Ready glb jobs, each with its result file in the directory and 1 MiB of standard error, and
// their events (the job as the service reads it), written through the service's own store.
Status fill_log(JobService &service, const std::string &dir, int jobs, std::vector<std::string> &ids) {
    std::string noise(kStderrBytes, 'e');
    std::string result(kResultBytes, 'g');
    TRY(service.store()->write_synced([&](Database &db) -> Status {
        for (int i = 0; i < jobs; ++i) {
            std::string job_id = "job-large-" + std::to_string(i);
            std::string output = join_path(dir, "results/" + job_id + "/model.glb");
            TRY(create_directories(parent_dir(output)));
            TRY(write_file(output, result));
            auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,message,"
                                       "stderr,created_at,queue_seq) VALUES "
                                       "(?1,'/in.obj',?2,'glb','{}','ready','conversion complete',?3,1,?4)"));
            TRY(stmt.bind(1, job_id));
            TRY(stmt.bind(2, output));
            TRY(stmt.bind(3, noise));
            TRY(stmt.bind(4, int64_t(i + 1)));
            TRY(stmt.run());
            ids.push_back(job_id);
        }
        return {};
    }));
    for (const std::string &job_id : ids) {
        auto job = TRY(service.get(job_id));
        if (!job)
            return make_error("filled job not found: " + job_id);
        const std::string payload = snapshot_to_compact_json(*job);
        TRY(service.store()->write_synced([&](Database &db) -> Status {
            for (int e = 0; e < kEventsPerJob; ++e) {
                auto stmt = TRY(db.prepare(
                    "INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES ('converter.job.event',?1,?2,?3)"));
                TRY(stmt.bind(1, job_id));
                TRY(stmt.bind(2, payload));
                TRY(stmt.bind(3, now()));
                TRY(stmt.run());
            }
            return {};
        }));
    }
    return {};
}

// Agents replaying the event log from its start, each on its own thread, that can be paused.
class ReplayingAgents {
public:
    ReplayingAgents(JobBackend &backend, int count) : m_count(count) {
        for (int a = 0; a < count; ++a)
            m_threads.emplace_back([this, &backend] { replay(backend); });
    }
    ~ReplayingAgents() {
        m_stop.store(true);
        for (auto &thread : m_threads)
            thread.join();
    }

    // Returns once every agent is between two reads and waits.
    void pause() {
        m_reading.store(false);
        while (m_busy.load() > 0)
            std::this_thread::yield();
    }
    // Returns once the agents are well into reading again.
    void resume() {
        long before = m_calls.load();
        m_reading.store(true);
        while (m_calls.load() < before + 2 * m_count)
            std::this_thread::yield();
    }

private:
    void replay(JobBackend &backend) {
        int64_t after = 0;
        while (!m_stop.load()) {
            if (!m_reading.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            m_busy.fetch_add(1);
            if (m_reading.load()) {
                auto page = backend.events_since(after, {"converter.job.event"}, 200);
                if (page.is_error() || page->empty())
                    after = 0;
                else
                    after = page->back()["sequence"].get<int64_t>();
                m_calls.fetch_add(1);
            }
            m_busy.fetch_sub(1);
        }
    }

    int m_count;
    std::atomic<bool> m_stop{false}, m_reading{false};
    std::atomic<int> m_busy{0};
    std::atomic<long> m_calls{0};
    std::vector<std::thread> m_threads;
};

// The window's two reads of one job: its preview served and read to the end, then get_job.
void read_job(JobService &service, const std::string &job_id, std::vector<double> &previews,
              std::vector<double> &reads) {
    auto start = Clock::now();
    PreviewResponse response = preview_response(service, {"GET", "vaxo-preview://localhost/" + job_id + "/root", {}});
    if (response.status != 200 || !response.file || !read_preview_body(*response.file)) {
        std::fprintf(stderr, "preview of %s not served: %d %s\n", job_id.c_str(), response.status, response.body.c_str());
        std::exit(1);
    }
    previews.push_back(ms_since(start));
    start = Clock::now();
    (void)get_job(service, job_id);
    reads.push_back(ms_since(start));
}

void measure(JobService &service, JobBackend &backend, const std::vector<std::string> &ids, int agents, int rounds) {
    std::vector<double> unused;
    for (const std::string &job_id : ids)
        read_job(service, job_id, unused, unused);
    ReplayingAgents replaying(backend, agents);
    std::vector<double> previews_alone, reads_alone, previews_beside, reads_beside;
    for (int round = 0; round < rounds; ++round) {
        const std::string &job_id = ids[round % ids.size()];
        for (int half = 0; half < 2; ++half) {
            bool with_agents = (half + round) % 2 == 1;
            if (with_agents) {
                replaying.resume();
                read_job(service, job_id, previews_beside, reads_beside);
                replaying.pause();
            } else {
                read_job(service, job_id, previews_alone, reads_alone);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a window's pace, not a tight loop
        }
    }
    print_line("preview", 0, previews_alone);
    print_line("preview", agents, previews_beside);
    print_line("get_job", 0, reads_alone);
    print_line("get_job", agents, reads_beside);
    std::printf("with %d agents beside none, ratio of the medians: preview %.2f, get_job %.2f\n", agents,
                median_of(previews_beside) / median_of(previews_alone), median_of(reads_beside) / median_of(reads_alone));
}

}  // namespace

int main(int argc, char **argv) {
    int jobs = argc > 1 ? std::atoi(argv[1]) : 24;
    int agents = argc > 2 ? std::atoi(argv[2]) : 4;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 60;
    std::string base = argc > 4 ? argv[4] : "/tmp";
    std::string dir = base + "/vaxo-replay-bench-XXXXXX";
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
            if (auto filled = fill_log(*service, dir, jobs, ids); filled.is_error()) {
                std::fprintf(stderr, "fill: %s\n", filled.error().c_str());
                code = 1;
            } else {
                std::printf("%d ready jobs with a %zu KiB glb result each, %d events of %zu KiB stderr each; %d rounds\n",
                            jobs, kResultBytes / 1024, jobs * kEventsPerJob, kStderrBytes / 1024, rounds);
                load_average();
                measure(*service, *backend, ids, agents, rounds);
                load_average();
            }
        }
    }
    (void)remove_tree(dir);
    return code;
}
