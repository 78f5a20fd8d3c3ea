// Plans and submissions through the agent runtime's request path (envelope, session check,
// scope resolution, the agent tables, audit rows), the runtime composed as the host composes it
// (on the job service's store and its one writer), beside bare SQLite inserts of rows of the same
// size into a database opened the same way, one after each operation so that both see the same
// disk and the same load. The job backend answers at once and writes nothing, so neither the
// engine nor the job records' own commits are part of the figures. The store's commits per
// operation are counted too.
//   plans_bench [COUNT] [DIRECTORY]        (defaults: 1000, /tmp)
// The database is in WAL mode, as the job service leaves jobs.sqlite3 in the host; the runtime
// syncs the commits the agent is answered about and writes the others lazily, as in the host, and
// the reference's inserts are synced as SQLite does by default, so on a disk the figures are
// mostly the disk's sync time. A bare write and fdatasync of a small file in the same directory,
// also after each operation, shows what one sync costs there: on a disk the p99 of every figure
// is one such sync.
// Prints per-operation median and p99 and commits for plan creation and submission, the
// references', their ratios, and the database's size afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/server/request_line.h"
#include "core/files.h"
#include "core/paths.h"
#include "jobs/job_service.h"
#include "shell/setup.h"

using namespace vaxo;
using Clock = std::chrono::steady_clock;

