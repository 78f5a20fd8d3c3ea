// The whole agent road under load: CLIENTS agent clients against the test host with the stand-in
// engine and a signed-in account, each running CYCLES rounds of plan → the window's approval →
// submission → events until the job ends → export. Beside it, in the same run, the reference:
// the same conversion run by the engine alone, CLIENTS at a time.
//   agent_soak ENGINE [CLIENTS] [CYCLES] [REFERENCE_RUNS_PER_WORKER]
// Prints cycles per second and its ratio to the bare engine's conversions per second, the p99 of
// every method, and the host's RSS and open descriptors before and after, against stated bounds:
// "before" is taken after a warm-up with every client at once, so the database connections the
// host keeps for its life (its own, the agent's, the job workers' pool of four: the database and
// its log each) and its heap arenas (two) are in it. After that, neither the descriptors (bound 4)
// nor the RSS (bound 64 MiB, measured growth a few MiB) grow with the number of cycles.
// Exits 1 when a cycle failed, a request went unanswered, a job did not end ready, an export is
// missing, or a bound was passed; a failed cycle prints its story and the host's last diagnostics.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "jobs/attempt_workspace.h"
#include "jobs/conversion_request.h"
#include "signed_in_host.h"
#include "test_support/temp_dir.h"

using namespace vaxo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRssGrowthBoundMiB = 64;
constexpr int kDescriptorGrowthBound = 4;
const char *kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct HostFigures {
    double rss_mib = 0;
    int descriptors = 0;
    std::map<int, std::string> targets;  // what each descriptor names
};

HostFigures host_figures(pid_t pid) {
    HostFigures out;
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos)
        out.rss_mib = std::stod(status.substr(at + 6)) / 1024.0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') {
                ++out.descriptors;
                std::string link = "/proc/" + std::to_string(pid) + "/fd/" + entry->d_name;
                char target[512];
                ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
                out.targets[std::atoi(entry->d_name)] = length > 0 ? std::string(target, length) : "?";
            }
        closedir(dir);
    }
    return out;
}

// What one client saw. A failed cycle leaves its story: where it stopped, the error's key and
// message, and for a job that did not end ready its events as seen and its state when given up on.
struct ClientLog {
    std::map<std::string, std::vector<double>> latency_ms;
    int cycles_done = 0;
    int unanswered = 0;
    std::map<std::string, int> errors;
    std::vector<std::string> exports;
    std::vector<std::string> failures;
};

// An error reply told in one line: its key, message and data.
std::string error_story(const Json &reply) {
    if (!reply.is_object())
        return "no reply";
    if (!reply.contains("error"))
        return "unexpected answer " + dump_compact(reply.value("result", Json())).substr(0, 300);
    const Json &error = reply["error"];
    return "error " + message_key_of(reply) + " (" + error.value("message", "") + ") data " +
           dump_compact(error.value("data", Json()));
}

// The parts of a job snapshot that tell why it is where it is.
std::string job_story(const Json &job) {
    if (!job.is_object())
        return dump_compact(job).substr(0, 300);
    std::string out = "status " + job.value("status", "?") + ", attempts " + dump_compact(job.value("attempts", Json())) +
                      ", message \"" + job.value("message", "") + "\"";
    for (const char *stream : {"stderr", "stdout"})
        if (!job.value(stream, "").empty())
            out += std::string(", ") + stream + " \"" + job.value(stream, "").substr(0, 300) + "\"";
    return out;
}

// The host's figures as the run goes: taken when a quarter, a half, three quarters of all cycles
// have ended, so a cache that fills once can be told from growth that keeps on.
class Progress {
public:
    Progress(pid_t pid, int total) : m_pid(pid), m_total(total) {}

    void cycle_ended() {
        int ended = ++m_ended;
        for (int quarter = 1; quarter < 4; ++quarter)
            if (ended == m_total * quarter / 4) {
                HostFigures figures = host_figures(m_pid);
                std::lock_guard lock(m_mutex);
                m_marks[quarter * 25] = figures;
            }
    }
    std::map<int, HostFigures> marks() {
        std::lock_guard lock(m_mutex);
        return m_marks;
    }

private:
    pid_t m_pid;
    int m_total;
    std::atomic<int> m_ended{0};
    std::mutex m_mutex;
    std::map<int, HostFigures> m_marks;  // percent of cycles ended -> figures
};

class Client {
public:
    Client(HostProcess &host, std::string socket, std::string work, int index, Progress *progress = nullptr)
        : m_host(host), m_socket(std::move(socket)), m_work(std::move(work)), m_index(index), m_progress(progress) {}

