// The agent's export road: account status, prepare, execute and look-up of its own jobs' results
// into its scopes, over the desktop export backend, the job store and the account service.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "agent_api/methods/export_methods.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/scope_paths.h"
#include "agent_fixture.h"
#include "auth/auth_service.h"
#include "core/files.h"
#include "core/time.h"
#include "delivery/export_log.h"
#include "delivery/export_refusal.h"
#include "jobs/job_service.h"
#include "shell/desktop_export_backend.h"
#include "test_support/path_flipper.h"

namespace vaxo {
namespace {

// Tests drive the agent's export methods end to end through call(), against a runtime that has the
// desktop export backend, a job store with the export log table and a signed-in account. The
// fixture seeds ready jobs by writing staged files and inserting a jobs row directly, then ties
// each job to the session with remember_job. Each test calls auth.status, prepare, execute or get,
// then checks the reply, the files on disk and the audit or export_events rows. Some tests swap
// the backend or the auth service, or change the file system under a scope. kExportNow is the one
// instant given to open_session, open_scope and every call.
constexpr int64_t kExportNow = 1'700'000'000;

// The names in a folder, hidden ones included.
std::set<std::string> folder_names(const std::string &dir) {
    // If opendir fails, for example on a folder that is missing, the result is empty, so a missing
    // folder compares equal to an empty one.
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // readdir gives no set order; collecting into a std::set makes comparisons independent of
        // it.
        while (dirent *e = readdir(d))
            if (std::string name = e->d_name; name != "." && name != "..")
                names.insert(name);
        closedir(d);
    }
    return names;
}

// The fixture adds an auth service and a session and scope over out/ to AgentFixture's runtime,
// job store and temp folder m_dir, and wraps the three calls that the tests make.
class ExportMethods : public AgentFixture {
protected:
    // The order matters: the export log table exists before any export, the runtime exists before
    // a backend is attached, and the session is opened before the scope. sign_in comes last, so
    // every test starts as sub-1.
    void SetUp() override {
        AgentFixture::SetUp();
        // The export log is created on the job store's database, where execute later writes
        // export_events rows and get reads them.
        ASSERT_TRUE(ExportLog(m_jobs->store()).create_table().ok());
        m_auth = AuthService::create();
        m_runtime = make_runtime(test_manifest());
        ASSERT_NE(m_runtime, nullptr);
        // The backend is built from this m_auth. To sign out, a test must build and attach a new
        // backend, as the refusal test does; replacing m_auth alone is not enough.
        ASSERT_TRUE(m_runtime->attach_export_backend(make_desktop_export_backend(m_jobs, m_auth)).ok());
        m_session = open_session(kExportNow)["session_id"].get<std::string>();
        // out/kept/old.txt is an existing folder with content. The folder tests aim exports at it
        // and then check that old.txt is still "old".
        ASSERT_TRUE(create_directories(m_dir / "out/kept").ok());
        ASSERT_TRUE(write_file(m_dir / "out/kept/old.txt", "old").ok());
        // This scope over out/ is the destination_scope_id that execute() sends by default.
        m_scope = m_runtime->open_scope(m_dir / "out", kExportNow).value().scope_id;
        sign_in("sub-1");
    }

    // The adopted session expires 3600 seconds after the real clock's now(). The subject is what
    // auth.status reports, and the first test shows that a look-up under another subject sees no
    // export.
    void sign_in(const std::string &subject) {
        m_auth->adopt_session({subject, std::string("ann"), std::string("Ann"), std::nullopt, now() + 3600});
    }

