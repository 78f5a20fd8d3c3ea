// The sibling application's launcher, with stub programs in place of the sibling and of xdg-open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "agent_api/methods/zephel_launcher.h"
#include "core/files.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// Upper bound for the reaper to collect every child started in a round. The ASSERT on it stops the
// whole test, so a round that hangs does not leave children for later rounds to misread.
constexpr std::chrono::seconds kReapLimit{20};
// Every stub that runs must receive this link as its only argument. The NotFound error text must
// end with it.
const std::string kLink = "quillon://converter/connect?request=req-0123";

// How a variable is set for one case.
enum class Names { Unset, Stub, FailingStub, Folder, Missing, NotExecutable };
// Whether a stub named xdg-open is placed in the round's PATH folder, and whether it exits 0
// (Succeeds) or 3 (Fails).
enum class Opener { Absent, Succeeds, Fails };
enum class Outcome { Launched, StartFailed, NotFound };

class ZephelLauncher : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(create_directories(m_dir / "bin").ok()); }

    // A program that appends "<argc>|<first argument>|<its three standard streams>" to <log>.log.
    std::string stub(const std::string &path, const std::string &log, int exit_code) {
        // The script sets its own PATH because the test's PATH holds only the round's folder,
        // where readlink would not be found. A run given only the link logs "1|<link>|/dev/null
        // /dev/null /dev/null".
        std::string text = "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                           "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                           "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$streams\" >> " +
                           (m_dir / (log + ".log")) + "\nexit " + std::to_string(exit_code) + "\n";
        EXPECT_TRUE(write_file(path, text).ok());
        // Without execute permission the stub would behave like the NotExecutable case instead of
        // running.
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }

    // Points the variable at something named after the log, through env, so the variable's old
    // value comes back when env goes out of scope at the end of the round.
    void name(ScopedEnv &env, const char *variable, Names how, const std::string &log) {
        std::string path = m_dir / log;
        switch (how) {
        case Names::Unset:
            env.set(variable, "");  // remembered, so the variable is back after the case
            unsetenv(variable);
            return;
        case Names::Stub:
            path = stub(path, log, 0);
            break;
        case Names::FailingStub:
            path = stub(path, log, 1);
            break;
        case Names::Folder:
            ASSERT_TRUE(create_directories(path).ok());
            break;
        case Names::Missing:
            // This path is never created, so no log appears for it either.
            path = m_dir / "missing";
            break;
        case Names::NotExecutable:
            // The file is never made executable, so starting it fails with "Permission denied", as
            // the StartFailed case expects.
            ASSERT_TRUE(write_file(path, "#!/bin/sh\n").ok());
            break;
        }
        env.set(variable, path);
    }

    // A missing log reads as "", which is what a stub that never ran must show.
    std::string log_of(const std::string &log) { return read_file(m_dir / (log + ".log")).value_or(""); }

    TempDir m_dir;
};

}  // namespace

TEST_F(ZephelLauncher, TriesTheExecutableThenTheApplicationThenTheDesktopOpener) {
    struct Case {
        const char *label;
        Names executable, application;
        Opener opener;
        Outcome outcome;
        const char *ran;  // the one stub that ran, or ""
    };
    // The order under test: the executable comes first. A folder or missing path there is skipped,
    // but one that cannot start ends the launch. An application that cannot start falls through to
    // the opener. A stub's own exit status counts only for the opener.
    const Case cases[] = {
        {"executable first", Names::Stub, Names::Stub, Opener::Succeeds, Outcome::Launched, "exe"},
        {"an executable that fails at once still launched", Names::FailingStub, Names::Stub, Opener::Succeeds,
         Outcome::Launched, "exe"},
        {"an executable that cannot start ends the launch", Names::NotExecutable, Names::Stub, Opener::Succeeds,
         Outcome::StartFailed, ""},
        {"a folder is no executable", Names::Folder, Names::Stub, Opener::Succeeds, Outcome::Launched, "app"},
        {"missing files fall through to the opener", Names::Missing, Names::Missing, Opener::Succeeds,
         Outcome::Launched, "xdg"},
        {"an application that cannot start falls through", Names::Unset, Names::NotExecutable, Opener::Succeeds,
         Outcome::Launched, "xdg"},
        {"an opener without a handler", Names::Unset, Names::Unset, Opener::Fails, Outcome::NotFound, "xdg"},
        {"no opener at all", Names::Unset, Names::Unset, Opener::Absent, Outcome::NotFound, ""},
    };
    // Each name gets the round number, so logs and stubs from earlier rounds cannot satisfy a
    // later one. For example, round 2 uses exe2, app2, xdg2 and bin2.
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // With only this round's folder on PATH, xdg-open is found only when the case put it
        // there.
        ScopedEnv env{{"PATH", m_dir / ("bin" + std::to_string(round))}};
        ASSERT_TRUE(create_directories(m_dir / ("bin" + std::to_string(round))).ok());
        std::string exe = "exe" + std::to_string(round), app = "app" + std::to_string(round),
                    xdg = "xdg" + std::to_string(round);
        name(env, "QUILLON_EXECUTABLE", c.executable, exe);
        name(env, "QUILLON_APP_PATH", c.application, app);
        if (c.opener != Opener::Absent)
            stub(m_dir / ("bin" + std::to_string(round) + "/xdg-open"), xdg, c.opener == Opener::Succeeds ? 0 : 3);

        ChildReaper reaper("vaxo-zephel", "sibling application");
        Status launched = launch_zephel(kLink, reaper);
        // The logs are read only after the reaper reports every child joined.
        ASSERT_TRUE(reaper.join_within(kReapLimit));
        switch (c.outcome) {
        case Outcome::Launched:
            EXPECT_TRUE(launched.ok()) << launched.error();
            break;
        case Outcome::StartFailed:
            ASSERT_TRUE(launched.is_error());
            EXPECT_EQ(launched.error(), std::string(kZephelStartFailedText) + "Permission denied");
            break;
        case Outcome::NotFound:
            ASSERT_TRUE(launched.is_error());
            EXPECT_EQ(launched.error(), std::string(kZephelNotFoundText) + kLink);
            break;
        }
        // Exactly the expected way ran, with the deep link as its only argument and every
        // standard stream on the null device.
        for (const std::string &log : {exe, app, xdg}) {
            // The name of the stub that should have run. When ran is "", this is just the digits,
            // for example "7", which matches no log name, so all three logs must be empty.
            bool expected = std::string(c.ran) + std::to_string(round) == log;
            EXPECT_EQ(log_of(log), expected ? "1|" + kLink + "|/dev/null /dev/null /dev/null\n" : "") << log;
        }
        // Nothing is left unreaped.
        errno = 0;
        // With WNOHANG, -1 and ECHILD mean the test process has no children at all. A stub the
        // reaper missed would make waitpid return 0 or a pid instead.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        ++round;
    }
}