    // Runs `cycles` cycles numbered from `first_cycle` (the exports are named after them).
    void run(int cycles, int first_cycle = 0) {
        const std::string who = "client " + std::to_string(m_index) + ": ";
        if (!m_agent.connect(m_socket)) {
            ++m_log.unanswered;
            m_log.failures.push_back(who + "cannot connect to the agent socket");
            return;
        }
        Json ticket = window("agent_pairing_start", Json::object());
        Json opened = call("session.open", {{"challenge_id", ticket["challenge_id"]},
                                            {"challenge_response", ticket["code"]},
                                            {"client", {{"product_id", kSibling}}}});
        if (!opened.contains("result")) {
            m_log.failures.push_back(who + "session.open: " + error_story(opened) +
                                     (opened.is_null() ? " (the host closed the connection or stayed silent)" : ""));
            return;
        }
        m_session = opened["result"]["session_id"];
        m_resume_token = opened["result"].value("resume_token", "");
        m_renewed = Clock::now();
        std::string in = call("converter.scope.open", {{"path", m_work + "/in/model.obj"}, {"consent", true}})["result"]
                             .value("scope_id", "");
        std::string out =
            call("converter.scope.open", {{"path", m_work + "/out"}, {"consent", true}})["result"].value("scope_id", "");
        std::string subscription =
            call("events.subscribe", {{"topics", {"converter.job.event"}}})["result"].value("subscription_id", "");
        for (int cycle = first_cycle; cycle < first_cycle + cycles; ++cycle) {
            renew_session();
            if (run_cycle(cycle, in, out, subscription))
                ++m_log.cycles_done;
            else
                m_log.failures.push_back("client " + std::to_string(m_index) + " cycle " + std::to_string(cycle) +
                                         ": " + m_story);
            if (m_progress)
                m_progress->cycle_ended();
        }
        call("events.unsubscribe", {{"subscription_id", subscription}});
        call("session.close", Json::object());
        m_session.clear();  // the next segment's run opens a session of its own
    }

    ClientLog &log() { return m_log; }

private:
    bool run_cycle(int cycle, const std::string &in, const std::string &out, const std::string &subscription) {
        std::string name = "c" + std::to_string(m_index) + "-" + std::to_string(cycle) + ".glb";
        m_story.clear();
        Json planned = call("converter.plan.create", {{"src_format", "obj"},
                                                      {"dst_format", "glb"},
                                                      {"input_scope_id", in},
                                                      {"output_scope_id", out},
                                                      {"input", "model.obj"},
                                                      {"output", name},
                                                      {"params", Json::object()}});
        Json plan = planned.value("result", Json());
        if (!plan.is_object())
            return failed("converter.plan.create: " + error_story(planned));
        if (!window("agent_decide_plan", {{"planId", plan["plan_id"]}, {"decision", "approved"}}).is_object())
            return failed("window agent_decide_plan: " + m_window_story);
        Json submitted = call("converter.job.submit", {{"plan_id", plan["plan_id"]},
                                                       {"approval_id", plan["approval_id"]},
                                                       {"idempotency_key", "soak-" + name}});
        Json job = submitted.value("result", Json());
        if (!job.is_object())
            return failed("converter.job.submit: " + error_story(submitted));
        std::string job_id = job["job_id"];
        auto submitted_at = Clock::now();
        std::string ended = wait_for_end(job_id, subscription);
        m_log.latency_ms["(job submitted -> ended)"].push_back(ms_since(submitted_at));
        if (ended != "ready") {
            ++m_log.errors["job not ready"];
            Json now = call("converter.job.get", {{"job_id", job_id}});
            return failed("job " + job_id + " not ready after " + std::to_string(int(ms_since(submitted_at) / 1000)) +
                          " s; its events seen: " + (m_seen.empty() ? "none" : m_seen) + "; converter.job.get: " +
                          (now.contains("result") ? job_story(now["result"]) : error_story(now)));
        }
        Json answered = call("converter.export.execute", {{"job_id", job_id},
                                                          {"destination_scope_id", out},
                                                          {"destination", "exported-" + name},
                                                          {"consent", true}});
        Json exported = answered.value("result", Json());
        if (!exported.is_object() || exported.value("status", "") != "exported")
            return failed("converter.export.execute of " + job_id + ": " + error_story(answered));
        m_log.exports.push_back("exported-" + name);
        return true;
    }

    bool failed(std::string story) {
        m_story = std::move(story);
        return false;
    }

