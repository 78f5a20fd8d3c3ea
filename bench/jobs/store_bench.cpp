// Figures of the job store itself:
//   store_bench fill DB JOBS EVENTS STDERR_BYTES  makes a store at DB with the host's schema (the
//                                    agent's tables included) holding JOBS ended jobs and EVENTS
//                                    events, each with STDERR_BYTES of engine standard error (the
//                                    most a job keeps is 1 MiB), an artifact per job (30 of them
//                                    3D Tiles of 4,000 members), an export per job and as many
//                                    audit rows as the agent keeps; prints the file's bytes
//   store_bench check DB ROUNDS      times the integrity check the host runs at open, ROUNDS times
//                                    with the file out of the page cache and ROUNDS times in it;
//                                    prints "cold_seconds warm_seconds" (medians)
//   store_bench sweep ENGINE ARTIFACTS FILES  a store with ARTIFACTS expired 3D Tiles results of
//                                    FILES files each; while the retention sweep removes them, one
//                                    client submits jobs and polls them; prints the longest answer
//                                    of each kind in milliseconds, then the same client for as long
//                                    with no sweep: "sweep_submit sweep_poll idle_submit idle_poll
//                                    sweep_seconds submits_during_the_sweep"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_api/methods/agent_runtime.h"
#include "artifacts/artifact_store.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "delivery/export_log.h"
#include "jobs/job_service.h"
#include "shell/setup.h"
#include "lib/scratch_folder.h"
#include "store/store_integrity.h"

using namespace vaxo;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Status run(Database &db, const std::string &sql, const std::vector<std::string> &texts, int64_t number) {
    auto stmt = TRY(db.prepare(sql));
    for (size_t i = 0; i < texts.size(); ++i)
        TRY(stmt.bind(static_cast<int>(i + 1), texts[i]));
    TRY(stmt.bind(static_cast<int>(texts.size() + 1), number));
    return stmt.run();
}

int fill(const std::string &path, int jobs, int events, size_t stderr_bytes) {
    // The host's own tables, made as the application makes them.
    {
        auto service = JobService::open(path, "/nonexistent/vaxo-cli");
        if (service.is_error()) {
            std::fprintf(stderr, "%s\n", service.error().c_str());
            return 1;
        }
        if (Status log = ExportLog(service.value()->store()).create_table(); log.is_error()) {
            std::fprintf(stderr, "%s\n", log.error().c_str());
            return 1;
        }
        auto agent = make_agent_runtime(service.value(), "/nonexistent/vaxo-cli", ".");
        if (agent.is_error()) {
            std::fprintf(stderr, "%s\n", agent.error().c_str());
            return 1;
        }
    }
    auto db = Database::open(path).release_value();
    (void)db.exec("PRAGMA synchronous=OFF");
    std::string line = "warning: a line of the engine's standard error, as long as such lines are\n";
    std::string err;
    while (err.size() < stderr_bytes)
        err += line;
    err.resize(stderr_bytes);
    const std::string long_path = "/home/user/" + std::string(4000, 'p') + "/input.obj";
    const std::string digest(64, 'a');
    const int64_t t = now();
    Status filled = db.in_transaction([&]() -> Status {
        for (int i = 0; i < jobs; ++i) {
            std::string id = "job-" + std::to_string(t) + "-" + std::to_string(i);
            std::string request = R"({"input":")" + long_path + R"(","output":"","to":"3dtiles","params":{}})";
            TRY(run(db,
                    "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,progress,message,attempts,"
                    "stdout,stderr,created_at,queue_seq) VALUES (?1,?2,?3,'3dtiles',?4,'ready',100,'done',1,"
                    "'{\"success\":true}',?5,?6,?6)",
                    {id, long_path, "/data/jobs/" + id + "/attempt-1/artifact", request, err}, t - jobs + i));
            TRY(run(db,
                    "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,"
                    "previewable,retention_until,state,created_at) VALUES (?1,?2,1,'directory',?3,1,?4,1,?5+604800,"
                    "'ready',?5)",
                    {"artifact-" + id, id, "/data/jobs/" + id + "/attempt-1/artifact", digest}, t));
            int members = i < 30 ? 4000 : 1;
            for (int m = 0; m < members; ++m)
                TRY(run(db,
                        "INSERT INTO artifact_members(artifact_id,relative_path,sha256,size_bytes,role) VALUES "
                        "(?1,?2,?3,?4,'content')",
                        {"artifact-" + id, "tiles/" + std::to_string(m / 64) + "/" + std::to_string(m) + ".b3dm",
                         digest},
                        4096));
            TRY(run(db,
                    "INSERT INTO export_events(export_id,job_id,subject_id,destination,status,error_code,created_at,"
                    "finished_at) VALUES (?1,?2,'subject',?3,'succeeded','',?4,?4)",
                    {"export-" + std::to_string(i), id, long_path}, t));
            TRY(run(db,
                    "INSERT INTO audit_events(session_id,method,object_id,summary_json,created_at) VALUES "
                    "('ses-1','converter.job.submit',?1,?2,?3)",
                    {id, R"({"request":")" + std::string(400, 's') + R"("})"}, t));
        }
        for (int i = 0; i < events; ++i) {
            std::string payload = R"({"job_id":"job-)" + std::to_string(i) + R"(","input":")" + long_path +
                                  R"(","status":"ready","stderr":")" + err + R"("})";
            TRY(run(db,
                    "INSERT INTO job_events(topic,job_id,payload_json,created_at) VALUES "
                    "('converter.job.event',?1,?2,?3)",
                    {"job-" + std::to_string(i), payload}, t));
        }
        return {};
    });
    if (filled.is_error()) {
        std::fprintf(stderr, "%s\n", filled.error().c_str());
        return 1;
    }
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("%lld\n", static_cast<long long>(st.st_size));
    return 0;
}