namespace {

class InstantBackend : public JobBackend {
public:
    Result<Json> submit(const Json &) override {
        return Json{{"created_at", 0}, {"job_id", "job-" + std::to_string(++m_next)}, {"status", "queued"}};
    }
    Result<std::optional<Json>> get(const std::string &) override { return std::optional<Json>(); }
    Result<std::vector<Json>> list(int64_t) override { return std::vector<Json>{}; }
    Result<bool> cancel(const std::string &) override { return false; }
    Result<std::optional<Json>> retry(const std::string &) override { return std::optional<Json>(); }
    Result<std::optional<Json>> artifact_info(const std::string &) override { return std::optional<Json>(); }
    Result<std::vector<Json>> events_since(int64_t, const std::vector<std::string> &, int64_t) override {
        return std::vector<Json>{};
    }

private:
    std::atomic<int64_t> m_next{0};
};

struct Figures {
    double median_us = 0, p99_us = 0;
};

Figures figures(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    Figures out;
    out.median_us = micros[micros.size() / 2];
    out.p99_us = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    return out;
}

double elapsed_us(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

int64_t size_of(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

Json reply_of(AgentRuntime &runtime, const std::string &method, const Json &params, int64_t now) {
    std::string line = dump_compact(Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    return Json::parse(agent_api::server::serve_request_line(runtime, line, now));
}

void fail(const std::string &what, const Json &reply) {
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), reply.dump().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string dir_template = base + "/vaxo-plans-bench-XXXXXX";
    if (!mkdtemp(dir_template.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dir_template;
    (void)create_directories(dir + "/in");
    (void)create_directories(dir + "/out");
    (void)write_file(dir + "/in/model.glb", "glTF");
    std::string database = dir + "/data/jobs.sqlite3";
    auto jobs = JobService::open(database, dir + "/no-engine");
    if (jobs.is_error()) {
        std::fprintf(stderr, "job service: %s\n", jobs.error().c_str());
        return 1;
    }
    StoreAccess &store = *(*jobs)->store();

    Json manifest{{"metadata", {{"capability_directions", {{{"source", "glb"}, {"target", "3dtiles"}, {"status", "validated"}}}}}}};
    auto made = make_agent_runtime(*jobs, dir + "/no-engine", dir,
                                   [&](const std::string &) { return EngineManifest{true, dump_compact(manifest)}; },
                                   std::make_shared<InstantBackend>());
    if (made.is_error()) {
        std::fprintf(stderr, "runtime: %s\n", made.error().c_str());
        return 1;
    }
    AgentRuntime &runtime = **made;
    int64_t now = unix_now();
    auto ticket = runtime.issue_pairing(now);
    Json opened = reply_of(runtime, "session.open",
                           {{"protocol_version", "1.0"}, {"challenge_id", ticket->challenge_id},
                            {"challenge_response", ticket->code}, {"client", {{"product_id", kSiblingProductId}}}},
                           now);
    if (!opened.contains("result"))
        fail("session.open", opened);
    std::string session = opened["result"]["session_id"];
    std::string input_scope = runtime.open_scope(dir + "/in", now)->scope_id;
    std::string output_scope = runtime.open_scope(dir + "/out", now)->scope_id;
    int64_t base_size = size_of(database);

    // The reference: one bare INSERT of a row as large as a plan's request, on a connection opened
    // the same way, after each operation.
    std::string reference_path = dir + "/reference.sqlite3";
    auto reference = Database::open(reference_path);
    (void)reference->exec("PRAGMA journal_mode=WAL");
    (void)reference->exec("CREATE TABLE rows (id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT NULL)");
    std::string body = dump_compact(Json{{"format", "glb"}, {"input", dir + "/in/model.glb"},
                                         {"output", dir + "/out/tiles-0000"}, {"overwrite", false},
                                         {"params", Json::object()}, {"to", "3dtiles"}});
    std::vector<double> reference_us, sync_us;
    int sync_fd = open((dir + "/sync-probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    auto reference_insert = [&] {
        auto started = Clock::now();
        auto insert = reference->prepare("INSERT INTO rows(id,body,created_at) VALUES (?1,?2,?3)");
        (void)insert->bind(1, "row-" + std::to_string(reference_us.size()));
        (void)insert->bind(2, body);
        (void)insert->bind(3, now);
        (void)insert->run();
        reference_us.push_back(elapsed_us(started));
        started = Clock::now();
        static const std::string block(512, 's');
        if (pwrite(sync_fd, block.data(), block.size(), 0) < 0 || fdatasync(sync_fd) != 0)
            std::perror("sync probe");
        sync_us.push_back(elapsed_us(started));
    };

    auto commits_so_far = [&] { return static_cast<int64_t>(store.synced_commits() + store.lazy_commits()); };
    int64_t commits = commits_so_far();
    std::vector<double> plan_us, submit_us;
    std::vector<Json> plans;
    for (int i = 0; i < count; ++i) {
        Json params{{"protocol_version", "1.0"}, {"session_id", session}, {"src_format", "glb"},
                    {"dst_format", "3dtiles"}, {"input_scope_id", input_scope}, {"output_scope_id", output_scope},
                    {"input", "model.glb"}, {"output", "tiles-" + std::to_string(i)}, {"params", Json::object()}};
        auto started = Clock::now();
        Json reply = reply_of(runtime, "converter.plan.create", params, now);
        plan_us.push_back(elapsed_us(started));
        if (!reply.contains("result"))
            fail("converter.plan.create", reply);
        plans.push_back(reply["result"]);
        reference_insert();
    }
    int64_t plan_commits = commits_so_far() - commits;
    for (const Json &plan : plans)
        if (auto decided = runtime.decide_plan(plan["plan_id"], "approved", now); decided.is_error()) {
            std::fprintf(stderr, "decide: %s\n", decided.error().c_str());
            return 1;
        }
    commits = commits_so_far();
    for (int i = 0; i < count; ++i) {
        Json params{{"protocol_version", "1.0"}, {"session_id", session}, {"plan_id", plans[i]["plan_id"]},
                    {"approval_id", plans[i]["approval_id"]}, {"idempotency_key", "key-" + std::to_string(i)}};
        auto started = Clock::now();
        Json reply = reply_of(runtime, "converter.job.submit", params, now);
        submit_us.push_back(elapsed_us(started));
        if (!reply.contains("result"))
            fail("converter.job.submit", reply);
        reference_insert();
    }
    int64_t submit_commits = commits_so_far() - commits;

    close(sync_fd);
    Figures plan = figures(plan_us), submit = figures(submit_us), bare = figures(reference_us), sync = figures(sync_us);
    std::printf("directory %s: %d plans, %d submissions (distinct keys); engine not involved\n", base.c_str(), count, count);
    std::printf("reference: one bare SQLite INSERT: median %.1f us, p99 %.1f us\n", bare.median_us, bare.p99_us);
    std::printf("one small write and fdatasync there: median %.1f us, p99 %.1f us (on a disk, every p99 here is one "
                "such sync; on memory the figures are the host's own work)\n",
                sync.median_us, sync.p99_us);
    std::printf("converter.plan.create: median %.1f us, p99 %.1f us  (%.2fx / %.2fx the reference; target < 1000 us); "
                "%.2f commits each\n",
                plan.median_us, plan.p99_us, plan.median_us / bare.median_us, plan.p99_us / bare.p99_us,
                static_cast<double>(plan_commits) / count);
    std::printf("converter.job.submit:  median %.1f us, p99 %.1f us  (%.2fx / %.2fx the reference; target < 1000 us); "
                "%.2f commits each, the job store's not included\n",
                submit.median_us, submit.p99_us, submit.median_us / bare.median_us, submit.p99_us / bare.p99_us,
                static_cast<double>(submit_commits) / count);
    std::printf("agent database after: %lld bytes in the file and %lld in its WAL (%lld before); reference: %lld + %lld bytes\n",
                static_cast<long long>(size_of(database)), static_cast<long long>(size_of(database + "-wal")),
                static_cast<long long>(base_size), static_cast<long long>(size_of(reference_path)),
                static_cast<long long>(size_of(reference_path + "-wal")));
    // The runtime and the job service end before their folder goes.
    made->reset();
    jobs->reset();
    (void)remove_tree(dir);
    return 0;
}
