// converter.input.probe: the engine's own description of an input inside a scope, its failures,
// and the probe file that never outlives the probe.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "agent_api/methods/input_probe.h"
#include "agent_api/server/connection.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "core/process.h"
#include "core/time.h"

namespace vaxo {
namespace {

// A fixed clock second used as now for sessions, scopes and probes, so that scope expiry below is
// measured against it.
constexpr int64_t kProbeNow = 1'700'000'000;

// The same one-triangle OBJ text, small enough for any engine run to finish at once.
const char *kTriangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// The fixture swaps engines per case. Each call to use_engine builds a fresh runtime, so a table
// of cases never shares engine, session or scope.
class InputProbe : public AgentFixture {
protected:
    // outside.obj sits one level above the inputs folder, which is what the "../outside.obj"
    // escape case reaches. sub is an empty folder inside the scope.
    void SetUp() override {
        AgentFixture::SetUp();
        ASSERT_TRUE(create_directories(m_dir / "inputs/sub").ok());
        ASSERT_TRUE(write_file(m_dir / "inputs/model.obj", kTriangleObj).ok());
        ASSERT_TRUE(write_file(m_dir / "inputs/other.obj", kTriangleObj).ok());
        ASSERT_TRUE(write_file(m_dir / "outside.obj", kTriangleObj).ok());
    }

    // A runtime whose engine is `engine`, with a session and a scope on the inputs folder.
    void use_engine(const std::string &engine) {
        // Replaces any earlier runtime, then opens a session and a scope on the inputs folder at
        // kProbeNow, so probe's default time finds both live.
        m_runtime = make_runtime(test_manifest(), nullptr, engine);
        ASSERT_NE(m_runtime, nullptr);
        m_session = open_session(kProbeNow)["session_id"].get<std::string>();
        m_scope = m_runtime->open_scope(m_dir / "inputs", kProbeNow).value().scope_id;
    }

    // An engine that logs its arguments (the input as the file it leads to) and the mode of its
    // output's folder, then runs `body`.
    std::string stub_engine(const std::string &body) {
        // A numbered name per engine, so a new script never overwrites one that an earlier runtime
        // points at.
        std::string path = m_dir / ("engine-" + std::to_string(++m_engines));
        // Each run appends two lines to engine.log. The first holds arguments one, two, four and
        // five around argument three, whose folder is resolved with pwd -P and rejoined with its
        // file name. The second holds the octal mode of argument five's folder from stat. Later
        // tests count and match these pairs.
        std::string text = "#!/bin/sh\necho \"$1 $2 $(cd \"${3%/*}\" && pwd -P)/${3##*/} $4 $5\" >> " + (m_dir / "engine.log") +
                           "\nstat -c %a \"$(dirname \"$5\")\" >> " + (m_dir / "engine.log") + "\n" + body + "\n";
        EXPECT_TRUE(write_file(path, text).ok());
        // Mode 0755 lets the runtime start the script directly, with the #!/bin/sh line choosing
        // the shell.
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }

    // Sends the protocol version, session and a format_hint of "ignored". now defaults to
    // kProbeNow, the time at which use_engine opened the session and scope.
    Json probe(const Json &path, const Json &scope, int64_t now = kProbeNow) {
        return call("converter.input.probe",
                    {{"protocol_version", "1.0"}, {"session_id", m_session}, {"scope_id", scope}, {"path", path},
                     {"format_hint", "ignored"}},
                    now);
    }
    // The usual case: a path inside the fixture's folder scope.
    Json probe(const Json &path) { return probe(path, m_scope); }