    // A ready job of this session whose staged output is `files` (relative name → bytes) in its
    // attempt folder; `main` names the staged output itself.
    std::string ready_job(const std::string &to, const std::string &main,
                          const std::vector<std::pair<std::string, std::string>> &files, bool owned = true) {
        // The job's staged output lives under data/jobs/<id>/attempt-1. The data/ folder is the
        // application data that the protected-destination test opens as a scope.
        std::string job_id = new_job_id();
        std::string dir = m_dir / ("data/jobs/" + job_id + "/attempt-1");
        EXPECT_TRUE(create_directories(dir).ok());
        for (const auto &[name, bytes] : files) {
            // Parent folders are made per file, so nested names such as output/0/0.b3dm can be
            // staged.
            EXPECT_TRUE(create_directories(parent_dir(dir + "/" + name)).ok());
            EXPECT_TRUE(write_file(dir + "/" + name, bytes).ok());
        }
        // The row is inserted as 'ready' with no conversion run. output points at the staged main
        // file or folder, and input ends in city.obj, which prepare reports as input_name.
        auto inserted = m_jobs->store()->write_synced([&](Database &db) -> Status {
            auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
                                       "VALUES (?1,?2,?3,?4,'{}','ready',?5)"));
            TRY(stmt.bind(1, job_id));
            TRY(stmt.bind(2, m_dir / "inputs/city.obj"));
            TRY(stmt.bind(3, dir + "/" + main));
            TRY(stmt.bind(4, to));
            TRY(stmt.bind(5, now()));
            return stmt.run();
        });
        EXPECT_TRUE(inserted.ok()) << inserted.error();
        // With owned false the job is never remembered for this session. Execute then treats it
        // like an unknown job and answers agent.job.not_found.
        if (owned) {
            EXPECT_TRUE(remember_job(*m_runtime, m_session, job_id).ok());
        }
        return job_id;
    }
    // The single staged file holds the bytes "GLB", and successful exports are checked by reading
    // those bytes back.
    std::string glb_job(bool owned = true) { return ready_job("glb", "model.glb", {{"model.glb", "GLB"}}, owned); }

    Json request(const std::string &method, Json params) {
        // params is taken by value, so adding the protocol version and session id does not touch
        // the caller's Json.
        params["protocol_version"] = "1.0";
        params["session_id"] = m_session;
        return call(method, params, kExportNow);
    }
    Json execute(const std::string &job, const Json &destination, Json extra = Json::object()) {
        // By default execute consents and targets the fixture scope. extra is merged over these
        // defaults, which is how callers add overwrite.
        Json params{{"job_id", job}, {"destination_scope_id", m_scope}, {"destination", destination}, {"consent", true}};
        params.update(extra);
        return request("converter.export.execute", params);
    }

    // The audit rows of the export methods: method and summary.
    std::vector<std::pair<std::string, Json>> export_audit() {
        std::vector<std::pair<std::string, Json>> rows;
        // The filter keeps only converter.export.* methods, so auth.status rows are left out.
        // Ordering by event_id makes index 0 the earliest call.
        auto read = m_jobs->store()->write_synced([&](Database &db) -> Status {
            auto stmt = TRY(db.prepare("SELECT method,summary_json FROM audit_events WHERE method LIKE "
                                       "'converter.export.%' ORDER BY event_id"));
            while (TRY(stmt.step()))
                rows.emplace_back(TRY(stmt.column_text(0)), Json::parse(TRY(stmt.column_text(1))));
            return {};
        });
        EXPECT_TRUE(read.ok());
        return rows;
    }

    std::shared_ptr<AuthService> m_auth;
    std::string m_session, m_scope;
};

// One job goes through status, prepare, execute, a conflicting execute, an overwrite, a look-up
// under two accounts and the audit trail.
TEST_F(ExportMethods, PrepareExecuteAgainAndLookUpNameFilesOnly) {
    std::string job = glb_job();
    Json status = request("converter.auth.status", Json::object());
    EXPECT_EQ(status["result"]["subject_id"], "sub-1");
    EXPECT_EQ(status["result"]["authenticated"], true);

    Json prepared = request("converter.export.prepare",
                            {{"job_id", job}, {"destination_scope_id", m_scope}, {"destination", "model.glb"}});
    ASSERT_TRUE(prepared.contains("result")) << prepared.dump();
    // The whole result object is compared, so any field added to or dropped from prepare's answer
    // fails here. Because the session is signed in, requires_auth is false while consent is still
    // required.
    EXPECT_EQ(prepared["result"], Json::parse(R"({"artifact_name":"model.glb","consent_required":true,)"
                                              R"("destination_name":"model.glb","destination_scope_id":")" +
                                              m_scope + R"(","exportable":true,"input_name":"city.obj",)"
                                              R"("is_directory":false,"job_id":")" + job +
                                              R"(","previewable":true,"requires_auth":false,"status":"ready","to":"glb"})"));
    EXPECT_FALSE(is_regular_file(m_dir / "out/model.glb"));  // prepare writes nothing

    Json done = execute(job, "model.glb");
    ASSERT_TRUE(done.contains("result")) << done.dump();
    EXPECT_EQ(done["result"]["destination_name"], "model.glb");
    EXPECT_EQ(done["result"]["status"], "exported");
    EXPECT_EQ(done["result"]["success"], true);
    // This pins the success answer to exactly five fields, three of which are checked by value.
    EXPECT_EQ(done["result"].size(), 5u);
    EXPECT_EQ(read_file(m_dir / "out/model.glb").value(), "GLB");

    // The same name without overwrite hits the file written just before. That is a conflict and it
    // is not retryable.
    Json again = execute(job, "model.glb");
    EXPECT_EQ(message_key_of(again), "agent.export.output_conflict");
    EXPECT_EQ(again["error"]["data"]["error_code"], "output_conflict");
    EXPECT_EQ(again["error"]["data"]["retryable"], false);

    // An absolute path inside the scope is accepted as a destination, and overwrite true lets it
    // replace the earlier file.
    Json replaced = execute(job, m_dir / "out/model.glb", {{"overwrite", true}});
    ASSERT_TRUE(replaced.contains("result")) << replaced.dump();

    Json found = request("converter.export.get", {{"job_id", job}});
    EXPECT_EQ(found["result"]["status"], "exported");
    EXPECT_EQ(found["result"]["destination_name"], "model.glb");
    // The look-up answers by name only: no part of the test folder's absolute path appears in it.
    EXPECT_EQ(found["result"].dump().find(m_dir.path()), std::string::npos);

    // Under another account the look-up knows no export of the job.
    sign_in("sub-2");
    EXPECT_EQ(request("converter.export.get", {{"job_id", job}})["result"]["status"], "not_exported");

    // One audit row per prepare and per execute, by name only.
    auto rows = export_audit();
    // Six export calls were made here but only three rows exist: prepare, the first execute and
    // the overwriting execute. The refused execute and both look-ups leave no audit row.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::make_pair(std::string("converter.export.prepare"), Json{{"destination_name", "model.glb"}}));
    EXPECT_EQ(rows[1].second, (Json{{"destination_name", "model.glb"}, {"overwrite", false}}));
    EXPECT_EQ(rows[2].second, (Json{{"destination_name", "model.glb"}, {"overwrite", true}}));
}