    // A session lasts 15 minutes and is renewed only by resuming it, as an agent does well before
    // it ends.
    void renew_session() {
        if (Clock::now() - m_renewed < std::chrono::minutes(5))
            return;
        Json resumed = call("session.resume",
                            {{"resume_token", m_resume_token}, {"client", {{"product_id", kSibling}}}});
        if (resumed.contains("result")) {
            m_resume_token = resumed["result"].value("resume_token", m_resume_token);
            m_renewed = Clock::now();
        }
    }

    // Pulls events until one reports the job ended; events of every job arrive, the page's and
    // other clients' included. The job's own events are kept in m_seen (sequence:status).
    std::string wait_for_end(const std::string &job_id, const std::string &subscription) {
        m_seen.clear();
        auto deadline = Clock::now() + std::chrono::minutes(5);
        while (Clock::now() < deadline) {
            Json next = call("events.next", {{"subscription_id", subscription}, {"wait_ms", 5000}, {"limit", 200}});
            if (!next.contains("result")) {
                m_seen += " [events.next: " + error_story(next) + "]";
                return "";
            }
            for (const Json &event : next["result"].value("items", Json::array()))
                if (event.value("job_id", Json()) == job_id) {
                    std::string status = event["job"].value("status", "");
                    m_seen += (m_seen.empty() ? "" : " ") + dump_compact(event.value("sequence", Json())) + ":" + status;
                    if (status != "queued" && status != "running")
                        return status;
                }
        }
        return "";
    }

    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        if (!m_session.empty())
            params["session_id"] = m_session;
        auto start = Clock::now();
        if (!m_agent.send(request_text(++m_id, method, params) + "\n")) {
            ++m_log.unanswered;
            return Json();
        }
        auto line = m_agent.read_line(30'000);
        m_log.latency_ms[method].push_back(ms_since(start));
        if (!line) {
            ++m_log.unanswered;
            return Json();
        }
        Json reply = try_parse_json(*line).value_or(Json());
        if (reply.contains("error"))
            ++m_log.errors[method + " " + message_key_of(reply)];
        return reply;
    }

    Json window(const std::string &command, const Json &args) {
        auto start = Clock::now();
        HttpReply reply = m_host.invoke(command, dump_compact(args));
        m_log.latency_ms["window " + command].push_back(ms_since(start));
        m_window_story = "HTTP " + std::to_string(reply.status) + " " + reply.body.substr(0, 300);
        if (reply.status == 0)
            ++m_log.unanswered;
        else if (reply.status != 200)
            ++m_log.errors["window " + command + " " + reply.body];
        return reply.status == 200 ? try_parse_json(reply.body).value_or(Json()) : Json();
    }

    HostProcess &m_host;
    std::string m_socket, m_work;
    int m_index;
    Progress *m_progress;
    AgentClient m_agent;
    std::string m_session, m_resume_token;
    Clock::time_point m_renewed;
    int m_id = 0;
    ClientLog m_log;
    std::string m_story, m_window_story, m_seen;  // the current cycle's failure, as it is told
};

// The same conversion run by the engine alone: `workers` at a time, `runs` each, in folders named
// after `tag`. The seconds it took, or a negative value when a run failed.
double bare_engine_seconds(const std::string &engine, const std::string &work, int workers, int runs, const std::string &tag) {
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < runs && !failed; ++r) {
                std::string dir = work + "/bare/" + tag + "-" + std::to_string(w) + "-" + std::to_string(r);
                (void)create_directories(dir);
                ConversionRequest request;
                request.input = work + "/in/model.obj";
                request.to = "glb";
                request.format = "obj";
                request.params = Json::object();
                std::string text = engine_request_text("job-bare", request, request.input, staged_output_path(dir, request));
                if (write_file(dir + "/request.json", text).is_error()) {
                    failed = true;
                    return;
                }
                auto run = run_and_capture(engine, {"convert", "--request", dir + "/request.json", "--result",
                                                    dir + "/result.json"});
                if (run.is_error() || !run->status.success())
                    failed = true;
            }
        });
    for (auto &thread : threads)
        thread.join();
    double seconds = ms_since(start) / 1000.0;
    return failed ? -1 : seconds;
}

// The machine's load averages (1, 5, 15 minutes), as the figures depend on them.
std::string load_average() {
    std::string text = read_file("/proc/loadavg").value_or("? ? ?");
    size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, third);
}