    // Entries of the temporary directory left by probes.
    std::vector<std::string> probe_leftovers() {
        // rfind at position 0 is a prefix test for vaxo-agent-probe-. A directory that cannot be
        // opened yields an empty list.
        std::vector<std::string> names;
        if (DIR *dir = opendir(m_dir.path().c_str())) {
            while (dirent *entry = readdir(dir))
                if (std::string(entry->d_name).rfind("vaxo-agent-probe-", 0) == 0)
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    std::string m_session, m_scope;
    int m_engines = 0;
};

TEST_F(InputProbe, TheStandInEngineDescribesTheInput) {
    if (!is_regular_file(STAND_IN_ENGINE_PATH))
        GTEST_SKIP() << "the stand-in engine is not built";
    use_engine(STAND_IN_ENGINE_PATH);
    // The path in the answer is the one the agent sent.
    Json reply = probe("model.obj");
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["path"], "model.obj");  // as sent, not resolved
    const Json &document = reply["result"]["probe"];
    EXPECT_EQ(document["engine"], "vaxo-cli");
    EXPECT_EQ(document["format"], "obj");
    EXPECT_EQ(document["kind"], "model");
    EXPECT_EQ(document["faces"], 1);
    // A successful probe leaves no probe file behind.
    EXPECT_TRUE(probe_leftovers().empty());

    // The engine's own refusal reaches the agent as details, without its output streams.
    ASSERT_TRUE(write_file(m_dir / "inputs/notes.xyz", "?").ok());
    // A file of a kind the engine does not take. Its refusal maps to probe_failed with
    // capability_unavailable, and the engine's own document is placed under details.probe.
    Json failed = probe("notes.xyz");
    EXPECT_EQ(message_key_of(failed), "agent.input.probe_failed");
    EXPECT_EQ(failed["error"]["data"]["error_code"], "capability_unavailable");
    EXPECT_EQ(failed["error"]["data"]["details"]["probe"]["success"], false);
    EXPECT_TRUE(probe_leftovers().empty());
}

// A folder granted as itself (a FileGDB, as the page grants each input the user picks) is probed
// by its own name, which is how the engine knows its format; the probe's folder goes with it.
TEST_F(InputProbe, AFolderGrantedAsItselfIsProbedByItsOwnName) {
    if (!is_regular_file(STAND_IN_ENGINE_PATH))
        GTEST_SKIP() << "the stand-in engine is not built";
    // A one-point GeoJSON collection that ogr2ogr turns into a FileGDB folder. This needs ogr2ogr
    // on the PATH and allows it 60 s.
    ASSERT_TRUE(write_file(m_dir / "roads.geojson",
                           R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"n":1},)"
                           R"("geometry":{"type":"Point","coordinates":[1,2]}}]})")
                    .ok());
    auto made = run_and_capture("ogr2ogr", {"-f", "OpenFileGDB", m_dir / "roads.gdb", m_dir / "roads.geojson"}, 60'000);
    ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_text : made.error());
    use_engine(STAND_IN_ENGINE_PATH);
    // The scope is granted on the .gdb folder itself, and "." names that granted folder.
    std::string scope = m_runtime->open_scope(m_dir / "roads.gdb", kProbeNow).value().scope_id;
    Json reply = probe(".", scope);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["probe"]["format"], "filegdb") << reply.dump();
    // However the folder reaches the engine, the answer shows no /proc/self/fd path.
    EXPECT_EQ(reply.dump().find("/proc/self/fd"), std::string::npos) << reply.dump();
    EXPECT_TRUE(probe_leftovers().empty());
}