// Each case fails a different check, and the list follows the order in which execute applies its
// checks.
TEST_F(ExportMethods, RefusalsInTheOrderTheyAreTested) {
    std::string mine = glb_job();
    // This job exists in the store but is not remembered for the session, so it stands for another
    // session's job.
    std::string theirs = glb_job(false);
    // A file outside the scope is the target of the escape case. It is checked after the loop to
    // confirm it was left as "x".
    ASSERT_TRUE(write_file(m_dir / "outside.glb", "x").ok());
    struct Case {
        const char *label;
        Json params;
        const char *key;
    };
    // The first case shows that consent is checked before the job is looked up. An unowned job and
    // a missing job share one key, so neither is told apart. The blank destination is whitespace
    // only, including a non-ASCII space. 4097 bytes is one over 4096. "." resolves to the scope
    // root, which is a scope mismatch rather than an escape.
    const Case cases[] = {
        {"no consent, even for a job that does not exist",
         {{"job_id", "job-none"}, {"destination_scope_id", m_scope}, {"destination", "a.glb"}, {"consent", false}},
         "agent.export.consent_required"},
        {"consent as a string", {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", "a.glb"}, {"consent", "true"}},
         "agent.export.consent_required"},
        {"another session's job", {{"job_id", theirs}, {"destination_scope_id", m_scope}, {"destination", "a.glb"}, {"consent", true}},
         "agent.job.not_found"},
        {"an unknown job", {{"job_id", "job-none"}, {"destination_scope_id", m_scope}, {"destination", "a.glb"}, {"consent", true}},
         "agent.job.not_found"},
        {"an empty scope id", {{"job_id", mine}, {"destination_scope_id", ""}, {"destination", "a.glb"}, {"consent", true}},
         "agent.export.destination_invalid"},
        {"a blank destination", {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", " \t\u3000"}, {"consent", true}},
         "agent.export.destination_invalid"},
        {"a destination of 4097 bytes",
         {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", std::string(4097, 'a')}, {"consent", true}},
         "agent.export.destination_invalid"},
        {"a missing parent", {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", "no/a.glb"}, {"consent", true}},
         "agent.output.parent_not_found"},
        {"outside the scope", {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", "../outside.glb"}, {"consent", true}},
         "agent.scope.path_escape"},
        {"the scope root itself", {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", "."}, {"consent", true}},
         "agent.export.scope_mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Json reply = request("converter.export.execute", c.params);
        EXPECT_EQ(message_key_of(reply), c.key) << reply.dump();
    }
    EXPECT_EQ(read_file(m_dir / "outside.glb").value(), "x");

    // Nobody signed in: prepare says so, execute and the look-up refuse.
    m_auth = AuthService::create();
    ASSERT_TRUE(m_runtime->attach_export_backend(make_desktop_export_backend(m_jobs, m_auth)).ok());
    // Prepare still answers with a result when nobody is signed in, even with a non-boolean
    // overwrite, and reports that auth is required.
    Json prepared = request("converter.export.prepare",
                            {{"job_id", mine}, {"destination_scope_id", m_scope}, {"destination", "a.glb"}, {"overwrite", "yes"}});
    EXPECT_EQ(prepared["result"]["requires_auth"], true);
    EXPECT_EQ(message_key_of(execute(mine, "a.glb")), "agent.auth.required");
    EXPECT_EQ(message_key_of(request("converter.export.get", {{"job_id", mine}})), "agent.auth.required");
    EXPECT_FALSE(is_regular_file(m_dir / "out/a.glb"));
}

TEST_F(ExportMethods, FoldersAreNeverReplacedAndTheyStayIntact) {
    std::string glb = glb_job();
    // The tiles job's output is the folder output/, which holds a tileset and one tile at nested
    // paths.
    std::string tiles = ready_job("3dtiles", "output", {{"output/tileset.json", R"({"asset":{"version":"1.0"}})"},
                                                        {"output/0/0.b3dm", "b3dm"}});
    struct Case {
        const char *label;
        std::string job;
        std::string destination;
        const char *key;
    };
    // Every case passes overwrite true. The scope root, reached by an absolute path or by kept/..,
    // is a mismatch. An existing folder is a conflict that overwrite does not lift, whether the
    // job outputs a folder or a file.
    const Case cases[] = {
        {"tiles onto the scope root", tiles, m_dir / "out", "agent.export.scope_mismatch"},
        {"tiles onto the scope root by a relative name", tiles, "kept/..", "agent.export.scope_mismatch"},
        {"tiles onto an existing folder", tiles, "kept", "agent.export.output_conflict"},
        {"a model onto an existing folder", glb, "kept", "agent.export.output_conflict"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(message_key_of(execute(c.job, c.destination, {{"overwrite", true}})), c.key);
        // After every refusal, the existing folder's content is checked to be unchanged.
        EXPECT_EQ(read_file(m_dir / "out/kept/old.txt").value(), "old");
    }
    // A new folder for the tiles is fine.
    Json fresh = execute(tiles, "city-tiles");
    ASSERT_TRUE(fresh.contains("result")) << fresh.dump();
    EXPECT_EQ(read_file(m_dir / "out/city-tiles/0/0.b3dm").value(), "b3dm");
}

TEST_F(ExportMethods, CompanionFilesMustLieInTheSameScope) {
    // The glTF's buffer model.bin and the shapefile's .shx and .dbf are companions that travel
    // with the main file.
    std::string gltf = ready_job("gltf", "model.gltf",
                                 {{"model.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":1}]})"},
                                  {"model.bin", "B"}});
    std::string shp = ready_job("shp", "artifact.shp", {{"artifact.shp", "s"}, {"artifact.shx", "x"}, {"artifact.dbf", "d"}});
    std::string glb = glb_job();
    // The files must exist before scopes can be opened on them. Each of these scopes grants that
    // single file alone.
    ASSERT_TRUE(write_file(m_dir / "out/granted.gltf", "old").ok());
    ASSERT_TRUE(write_file(m_dir / "out/granted.shp", "old").ok());
    ASSERT_TRUE(write_file(m_dir / "out/granted.glb", "old").ok());
    std::string file_scope = m_runtime->open_scope(m_dir / "out/granted.gltf", kExportNow).value().scope_id;
    std::string shp_scope = m_runtime->open_scope(m_dir / "out/granted.shp", kExportNow).value().scope_id;
    std::string glb_scope = m_runtime->open_scope(m_dir / "out/granted.glb", kExportNow).value().scope_id;

    // Every export here passes consent and overwrite true, so only the scope check can refuse it.
    auto execute_in = [&](const std::string &job, const std::string &scope, const std::string &name) {
        return request("converter.export.execute", {{"job_id", job},
                                                    {"destination_scope_id", scope},
                                                    {"destination", name},
                                                    {"consent", true},
                                                    {"overwrite", true}});
    };
    // Under the name granted.gltf, the buffer would be written as granted.bin beside it. The
    // single-file scope does not grant that path, so execute refuses; the shapefile's companions
    // fail the same way.
    EXPECT_EQ(message_key_of(execute_in(gltf, file_scope, "granted.gltf")), "agent.export.scope_mismatch");
    EXPECT_EQ(message_key_of(execute_in(shp, shp_scope, "granted.shp")), "agent.export.scope_mismatch");
    // The refusals wrote no companion and left the granted main file as "old", so the check comes
    // before any write.
    EXPECT_FALSE(is_regular_file(m_dir / "out/granted.bin"));
    EXPECT_FALSE(is_regular_file(m_dir / "out/granted.dbf"));
    EXPECT_EQ(read_file(m_dir / "out/granted.gltf").value(), "old");
    // Prepare tells the same before anything is attempted.
    Json prepared = request("converter.export.prepare",
                            {{"job_id", gltf}, {"destination_scope_id", file_scope}, {"destination", "granted.gltf"}});
    EXPECT_EQ(message_key_of(prepared), "agent.export.scope_mismatch");

    // A single file in a file scope, and companions in a folder scope, are exported.
    Json single = execute_in(glb, glb_scope, "granted.glb");
    ASSERT_TRUE(single.contains("result")) << single.dump();
    EXPECT_EQ(read_file(m_dir / "out/granted.glb").value(), "GLB");
    // The companions take the new base name: roads.shp brings roads.dbf with the staged "d" bytes.
    Json companions = execute_in(shp, m_scope, "roads.shp");
    ASSERT_TRUE(companions.contains("result")) << companions.dump();
    EXPECT_EQ(read_file(m_dir / "out/roads.dbf").value(), "d");

    // A companion folder that leads out of the scope through a link is outside it too.
    ASSERT_TRUE(create_directories(m_dir / "elsewhere").ok());
    // The image at tex/a.png would be written into out/tex. That path is a link to elsewhere/, so
    // writing it would leave the scope.
    std::string textured = ready_job("gltf", "model.gltf",
                                     {{"model.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":1}],)"
                                                     R"("images":[{"uri":"tex/a.png"}]})"},
                                      {"model.bin", "B"},
                                      {"tex/a.png", "P"}});
    ASSERT_EQ(symlink((m_dir / "elsewhere").c_str(), (m_dir / "out/tex").c_str()), 0);
    EXPECT_EQ(message_key_of(execute_in(textured, m_scope, "model.gltf")), "agent.export.scope_mismatch");
    // Nothing was written through the link.
    EXPECT_FALSE(is_regular_file(m_dir / "elsewhere/a.png"));
}

// Another local user who owns a folder inside the scope flips it with a link to a folder outside
// while the agent exports into it: nothing lands outside the scope, and every answer agrees with
// where the files are (a success's files are at the path it names, a failure leaves none).
TEST_F(ExportMethods, AFolderFlippedWithALinkDuringExportsRedirectsNothing) {
    std::string gltf = ready_job("gltf", "model.gltf",
                                 {{"model.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":1}]})"},
                                  {"model.bin", "B"}});
    // proj is a real folder inside the scope. flip is a link to elsewhere/, outside the scope. The
    // flipper works on these two paths until stop().
    const std::string proj = m_dir / "out/proj", flip = m_dir / "out/flip", elsewhere = m_dir / "elsewhere";
    ASSERT_TRUE(create_directories(proj).ok());
    ASSERT_TRUE(create_directories(elsewhere).ok());
    ASSERT_EQ(symlink(elsewhere.c_str(), flip.c_str()), 0);
    PathFlipper flipper(proj, flip, std::chrono::microseconds(100), std::chrono::microseconds(1500));
    // Each success adds two names, the .gltf and its .bin, so both sets can be compared directly
    // with the folder listing.
    std::set<std::string> answered;  // the files of every export answered as done
    int failed = 0;
    // Each of the 300 exports uses a new name m<i>, so no export conflicts with an earlier one and
    // every outcome comes from the race alone.
    for (int i = 0; i < 300; ++i) {
        std::string name = "m" + std::to_string(i);
        Json reply = execute(gltf, "proj/" + name + ".gltf");
        if (reply.contains("result")) {
            answered.insert(name + ".gltf");
            answered.insert(name + ".bin");
        } else {
            ++failed;
        }
    }
    // The flipper is stopped before inspection, so the folder contents no longer change during the
    // checks.
    flipper.stop();

    // Without at least one success, the checks below would prove nothing.
    EXPECT_GT(answered.size(), 0u);
    EXPECT_TRUE(folder_names(elsewhere).empty());
    // proj must hold exactly the answered files. A success left both of its files there, and a
    // failure left nothing partial. The failure count is printed if they differ.
    EXPECT_EQ(folder_names(proj), answered) << failed << " failed";
    // The log names where each file is.
    auto rows = m_jobs->store()->read([&](Database &db) -> Result<std::vector<std::string>> {
        std::vector<std::string> destinations;
        auto stmt = TRY(db.prepare("SELECT destination FROM export_events WHERE status='exported'"));
        while (TRY(stmt.step()))
            destinations.push_back(TRY(stmt.column_text(0)));
        return destinations;
    });
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size() * 2, answered.size());
    // Each logged destination must lie directly in proj and name a file that was answered as done.
    for (const std::string &destination : *rows)
        EXPECT_TRUE(answered.count(file_name(destination).value_or("")) && parent_dir(destination) == proj)
            << destination;
}

