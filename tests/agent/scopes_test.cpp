// Scope grants and path confinement: one table of paths over a small tree, the agent's
// converter.scope.open, and the expiry of grants on an injected request time.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "plans_fixture.h"

using namespace vaxo;

namespace {

class Scopes : public PlansFixture {
protected:
    void SetUp() override {
        PlansFixture::SetUp();
        // A sibling whose name begins with the root's name, links out of and inside the root, and
        // a directory that will move away after its grant.
        ASSERT_TRUE(create_directories(m_dir / "tree/inx").ok());
        ASSERT_TRUE(write_file(m_dir / "tree/inx/file.glb", "x").ok());
        ASSERT_TRUE(create_directories(m_dir / "tree/in/sub").ok());
        ASSERT_EQ(symlink("../outside/secret.glb", (m_dir / "tree/in/link-out").c_str()), 0);
        ASSERT_EQ(symlink("model.glb", (m_dir / "tree/in/link-in").c_str()), 0);
        ASSERT_TRUE(create_directories(m_dir / "tree/moving").ok());
    }
};

struct Case {
    const char *scope;  // "dir", "file" (in/model.glb), "moved", or an unknown id
    std::string path;   // "@" stands for the tree's canonical path
    bool output;
    const char *key;    // the refusal's message key, or "" with `resolved`
    const char *resolved = "";
};

TEST_F(Scopes, EveryEscapeIsRefusedWithItsKey) {
    std::string dir = scope(m_tree + "/in");
    std::string file = scope(m_tree + "/in/model.glb");
    std::string moved = scope(m_tree + "/moving");
    ASSERT_EQ(std::rename((m_tree + "/moving").c_str(), (m_tree + "/moved").c_str()), 0);

    std::string long_name(4097 - std::string("sub/").size(), 'n');
    std::string deep;
    while (deep.size() < 4097)
        deep += "sub/";
    deep.resize(4097);
    const std::vector<Case> cases = {
        {"dir", "model.glb", false, "", "@/in/model.glb"},
        {"dir", "", false, "", "@/in"},
        {"dir", "@/in/sub/../model.glb", false, "", "@/in/model.glb"},
        {"dir", "new.glb", true, "", "@/in/new.glb"},
        {"dir", "sub/new.glb", true, "", "@/in/sub/new.glb"},
        {"dir", "link-in", false, "", "@/in/model.glb"},
        // a sibling directory sharing the root's name as a prefix
        {"dir", "../inx/file.glb", false, "agent.scope.path_escape"},
        {"dir", "@/inx/file.glb", false, "agent.scope.path_escape"},
        {"dir", "@/inx/new.glb", true, "agent.scope.path_escape"},
        // climbing out with ".."
        {"dir", "../outside/secret.glb", false, "agent.scope.path_escape"},
        {"dir", "sub/../../outside/secret.glb", false, "agent.scope.path_escape"},
        {"dir", "../outside/missing.glb", false, "agent.input.not_found"},
        {"dir", "../outside/new.glb", true, "agent.scope.path_escape"},
        {"dir", "sub/..", true, "", "@/in"},
        {"dir", "new/..", true, "agent.output.parent_not_found"},
        {"dir", "..", true, "agent.scope.path_escape"},
        // a symbolic link inside pointing out, as input and as an existing output
        {"dir", "link-out", false, "agent.scope.path_escape"},
        {"dir", "link-out", true, "agent.scope.path_escape"},
        // outputs in a directory that does not exist
        {"dir", "missing/new.glb", true, "agent.output.parent_not_found"},
        // a NUL byte never cuts a path short
        {"dir", std::string("model.glb\0/../../outside/secret.glb", 35), false, "agent.input.not_found"},
        {"dir", std::string("new.glb\0", 8), true, "agent.output.invalid_path"},
        {"dir", std::string("sub\0/../../outside/x", 20), true, "agent.output.parent_not_found"},
        // 4097-byte paths
        {"dir", "sub/" + long_name, false, "agent.input.not_found"},
        {"dir", "sub/" + long_name, true, "agent.output.invalid_path"},
        {"dir", deep, true, "agent.output.parent_not_found"},
        // a file scope admits its one file
        {"file", "model.glb", false, "", "@/in/model.glb"},
        {"file", "@/in/model.glb", true, "", "@/in/model.glb"},
        {"file", "link-in", false, "", "@/in/model.glb"},
        {"file", "other.glb", false, "agent.scope.path_not_granted"},
        {"file", "new.glb", true, "agent.scope.path_not_granted"},
        {"file", "", false, "agent.scope.path_not_granted"},
        {"file", "../outside/secret.glb", false, "agent.scope.path_escape"},
        // a root moved after the grant, and ids that name no grant
        {"moved", "", false, "agent.scope.root_unavailable"},
        {"moved", "x.glb", true, "agent.scope.root_unavailable"},
        {"scope-00000000000000000000000000000000", "model.glb", false, "agent.scope.unknown"},
        {"", "model.glb", false, "agent.scope.unknown"},
    };
    for (const Case &c : cases) {
        std::string scope_id = std::string(c.scope) == "dir" ? dir : std::string(c.scope) == "file" ? file
                               : std::string(c.scope) == "moved" ? moved : c.scope;
        std::string path = c.path.rfind("@", 0) == 0 ? m_tree + c.path.substr(1) : c.path;
        auto resolved = resolve_scope_path(*m_runtime, scope_id, path, c.output, kStart);
        std::string label = std::string(c.scope) + " " + (c.output ? "output " : "input ") + c.path.substr(0, 60);
        if (*c.key) {
            ASSERT_FALSE(resolved.ok()) << label << " -> " << resolved.value();
            EXPECT_EQ(resolved.error(), AgentMethodError::make("scope_denied", c.key, false)) << label;
        } else {
            ASSERT_TRUE(resolved.ok()) << label << " -> " << resolved.error().message_key;
            EXPECT_EQ(resolved.value(), m_tree + std::string(c.resolved).substr(1)) << label;
        }
    }
}

TEST_F(Scopes, AGrantLivesThirtyMinutesAndIsPurgedByTheNextOpen) {
    std::string dir = scope(m_tree + "/in", kStart);
    auto at = [&](int64_t now) {
        auto resolved = resolve_scope_path(*m_runtime, dir, "model.glb", false, now);
        return resolved.ok() ? std::string() : resolved.error().message_key;
    };
    EXPECT_EQ(at(kStart + 1800), "");
    EXPECT_EQ(at(kStart + 1801), "agent.scope.expired");
    scope(m_tree + "/out", kStart + 1801);
    EXPECT_EQ(at(kStart + 1801), "agent.scope.unknown");
}

TEST_F(Scopes, AGrantHoldsItsFolderNotItsPath) {
    auto key_of = [&](const std::string &grant, const std::string &path, bool output) {
        auto resolved = resolve_scope_path(*m_runtime, grant, path, output, kStart);
        return resolved.is_error() ? resolved.error().message_key : "resolved " + *resolved;
    };
    // A new folder made at the granted path is not the granted folder.
    std::string moving = scope(m_tree + "/moving");
    ASSERT_EQ(std::rename((m_tree + "/moving").c_str(), (m_tree + "/moved").c_str()), 0);
    ASSERT_TRUE(create_directories(m_tree + "/moving").ok());
    EXPECT_EQ(key_of(moving, "new.glb", true), "agent.scope.root_unavailable");

    // Nor is a link swapped in for it: no file of the link's target is admitted, by any method.
    std::string in = scope(m_tree + "/in");
    Json plan_before = create_plan(open_session(kStart)["session_id"]);
    ASSERT_TRUE(plan_before.contains("result")) << plan_before.dump();
    ASSERT_EQ(std::rename((m_tree + "/in").c_str(), (m_tree + "/in-granted").c_str()), 0);
    ASSERT_EQ(symlink("outside", (m_tree + "/in").c_str()), 0);
    EXPECT_EQ(key_of(in, "secret.glb", false), "agent.scope.root_unavailable");
    EXPECT_EQ(key_of(in, m_tree + "/in/secret.glb", false), "agent.scope.root_unavailable");
    EXPECT_EQ(key_of(in, "new.glb", true), "agent.scope.root_unavailable");
    Json plan = call("converter.plan.create",
                     session_params(open_session(kStart)["session_id"],
                                    {{"src_format", "GLB"}, {"dst_format", "3DTiles"}, {"input_scope_id", in},
                                     {"output_scope_id", scope(m_tree + "/out")}, {"input", "secret.glb"},
                                     {"output", "tiles"}, {"params", Json::object()}}),
                     kStart);
    EXPECT_EQ(message_key_of(plan), "agent.scope.root_unavailable") << plan.dump();

    // A folder inside the scope swapped for a link out of it after its path was checked is
    // refused at the use, too.
    ASSERT_EQ(std::remove((m_tree + "/in").c_str()), 0);
    ASSERT_EQ(std::rename((m_tree + "/in-granted").c_str(), (m_tree + "/in").c_str()), 0);
    EXPECT_EQ(key_of(in, "sub/x.glb", true), "resolved " + m_tree + "/in/sub/x.glb");
    HeldDirectory held = *hold_directory(m_tree + "/in");
    ASSERT_TRUE(remove_path(m_tree + "/in/sub").ok());
    ASSERT_EQ(symlink("../outside", (m_tree + "/in/sub").c_str()), 0);
    EXPECT_FALSE(reachable_beneath(held.fd->get(), m_tree + "/in", m_tree + "/in/sub/secret.glb", false));
    EXPECT_TRUE(reachable_beneath(held.fd->get(), m_tree + "/in", m_tree + "/in/model.glb", false));
    // What an export holds on to is opened beneath the grant's own descriptor the same way.
    ScopeGrant granted = m_runtime->scopes().with_locked([&](ScopeMap &map) { return map.at(in); }).value();
    EXPECT_FALSE(open_in_grant(granted, m_tree + "/in/sub/secret.glb", O_RDONLY).ok());
    EXPECT_FALSE(open_in_grant(granted, m_tree + "/outside/secret.glb", O_RDONLY).ok());
    EXPECT_TRUE(open_in_grant(granted, m_tree + "/in/model.glb", O_RDONLY).ok());
    EXPECT_TRUE(open_in_grant(granted, m_tree + "/in", O_RDONLY | O_DIRECTORY).ok());
}

TEST_F(Scopes, AGrantHoldsItsFolderOpenForItsLifeSoNoRemadeFolderPassesForIt) {
    // The descriptors of this process that name `target`.
    auto held_as = [](const std::string &target) {
        int count = 0;
        if (DIR *fds = opendir("/proc/self/fd")) {
            while (dirent *entry = readdir(fds)) {
                char link[4096];
                ssize_t length = readlinkat(dirfd(fds), entry->d_name, link, sizeof link);
                if (length > 0 && std::string(link, static_cast<size_t>(length)) == target)
                    ++count;
            }
            closedir(fds);
        }
        return count;
    };
    ASSERT_TRUE(create_directories(m_tree + "/remade").ok());
    std::string grant = scope(m_tree + "/remade");
    // Grants of one folder share its descriptor.
    std::string again = scope(m_tree + "/remade");
    EXPECT_EQ(held_as(m_tree + "/remade"), 1);
    // Deleted, the granted folder stays held: a file system that hands out inode numbers again
    // cannot give its number to the folder made next under the same name.
    ASSERT_EQ(rmdir((m_tree + "/remade").c_str()), 0);
    EXPECT_EQ(held_as(m_tree + "/remade (deleted)"), 1);
    ASSERT_TRUE(create_directories(m_tree + "/remade").ok());
    auto resolved = resolve_scope_path(*m_runtime, grant, "new.glb", true, kStart);
    ASSERT_TRUE(resolved.is_error()) << *resolved;
    EXPECT_EQ(resolved.error().message_key, "agent.scope.root_unavailable");
    // The grant's end lets it go.
    scope(m_tree + "/in", kStart + kScopeLifetimeSeconds + 1);
    EXPECT_EQ(held_as(m_tree + "/remade (deleted)"), 0);
}

TEST_F(Scopes, ScopedPathConfinesUnderAFixedRoot) {
    struct Row {
        std::string root, path, key, resolved;
    };
    const std::vector<Row> rows = {
        {m_tree + "/in", "model.glb", "", m_tree + "/in/model.glb"},
        {m_tree + "/in/sub/..", "model.glb", "", m_tree + "/in/model.glb"},
        {m_tree + "/in", "../inx/file.glb", "agent.scope.path_escape", ""},
        {m_tree + "/in", "link-out", "agent.scope.path_escape", ""},
        {m_tree + "/in", "missing.glb", "agent.input.not_found", ""},
        {m_tree + "/gone", "model.glb", "agent.scope.root_unavailable", ""},
    };
    for (const Row &row : rows) {
        auto resolved = scoped_path(row.root, row.path);
        EXPECT_EQ(resolved.ok() ? resolved.value() : resolved.error().message_key,
                  row.key.empty() ? row.resolved : row.key)
            << row.path;
    }
}

TEST_F(Scopes, TheAgentOpensAScopeOnlyWithConsentAndAUsablePath) {
    std::string session = open_session(kStart)["session_id"];
    auto open = [&](const Json &path, const Json &consent) {
        return call("converter.scope.open", session_params(session, {{"path", path}, {"consent", consent}}), kStart);
    };
    std::string exact(4096, 'x');
    exact.replace(0, m_tree.size() + 1, m_tree + "/");
    struct Row {
        Json path, consent;
        const char *key;
    };
    const std::vector<Row> rows = {
        {m_tree + "/in", false, "agent.scope.consent_required"},
        {m_tree + "/in", "true", "agent.scope.consent_required"},
        {m_tree + "/in", 1, "agent.scope.consent_required"},
        {std::string(4097, 'x'), true, "agent.scope.path_invalid"},
        {"", true, "agent.scope.path_invalid"},
        {" \t\u3000\u00a0", true, "agent.scope.path_invalid"},
        {42, true, "agent.scope.path_invalid"},
        {exact, true, "agent.scope.open_failed"},  // 4096 bytes pass the length test
        {m_tree + "/missing", true, "agent.scope.open_failed"},
        {m_tree + "/in/link-in", true, "agent.scope.open_failed"},
        {m_tree + std::string("/in\0/x", 6), true, "agent.scope.open_failed"},
    };
    for (const Row &row : rows) {
        Json reply = open(row.path, row.consent);
        EXPECT_EQ(message_key_of(reply), row.key) << row.path.dump().substr(0, 80);
        if (reply.contains("error")) {
            EXPECT_EQ(reply["error"]["data"]["error_code"], "scope_denied");
        }
    }
    EXPECT_TRUE(audit_rows().empty());

    Json opened = open(m_tree + "/in/model.glb", true);
    ASSERT_TRUE(opened.contains("result")) << opened.dump();
    std::string id = opened["result"]["scope_id"];
    EXPECT_EQ(id.size(), 38u);
    EXPECT_EQ(id.rfind("scope-", 0), 0u);
    EXPECT_EQ(opened["result"]["expires_at"], kStart + 1800);
    EXPECT_EQ(resolve_scope_path(*m_runtime, id, "other.glb", false, kStart).error().message_key,
              "agent.scope.path_not_granted");
    Json root = open("/", true);
    ASSERT_TRUE(root.contains("result")) << root.dump();

    auto rows_written = audit_rows();
    ASSERT_EQ(rows_written.size(), 2u);
    EXPECT_EQ(rows_written[0], std::make_tuple(std::string("converter.scope.open"), id, std::string(R"({"path_name":"model.glb"})")));
    EXPECT_EQ(std::get<2>(rows_written[1]), R"({"path_name":null})");
}

}  // namespace