// Drops the file's pages from the page cache (no privilege needed): the next read comes from the
// disk.
void out_of_cache(const std::string &path) {
    for (const std::string &file : {path, path + "-wal"}) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        (void)fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// The check as the host runs it at open; a problem found is printed and counted.
double one_check(const std::string &path, int &problems) {
    auto db = Database::open_read_only(path).release_value();
    auto start = std::chrono::steady_clock::now();
    auto problem = check_store_integrity(db, path);
    double took = seconds_since(start);
    if (problem) {
        std::fprintf(stderr, "%s\n", problem->text.c_str());
        ++problems;
    }
    return took;
}

// A store the check finds damaged times a check that stopped early: no figure then.
int check(const std::string &path, int rounds) {
    std::vector<double> cold, warm;
    int problems = 0;
    for (int i = 0; i < rounds; ++i) {
        out_of_cache(path);
        cold.push_back(one_check(path, problems));
        warm.push_back(one_check(path, problems));
    }
    if (problems > 0)
        return 1;
    std::printf("%.3f %.3f\n", median(cold), median(warm));
    return 0;
}

// A tree of `files` small files, a few hundred a folder, as a 3D Tiles result is.
bool make_tree(const std::string &dir, int files) {
    for (int i = 0; i < files; ++i) {
        std::string folder = dir + "/tiles/" + std::to_string(i / 500);
        if (i % 500 == 0 && create_directories(folder).is_error())
            return false;
        if (write_file(folder + "/" + std::to_string(i) + ".b3dm", "b3dm tile bytes").is_error())
            return false;
    }
    return true;
}

struct Longest {
    double submit_ms = 0, poll_ms = 0;
    int submits = 0;
};

// One client: submits a job, polls it three times, again, until `more` says stop; the longest
// answer of each kind.
Longest client(JobService &service, const ConversionRequest &request, const std::function<bool()> &more) {
    Longest longest;
    auto ms_since = [](std::chrono::steady_clock::time_point start) { return seconds_since(start) * 1000; };
    while (more()) {
        auto start = std::chrono::steady_clock::now();
        auto job = service.insert(request);
        longest.submit_ms = std::max(longest.submit_ms, ms_since(start));
        ++longest.submits;
        for (int poll = 0; poll < 3 && job.ok(); ++poll) {
            start = std::chrono::steady_clock::now();
            (void)service.get(job->job_id);
            longest.poll_ms = std::max(longest.poll_ms, ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return longest;
}

int sweep(const std::string &engine, int artifacts, int files) {
    const std::string dir = bench_scratch_folder("sweep-bench");
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return 1;
    }
    const std::string database = dir + "/data/jobs.sqlite3";
    const std::string jobs_dir = dir + "/data/jobs";
    ConversionRequest request;
    request.input = dir + "/input.obj";
    request.to = "glb";
    (void)write_file(request.input, "o 1\n");
    // The expired results, made a week and a day ago.
    {
        auto made = JobService::open(database, engine);
        if (made.is_error()) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            return 1;
        }
    }
    {
        auto db = Database::open(database).release_value();
        const int64_t made = now() - 8 * 86400;
        for (int i = 0; i < artifacts; ++i) {
            std::string id = "job-expired-" + std::to_string(i);
            std::string staged = jobs_dir + "/" + id + "/attempt-1/artifact";
            if (!make_tree(staged, files))
                return 1;
            Status added = run(db, "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
                                   "VALUES (?1,'/in',?2,'3dtiles','{}','ready',1,?3)", {id, staged}, made);
            if (added.ok())
                added = run(db, "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,"
                                "previewable,retention_until,state,created_at) VALUES (?1,?2,1,'directory',?3,1,'',1,?4+604800,"
                                "'ready',?4)", {"artifact-" + id, id, staged}, made);
            // With no rows the sweep would have nothing to remove and its figures would say nothing.
            if (added.is_error()) {
                std::fprintf(stderr, "%s\n", added.error().c_str());
                return 1;
            }
        }
    }
    // The sweep waits for a trusted clock; this one is moved on by hand.
    std::atomic<int64_t> monotonic_ms{0};
    RetentionTiming timing;
    timing.wall_seconds = [&] { return now() + monotonic_ms.load() / 1000; };
    timing.monotonic = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic_ms.load())); };
    auto opened = JobService::open(database, engine, timing);
    if (opened.is_error()) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        return 1;
    }
    auto service = opened.release_value();
    monotonic_ms += std::chrono::duration_cast<std::chrono::milliseconds>(timing.confirm_after).count();

    std::atomic<bool> sweeping{true};
    auto start = std::chrono::steady_clock::now();
    std::thread sweeper([&] {
        service->sweep_retention_now();
        sweeping.store(false);
    });
    Longest during = client(*service, request, [&] { return sweeping.load(); });
    sweeper.join();
    const double sweep_seconds = seconds_since(start);
    // The same client as long again, with no sweep.
    auto idle_until = std::chrono::steady_clock::now() + std::chrono::duration<double>(sweep_seconds);
    Longest idle = client(*service, request, [&] { return std::chrono::steady_clock::now() < idle_until; });
    (void)service->wait_for_workers(std::chrono::seconds(60));
    service.reset();
    (void)remove_tree(dir);
    std::printf("%.1f %.1f %.1f %.1f %.3f %d\n", during.submit_ms, during.poll_ms, idle.submit_ms, idle.poll_ms,
                sweep_seconds, during.submits);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fill" && argc == 6)
        return fill(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::strtoull(argv[5], nullptr, 10));
    if (mode == "check" && argc == 4)
        return check(argv[2], std::atoi(argv[3]));
    if (mode == "sweep" && argc == 5)
        return sweep(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: store_bench fill DB JOBS EVENTS STDERR_BYTES | check DB ROUNDS | sweep ENGINE ARTIFACTS FILES\n");
    return 2;
}