// A backend that answers one failure for everything.
class RefusingBackend : public ExportBackend {
public:
    explicit RefusingBackend(Error failure) : m_failure(std::move(failure)) {}
    Result<Json> auth_status() override { return Json{{"authenticated", true}, {"subject_id", "sub-1"}}; }
    Result<Json> prepare(const std::string &) override { return m_failure; }
    Result<Json> execute(const std::string &, const std::string &, const ExportFolder &, const std::string &,
                         bool) override {
        return m_failure;
    }
    Result<Json> get(const std::string &, const std::string &) override { return m_failure; }
    Result<std::vector<std::string>> targets(const std::string &, const std::string &destination) override {
        return std::vector<std::string>{destination};
    }

private:
    Error m_failure;
};

// Each failure is checked twice: through export_error directly, and through a full execute with
// the stub attached, where the reply's error data must match exactly and no /home/u path may leak.
TEST_F(ExportMethods, BackendFailuresMapByTheirCode) {
    std::string job = glb_job();
    struct Case {
        Error failure;
        const char *code, *key;
        bool retryable;
    };
    // Coded errors map by their code, and the two auth codes both become auth_required. Uncoded
    // errors become a retryable export_failed. A destination_failure maps by its errno, so EROFS,
    // EPERM and EACCES refuse for good while EIO stays retryable, whatever its text says.
    const Case cases[] = {
        {make_coded_error("AUTH_REQUIRED", "请先登录"), "auth_required", "agent.auth.required", false},
        {make_coded_error("AUTH_SESSION_EXPIRED", "登录状态已变化，请重新登录"), "auth_required", "agent.auth.required", false},
        {make_coded_error("OUTPUT_CONFLICT", "输出已存在: /x"), "output_conflict", "agent.export.output_conflict", false},
        {make_coded_error("OUTPUT_PERMISSION_DENIED", "导出位置不能是私有转换产物或应用数据目录"), "output_permission_denied",
         "agent.export.permission_denied", false},
        {make_coded_error("ARTIFACT_NOT_READY", "任务不存在"), "report_not_ready", "agent.artifact.not_ready", true},
        {make_coded_error("EXPORT_SCOPE_MISMATCH", "x"), "export_scope_mismatch", "agent.export.scope_mismatch", false},
        {make_error("copy export file /home/u/x: No space left on device"), "export_failed", "agent.export.failed", true},
        {make_error("no colon at all"), "export_failed", "agent.export.failed", true},
        // The system's refusal to write there, as the export's step codes it: no retry can pass it.
        {destination_failure("create export file /home/u/x", EROFS), "output_permission_denied",
         "agent.export.permission_denied", false},
        {destination_failure("place export file /home/u/x", EPERM), "output_permission_denied",
         "agent.export.permission_denied", false},
        {destination_failure("create export folder /home/u/x", EACCES), "output_permission_denied",
         "agent.export.permission_denied", false},
        {destination_failure("copy export file /home/u/" + os_message(EACCES), EIO), "export_failed",
         "agent.export.failed", true},
        // A text that only reads like one decides nothing.
        {make_error("create export file /home/u/x: " + os_message(EROFS)), "export_failed", "agent.export.failed",
         true},
        // Only the code field is read: a text that merely looks coded is an export failure.
        {make_error("OUTPUT_CONFLICT: a step's text"), "export_failed", "agent.export.failed", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(export_error(c.failure), AgentMethodError::make(c.code, c.key, c.retryable));
        // The stub is reattached for every case while the job stays the same, so only the failure
        // differs between iterations.
        ASSERT_TRUE(m_runtime->attach_export_backend(std::make_shared<RefusingBackend>(c.failure)).ok());
        Json reply = execute(job, "x.glb");
        EXPECT_EQ(reply["error"]["data"], Json({{"error_code", c.code}, {"message_key", c.key}, {"retryable", c.retryable}}));
        EXPECT_EQ(reply.dump().find("/home/u"), std::string::npos);
    }
}

// A destination in the application's own data is refused for good, not as a failure to retry.
TEST_F(ExportMethods, AProtectedDestinationIsNotRetryable) {
    std::string job = glb_job();
    // A scope can be opened over the application's data folder. The refusal comes only when the
    // export runs.
    std::string data_scope = m_runtime->open_scope(m_dir / "data", kExportNow).value().scope_id;
    Json reply = request("converter.export.execute",
                         {{"job_id", job}, {"destination_scope_id", data_scope}, {"destination", "model.glb"}, {"consent", true}});
    EXPECT_EQ(reply["error"]["data"],
              Json({{"error_code", "output_permission_denied"}, {"message_key", "agent.export.permission_denied"},
                    {"retryable", false}}));
    EXPECT_FALSE(is_regular_file(m_dir / "data/model.glb"));
}

namespace {

// The folder made immutable while it lives (the system then refuses every new entry in it, to
// root as well: EPERM); `made` is false where the file system or the user cannot.
class ImmutableFolder {
public:
    // m_fd is negative if the folder cannot be opened, and then nothing else is tried.
    explicit ImmutableFolder(const std::string &path) : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        int flags = 0;
        // The current flags are saved in m_flags before the immutable bit is added, so they can be
        // restored exactly. Setting the bit needs CAP_LINUX_IMMUTABLE and a file system that
        // supports it; otherwise made stays false.
        if (m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            m_flags = flags;
            flags |= FS_IMMUTABLE_FL;
            made = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // The saved flags are restored only if the bit was set, which makes the folder writable again
    // for later cases and cleanup.
    ~ImmutableFolder() {
        if (made)
            (void)::ioctl(m_fd, FS_IOC_SETFLAGS, &m_flags);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool made = false;

private:
    int m_fd;
    int m_flags = 0;
};

// The folder mounted read-only over itself (EROFS), seen so by this thread alone: the thread
// enters a mount namespace of its own, which it leaves again at the end, so nothing outlives the
// test. The export runs on this thread. `made` is false where mounting is not allowed.
class ReadOnlyMount {
public:
    // The thread's current mount namespace and working directory are opened before unshare, so the
    // destructor can return to both.
    explicit ReadOnlyMount(const std::string &path)
        : m_home(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)), m_cwd(::open(".", O_PATH | O_CLOEXEC)) {
        // The unshare moves only this thread into a new mount namespace. CLONE_FS detaches the
        // thread's root and working directory from the process's other threads, which a separate
        // mount namespace requires.
        made = m_home >= 0 && ::unshare(CLONE_NEWNS | CLONE_FS) == 0;
        // m_entered records whether unshare succeeded, even if a mount later fails, so the
        // destructor always returns to the home namespace after entering a new one.
        m_entered = made;
        // First, every mount is made private recursively, so the mounts that follow do not
        // propagate back to the original namespace. Then the path is bound onto itself and that
        // bind is remounted read-only, because a bind cannot be made read-only in the same call.
        made = made && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    // setns returns the thread to its saved namespace. The saved working directory is restored
    // afterwards, since switching mount namespace can move it.
    ~ReadOnlyMount() {
        if (m_entered) {
            EXPECT_EQ(::setns(m_home, CLONE_NEWNS), 0);
            if (m_cwd >= 0) {
                EXPECT_EQ(::fchdir(m_cwd), 0);
            }
        }
        for (int fd : {m_home, m_cwd})
            if (fd >= 0)
                ::close(fd);
    }
    bool made = false;

private:
    int m_home;
    int m_cwd;
    bool m_entered = false;
};

}  // namespace

// A destination the system refuses to write (an immutable folder: EPERM; a read-only mount:
// EROFS) is refused as a protected one is: no retry can pass it. (Root passes a folder's
// permissions, so EACCES is not met here.)
TEST_F(ExportMethods, ADestinationTheSystemRefusesIsNotRetryable) {
    // The four cases are the two kinds of protection, each with a new file name and with a
    // replaced existing file.
    struct Case {
        const char *label;
        const char *folder;
        bool read_only_mount;  // else an immutable folder
        bool overwrite;        // onto the file there, else a new name
    };
    const Case cases[] = {
        {"a new file in an immutable folder", "fixed", false, false},
        {"a file replaced in an immutable folder", "fixed-over", false, true},
        {"a new file on a read-only mount", "ro", true, false},
        {"a file replaced on a read-only mount", "ro-over", true, true},
    };
    // This counts the cases whose protection could be set up. If there are none, the test is
    // skipped rather than passing empty.
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = m_dir / c.folder;
        ASSERT_TRUE(create_directories(folder).ok());
        // The folder is filled before it is protected: model.glb with "old" is both the file to
        // overwrite and the proof that nothing changed.
        ASSERT_TRUE(write_file(folder + "/model.glb", "old").ok());
        // Both guards are optionals, so only the chosen one is built, and it is destroyed at the
        // end of the iteration after all checks.
        std::optional<ImmutableFolder> fixed;
        std::optional<ReadOnlyMount> mounted;
        // Cases whose protection cannot be made are skipped. A ReadOnlyMount that failed still
        // leaves its namespace in its destructor.
        if (!(c.read_only_mount ? mounted.emplace(folder).made : fixed.emplace(folder).made))
            continue;
        ++refused;
        std::string scope = m_runtime->open_scope(folder, kExportNow).value().scope_id;
        // A new job for each case makes sure the look-up below reports this case's export only.
        const std::string job = glb_job();
        Json reply = request("converter.export.execute", {{"job_id", job},
                                                          {"destination_scope_id", scope},
                                                          {"destination", c.overwrite ? "model.glb" : "new.glb"},
                                                          {"overwrite", c.overwrite},
                                                          {"consent", true}});
        EXPECT_EQ(reply["error"]["data"], Json({{"error_code", "output_permission_denied"},
                                                {"message_key", "agent.export.permission_denied"},
                                                {"retryable", false}}))
            << reply.dump();
        // The export's log says the same as the answer: the system refused it.
        Json logged = request("converter.export.get", {{"job_id", job}});
        // The log keeps the backend's upper-case code, while the answer carries the mapped
        // lower-case error_code.
        EXPECT_EQ(logged["result"]["status"], "failed") << logged.dump();
        EXPECT_EQ(logged["result"]["error_code"], "OUTPUT_PERMISSION_DENIED") << logged.dump();
        // The folder still holds only the old file, with its old bytes.
        EXPECT_EQ(folder_names(folder), std::set<std::string>{"model.glb"});
        EXPECT_EQ(read_file(folder + "/model.glb").value_or(""), "old");
    }
    if (refused == 0)
        GTEST_SKIP() << "neither an immutable folder nor a read-only mount can be made here";
}

TEST_F(ExportMethods, AScopeUnderAFolderNameThatIsNotUtf8GetsEveryFileAndNothingLandsBeside) {
    // lstat does not follow links, so a link counts as existing in its own right and nothing found
    // through a link is counted.
    auto exists_no_follow = [](const std::string &path) {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0;
    };
    // "导出" in GBK: bytes that are not UTF-8. The agent reaches it through a link above it.
    const std::string gbk = "\xb5\xbc\xb3\xf6";
    ASSERT_TRUE(create_directories(m_dir / (gbk + "/out")).ok());
    // The link's target is relative, so it resolves from m_dir to the non-UTF-8 folder beside it.
    ASSERT_EQ(symlink(gbk.c_str(), (m_dir / "alias").c_str()), 0);
    // The scope is opened through the link. canonical_bytes gives the real path bytes of the
    // folder, and exports are expected to land under those bytes.
    std::string scope = m_runtime->open_scope(m_dir / "alias/out", kExportNow).value().scope_id;
    std::string granted = canonical_bytes(m_dir / (gbk + "/out")).value();
    // Resolving a name in the scope yields a path under the real folder's bytes, not under the
    // link.
    EXPECT_EQ(resolve_scope_path(*m_runtime, scope, "m.glb", true, kExportNow).value(), granted + "/m.glb");

    std::string gltf = ready_job("gltf", "model.gltf",
                                 {{"model.gltf", R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":1}]})"},
                                  {"model.bin", "B"}});
    std::string tiles = ready_job("3dtiles", "output", {{"output/tileset.json", R"({"asset":{"version":"1.0"}})"},
                                                        {"output/0/0.b3dm", "b3dm"}});
    struct Case {
        const char *label;
        std::string job;
        std::string destination;
        const char *key;                   // "" for an export
        std::vector<std::string> written;  // below the granted folder
    };
    // The cases cover a single file, the refused scope root, a main file with a companion, and a
    // folder output, each of which must land entirely under the granted folder.
    const Case cases[] = {
        {"a single file", glb_job(), "m.glb", "", {"m.glb"}},
        {"the scope root itself", glb_job(), ".", "agent.export.scope_mismatch", {}},
        {"a glTF and its buffer", gltf, "city.gltf", "", {"city.gltf", "city.bin"}},
        {"a folder", tiles, "tiles", "", {"tiles/tileset.json", "tiles/0/0.b3dm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // No overwrite is passed, and every destination name is new in the granted folder.
        Json params{{"job_id", c.job}, {"destination_scope_id", scope}, {"destination", c.destination},
                    {"consent", true}};
        Json done = request("converter.export.execute", params);
        EXPECT_EQ(message_key_of(done), c.key) << done.dump();
        // Each expected file is checked under the real folder's bytes without following links.
        for (const std::string &name : c.written)
            EXPECT_TRUE(exists_no_follow(granted + "/" + name)) << name;
    }
    // Nothing was made under the name with the replacement characters, beside the granted folder.
    EXPECT_FALSE(exists_no_follow(m_dir / "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"));
    EXPECT_FALSE(exists_no_follow(m_dir / "\xef\xbf\xbd\xef\xbf\xbd"));
}

}  // namespace
}  // namespace vaxo