TEST_F(InputProbe, TheEnginesExitAndFileDecideTheAnswer) {
    // details is compared with reply["error"]["data"].value("details", Json()), so a null here
    // means the error carries no details.
    struct Case {
        const char *label;
        std::string body;  // shell text after the logging lines; $5 is the probe file
        const char *key;   // "" for a success
        bool retryable;
        Json details;  // null for none
    };
    // Status 0 needs a JSON document in valid UTF-8, and anything else there is a retryable
    // invalid_probe. A nonzero status or a signal gives a non-retryable probe_failed, with the
    // parsed document under details.probe. In the size cases, the 26-byte document plus 1048550
    // spaces is 1048576 bytes and passes, while one more space is refused. A 40 MiB failure
    // document is refused for size rather than reported.
    const Case cases[] = {
        {"a document and status 0", R"(printf '{"kind":"model","n":[1,2]}' > "$5"; exit 0)", "", false, nullptr},
        {"status 0 without a document", "exit 0", "agent.engine.invalid_probe", true, nullptr},
        {"status 0 with text that is no JSON", R"(printf 'not json' > "$5"; exit 0)", "agent.engine.invalid_probe", true,
         nullptr},
        {"status 0 with bytes that are not UTF-8", R"(printf '"\377"' > "$5"; exit 0)", "agent.engine.invalid_probe",
         true, nullptr},
        {"status 2 with an error document", R"(printf '{"error":"bad input"}' > "$5"; exit 2)",
         "agent.input.probe_failed", false, Json{{"probe", {{"error", "bad input"}}}}},
        {"status 2 without a document", "exit 2", "agent.input.probe_failed", false, nullptr},
        // The document is answered in one line, held to the size of a request line.
        {"a document of the line limit", R"(printf '{"kind":"model","n":[1,2]}' > "$5"; head -c 1048550 /dev/zero | tr '\0' ' ' >> "$5"; exit 0)",
         "", false, nullptr},
        {"a document over the line limit", R"(printf '{"kind":"model","n":[1,2]}' > "$5"; head -c 1048551 /dev/zero | tr '\0' ' ' >> "$5"; exit 0)",
         "agent.engine.probe_too_large", false, nullptr},
        {"a failure document over the line limit", R"(head -c 41943040 /dev/zero | tr '\0' ' ' > "$5"; printf '{}' >> "$5"; exit 2)",
         "agent.engine.probe_too_large", false, nullptr},
        {"ended by a signal", R"(printf '{}' > "$5"; kill -9 $$)", "agent.input.probe_failed", false,
         Json{{"probe", Json::object()}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        use_engine(stub_engine(c.body));
        Json reply = probe("model.obj");
        EXPECT_EQ(message_key_of(reply), c.key) << reply.dump();
        // An empty key means success. The padding spaces of the limit case do not appear, since
        // the document is compared after parsing.
        if (*c.key == '\0') {
            EXPECT_EQ(reply["result"], Json::parse(R"({"path":"model.obj","probe":{"kind":"model","n":[1,2]}})"));
        } else {
            EXPECT_EQ(reply["error"]["data"]["retryable"], c.retryable);
            EXPECT_EQ(reply["error"]["data"].value("details", Json()), c.details);
        }
        // Every case, success or failure, removes its probe file.
        EXPECT_TRUE(probe_leftovers().empty());
    }

    // A path with no file behind it cannot be started; this is reported as retryable.
    use_engine(m_dir / "no-such-engine");
    Json unstartable = probe("model.obj");
    EXPECT_EQ(message_key_of(unstartable), "agent.engine.probe_start_failed");
    EXPECT_EQ(unstartable["error"]["data"]["retryable"], true);
    EXPECT_TRUE(probe_leftovers().empty());
}

TEST_F(InputProbe, TheProbeFileIsNumberedAndLivesInAPrivateFolder) {
    // printf is the script's last command, so it exits with status 0 after writing {}.
    use_engine(stub_engine(R"(printf '{}' > "$5")"));
    ASSERT_TRUE(probe("model.obj").contains("result"));
    // An absolute path that goes through sub/.. stays inside the scope and is admitted.
    ASSERT_TRUE(probe(m_dir / "inputs/sub/../other.obj").contains("result"));
    std::string log = read_file(m_dir / "engine.log").value();
    std::smatch found;
    // The groups capture the input, the probe folder, the probe number and the folder's mode. The
    // process id in the name ties the file to this process.
    std::regex line("probe --input (\\S+) --output (\\S+)/vaxo-agent-probe-" + std::to_string(getpid()) +
                    "-(\\d+)\\.json\n(\\d+)\n");
    std::vector<uint64_t> numbers;
    std::vector<std::string> inputs;
    for (auto it = log.cbegin(); std::regex_search(it, log.cend(), found, line); it = found.suffix().first) {
        inputs.push_back(found[1]);
        EXPECT_EQ(parent_dir(found[2].str()), m_dir.path());  // a folder directly in the temporary directory
        // Mode 700 means only the owner can enter the probe's folder.
        EXPECT_EQ(found[4], "700");
        numbers.push_back(std::stoull(found[3]));
    }
    ASSERT_EQ(numbers.size(), 2u) << log;
    // Two probes in a row take consecutive numbers.
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    // The script resolves the input itself, so these canonical paths show that each probe reached
    // the intended file, including other.obj reached through sub/...
    EXPECT_EQ(inputs, (std::vector<std::string>{*canonical_path(m_dir / "inputs/model.obj"),
                                                *canonical_path(m_dir / "inputs/other.obj")}));
    EXPECT_TRUE(probe_leftovers().empty());
    std::regex name("vaxo-agent-probe-" + std::to_string(getpid()) + "-\\d+\\.json");
    // The name generator follows the same pattern as the files the engine was given.
    EXPECT_TRUE(std::regex_match(next_probe_file_name(), name));
}

TEST_F(InputProbe, PathsAreConfinedToTheScopeBeforeTheEngineRuns) {
    use_engine(stub_engine(R"(printf '{}' > "$5")"));
    // The second scope is opened 1801 s before kProbeNow, which the expired case below expects to
    // be past its lifetime.
    std::string file_scope = m_runtime->open_scope(m_dir / "inputs/model.obj", kProbeNow).value().scope_id;
    std::string old_scope = m_runtime->open_scope(m_dir / "inputs", kProbeNow - 1801).value().scope_id;
    struct Case {
        const char *label;
        Json path, scope;
        const char *key;
    };
    // Each refusal is checked before any engine runs. The last two cases are the only admitted
    // probes: the granted file of a file scope, and a folder inside a folder scope.
    const Case cases[] = {
        {"scope id not a string", "model.obj", 7, "agent.scope.unknown"},
        {"unknown scope", "model.obj", "scope-0000", "agent.scope.unknown"},
        {"expired scope", "model.obj", old_scope, "agent.scope.unknown"},
        {"path not a string", 3, m_scope, "agent.input.path_missing"},
        {"missing file", "gone.obj", m_scope, "agent.input.not_found"},
        {"escape", "../outside.obj", m_scope, "agent.scope.path_escape"},
        {"another file of a file scope", "other.obj", file_scope, "agent.scope.path_not_granted"},
        {"the file of a file scope", "model.obj", file_scope, ""},
        {"a folder of a folder scope", "sub", m_scope, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Json reply = probe(c.path, c.scope);
        EXPECT_EQ(message_key_of(reply), c.key) << reply.dump();
        // Every refusal, whatever its key, carries the error code scope_denied.
        if (*c.key) {
            EXPECT_EQ(reply["error"]["data"]["error_code"], "scope_denied");
        }
    }
    // Only the two admitted probes reached the engine.
    std::string log = read_file(m_dir / "engine.log").value_or("");
    // Each engine run writes two log lines, so four newlines mean exactly two runs: the two
    // admitted cases.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
    // The expired grant was removed by the probe, not merely refused.
    EXPECT_EQ(m_runtime->scopes().with_locked([&](ScopeMap &map) { return map.count(old_scope); }).value(), 0u);

    // With the scope state poisoned, a probe is refused as a retryable state_unavailable instead
    // of being checked against a scope.
    m_runtime->scopes().poison();
    Json poisoned = probe("model.obj");
    EXPECT_EQ(message_key_of(poisoned), "agent.scope.state_unavailable");
    EXPECT_EQ(poisoned["error"]["data"]["retryable"], true);
}

TEST_F(InputProbe, AProbeEndsItsEngineAtItsLimitOrWhenItsConnectionCloses) {
    // An engine blocked on its input (a pipe no one writes, say) until it is killed. Its pid file
    // is renamed into place, so one that is seen holds the whole pid.
    std::string pid_file = m_dir / "engine.pid";
    // The shell writes its pid and then execs sleep, which keeps that pid, so the recorded pid is
    // the process that must be killed.
    use_engine(stub_engine("echo $$ > " + pid_file + ".part && mv " + pid_file + ".part " + pid_file + "; exec sleep 60"));
    // True only once the pid file exists and kill with signal 0 fails, that is, once that process
    // has gone.
    auto engine_gone = [&] {
        auto pid = read_file(m_dir / "engine.pid");
        return pid.ok() && ::kill(std::stoi(*pid), 0) != 0;
    };
    // A bare request parsed by read_request, used directly with probe_context and vaxo::probe
    // rather than sent over a connection.
    auto request = [&] {
        return read_request(dump_compact(Json{{"jsonrpc", "2.0"},
                                               {"id", 1},
                                               {"method", "converter.input.probe"},
                                               {"params", {{"scope_id", m_scope}, {"path", "model.obj"}}}}))
            .value();
    };
    {
        // The probe limit is lowered to 2000 ms, far below the engine's 60 s sleep.
        ReadOnlyContext context = probe_context(*m_runtime, request(), kProbeNow).value();
        // Long enough for the engine to have written its pid on a busy machine.
        context.probe_limit_ms = 2000;
        auto start = std::chrono::steady_clock::now();
        // -1 is no socket, so only the limit can end the engine.
        auto answer = vaxo::probe(request(), context, -1);
        // Ten seconds is far below the engine's 60 s sleep, so finishing in time shows the limit
        // ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error().message_key, "agent.engine.probe_timeout");
        EXPECT_TRUE(answer.error().retryable);
        EXPECT_TRUE(engine_gone());
        EXPECT_TRUE(probe_leftovers().empty());
    }
    {
        // The agent hangs up while its probe runs: the engine ends then, long before the limit.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(remove_path(m_dir / "engine.pid").ok());
        ReadOnlyContext context = probe_context(*m_runtime, request(), kProbeNow).value();
        // Waits up to 10 s for the engine to record its pid, then hangs up as the agent would.
        std::thread agent([&] {
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!is_regular_file(m_dir / "engine.pid") && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fds[0]);
        });
        auto start = std::chrono::steady_clock::now();
        // fds[1] is the socket whose closing peer the probe notices.
        auto answer = vaxo::probe(request(), context, fds[1]);
        EXPECT_TRUE(answer.is_error());
        agent.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(engine_gone());
        EXPECT_TRUE(probe_leftovers().empty());
        ::close(fds[1]);
    }
    {
        // The same through the connection's own serving: the request comes by the socket, which
        // the connection hands on to the probe.
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_TRUE(remove_path(m_dir / "engine.pid").ok());
        // Opened at the current time, since this request is served without a fixed time being
        // passed in.
        std::string session = open_session(now())["session_id"].get<std::string>();
        std::string scope = m_runtime->open_scope(m_dir / "inputs", now()).value().scope_id;
        std::string line = dump_compact(Json{{"jsonrpc", "2.0"},
                                             {"id", 1},
                                             {"method", "converter.input.probe"},
                                             {"params",
                                              {{"protocol_version", "1.0"},
                                               {"session_id", session},
                                               {"scope_id", scope},
                                               {"path", "model.obj"}}}}) +
                           "\n";
        auto start = std::chrono::steady_clock::now();
        // Returns once the connection has ended.
        std::thread served([&] { agent_api::server::handle_stream(fds[1], m_runtime); });
        ASSERT_EQ(::write(fds[0], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!is_regular_file(m_dir / "engine.pid") && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(fds[0]);
        // Joining shows that serving ended after the hangup, without waiting for the engine's
        // sleep.
        served.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(engine_gone());
        EXPECT_TRUE(probe_leftovers().empty());
        ::close(fds[1]);
    }
}

}  // namespace
}  // namespace vaxo