double p99(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(values.size() * 0.99))];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: agent_soak ENGINE [CLIENTS] [CYCLES] [REFERENCE_RUNS_PER_WORKER]\n");
        return 2;
    }
    const std::string engine = argv[1];
    const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
    const int cycles = argc > 3 ? std::atoi(argv[3]) : 200;
    const int reference_runs = argc > 4 ? std::atoi(argv[4]) : 20;

    TempDir dir;
    ScopedEnv env;
    const std::string work = dir / "work";
    (void)create_directories(work + "/in");
    (void)create_directories(work + "/out");
    (void)write_file(work + "/in/model.obj", kTriangleObj);

    SignedInHost signed_in;
    if (auto failure = signed_in.start(dir.path(), env, engine)) {
        std::fprintf(stderr, "agent soak: %s\n", failure->c_str());
        return 1;
    }
    HostProcess &host = signed_in.host();
    const pid_t pid = host.pid();
    // Warm-up, so only growth under load is measured: one cycle alone first (the job workers'
    // database connections, the engine's first run), then every client at once for a few cycles.
    // The host's heap keeps one arena per thread that allocated while the others held theirs, so
    // how many there are follows the peak number of busy threads, not the number of cycles; the
    // concurrent round makes them before the "before" figures are taken.
    // Clients numbered from `first` (their files are named after them), out of the measured ones'
    // way.
    auto warm_up = [&](int first, int count, int rounds) -> bool {
        std::vector<std::unique_ptr<Client>> warming;
        for (int i = 0; i < count; ++i)
            warming.push_back(std::make_unique<Client>(host, dir / "redovovaziviz/agent-v1.sock", work, first + i));
        std::vector<std::thread> running;
        for (auto &client : warming)
            running.emplace_back([&client, rounds] { client->run(rounds); });
        for (auto &thread : running)
            thread.join();
        bool ok = true;
        for (auto &client : warming)
            if (client->log().cycles_done != rounds || client->log().unanswered > 0) {
                ok = false;
                for (const std::string &story : client->log().failures)
                    std::fprintf(stderr, "agent soak: warm-up failed: %s\n", story.c_str());
            }
        return ok;
    };
    // The host ends a connection's thread once its peer has gone: waits (up to a deadline) for the
    // descriptors to come back to `idle`.
    auto settled = [&](int idle) {
        HostFigures now = host_figures(pid);
        for (auto deadline = Clock::now() + std::chrono::seconds(10); now.descriptors > idle && Clock::now() < deadline;
             now = host_figures(pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return now;
    };
    constexpr int kWarmUpRounds = 2;
    if (!warm_up(1000, 1, 1))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its connection thread ends
    const int idle_descriptors = host_figures(pid).descriptors;
    if (!warm_up(2000, clients, kWarmUpRounds))
        return 1;
    HostFigures before = settled(idle_descriptors);

    const std::string load_at_start = load_average();
    Progress progress(pid, clients * cycles);
    std::vector<std::unique_ptr<Client>> list;
    for (int i = 0; i < clients; ++i)
        list.push_back(std::make_unique<Client>(host, dir / "redovovaziviz/agent-v1.sock", work, i, &progress));
    // The cycles run in segments with a segment of the bare engine after each, so the reference
    // sees the same load as the cycles around it.
    constexpr int kSegments = 4;
    double seconds = 0, bare_seconds = 0;
    int bare_runs = 0;
    bool bare_failed = false;
    std::vector<double> segment_ratios;
    std::vector<ClientLog> logs;
    for (int segment = 0; segment < kSegments; ++segment) {
        const int first = cycles * segment / kSegments, count = cycles * (segment + 1) / kSegments - first;
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (auto &client : list)
            threads.emplace_back([&client, count, first] { client->run(count, first); });
        for (auto &thread : threads)
            thread.join();
        const double segment_seconds = ms_since(start) / 1000.0;
        seconds += segment_seconds;
        const int runs = std::max(1, reference_runs / kSegments);
        const double reference = bare_engine_seconds(engine, work, clients, runs, std::to_string(segment));
        if (reference <= 0) {
            bare_failed = true;
        } else {
            bare_seconds += reference;
            bare_runs += clients * runs;
            segment_ratios.push_back((clients * count / segment_seconds) / (clients * runs / reference));
        }
    }
    // The clients' figures, then every connection closed.
    for (auto &client : list)
        logs.push_back(std::move(client->log()));
    list.clear();

    HostFigures after = settled(before.descriptors);

    std::map<std::string, std::vector<double>> latency;
    int done = 0, unanswered = 0, missing = 0;
    std::map<std::string, int> errors;
    std::vector<std::string> failures;
    for (ClientLog &log : logs) {
        failures.insert(failures.end(), log.failures.begin(), log.failures.end());
        done += log.cycles_done;
        unanswered += log.unanswered;
        for (auto &[key, count] : log.errors)
            errors[key] += count;
        for (auto &[method, values] : log.latency_ms)
            latency[method].insert(latency[method].end(), values.begin(), values.end());
        for (const std::string &name : log.exports) {
            auto bytes = read_file(work + "/out/" + name);
            if (bytes.is_error() || bytes->empty())
                ++missing;
        }
    }
    const int total = clients * cycles;
    double bare = bare_failed || bare_seconds <= 0 ? 0 : bare_runs / bare_seconds;
    std::sort(segment_ratios.begin(), segment_ratios.end());
    double rate = done / seconds;

    std::printf("agent soak: %d clients x %d cycles (plan -> window approval -> submit -> events -> export)\n"
                "against the test host with the stand-in engine and a signed-in account; reference: the same\n"
                "obj -> glb conversion by the engine alone, %d at a time, %d runs each, in %d segments\n"
                "interleaved with the cycles' segments\n\n",
                clients, cycles, clients, std::max(1, reference_runs / kSegments) * kSegments, kSegments);
    std::printf("load average           %s at the start, %s at the end\n", load_at_start.c_str(),
                load_average().c_str());
    std::printf("cycles complete        %d of %d in %.1f s; unanswered requests %d; exports missing %d\n", done, total,
                seconds, unanswered, missing + (total - done));
    std::printf("cycles/s               %.1f\n", rate);
    std::printf("bare engine runs/s     %.1f\n", bare);
    std::printf("ratio cycles/bare      %.2f  (each cycle is one such conversion plus the agent road around it)\n",
                bare > 0 ? rate / bare : 0.0);
    if (!segment_ratios.empty())
        std::printf("  per segment          median %.2f, spread %.2f-%.2f\n\n", segment_ratios[segment_ratios.size() / 2],
                    segment_ratios.front(), segment_ratios.back());
    std::printf("%-34s %8s %10s\n", "method", "calls", "p99 ms");
    for (auto &[method, values] : latency)
        std::printf("%-34s %8zu %10.2f\n", method.c_str(), values.size(), p99(values));
    for (auto &[key, count] : errors)
        std::printf("error: %s x %d\n", key.c_str(), count);
    constexpr size_t kFailuresShown = 30;
    for (size_t i = 0; i < failures.size() && i < kFailuresShown; ++i)
        std::printf("failed: %s\n", failures[i].c_str());
    if (failures.size() > kFailuresShown)
        std::printf("failed: ... and %zu more\n", failures.size() - kFailuresShown);
    if (!failures.empty() || unanswered > 0) {
        // What the host said about it: the last lines of its diagnostics.
        std::string said = read_file(dir / "host.stderr").value_or("");
        size_t from = said.size() > 4000 ? said.find('\n', said.size() - 4000) : 0;
        std::printf("\nhost diagnostics (last lines):\n%s\n", said.substr(from == std::string::npos ? 0 : from).c_str());
    }

    double rss_growth = after.rss_mib - before.rss_mib;
    int descriptor_growth = after.descriptors - before.descriptors;
    std::printf("\nhost RSS               before %.1f MiB, after %.1f MiB, growth %.1f MiB (bound %.0f MiB)\n",
                before.rss_mib, after.rss_mib, rss_growth, kRssGrowthBoundMiB);
    std::printf("host open descriptors  before %d, after %d, growth %d (bound %d)\n", before.descriptors,
                after.descriptors, descriptor_growth, kDescriptorGrowthBound);
    std::printf("as the cycles ended    ");
    for (auto &[percent, figures] : progress.marks())
        std::printf("%d%%: %.1f MiB, %d descriptors; ", percent, figures.rss_mib, figures.descriptors);
    std::printf("100%%: %.1f MiB, %d descriptors\n", after.rss_mib, after.descriptors);
    bool passed = done == total && unanswered == 0 && missing == 0 && errors.empty() && bare > 0 &&
                  rss_growth <= kRssGrowthBoundMiB && descriptor_growth <= kDescriptorGrowthBound;
    for (auto &[fd, target] : after.targets)
        if (!before.targets.count(fd) || before.targets.at(fd) != target)
            std::printf("descriptor %d new: %s\n", fd, target.c_str());
    for (auto &[fd, target] : before.targets)
        if (!after.targets.count(fd) || after.targets.at(fd) != target)
            std::printf("descriptor %d gone: %s\n", fd, target.c_str());
    std::printf("result                 %s\n", passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
}
