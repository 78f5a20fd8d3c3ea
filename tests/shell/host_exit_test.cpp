// The test host ends as the application does: what a close in the middle of a run leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

// Places the host's folders under a temp dir with the fake engine set to write a file, so the data
// folder can be inspected once each host has ended.
class HostExit : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_places(m_env, m_dir.path(), FAKE_ENGINE_PATH);
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
        m_env.set("VAXO_AUTH_BROKER_URL", "http://127.0.0.1:9");
    }
    std::string data_dir() { return m_dir / "data/com.vaxo.converter"; }

    // Counts entries in the instances folder not starting with a dot, so . and .. are skipped; a
    // missing folder counts zero.
    int lock_files() {
        int count = 0;
        DIR *dir = opendir((data_dir() + "/instances").c_str());
        while (dir) {
            dirent *entry = readdir(dir);
            if (!entry)
                break;
            count += entry->d_name[0] != '.';
        }
        if (dir)
            closedir(dir);
        return count;
    }

    // The "Max core file size" soft and hard limits of a process, as its limits file shows them.
    static std::string core_limits(pid_t pid) {
        // An unreadable limits file yields an empty result; otherwise the first two words after
        // the label are returned.
        std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits").value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Max core file size", 0) != 0)
                continue;
            std::istringstream words(line.substr(std::string("Max core file size").size()));
            std::string soft, hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
        return "";
    }

    TempDir m_dir;
    ScopedEnv m_env;
};

}  // namespace

TEST_F(HostExit, ClosingMidRunLeavesARetryableJobNoLockFileAndNothingForOthers) {
    std::string input = m_dir / "in.obj";
    ASSERT_TRUE(write_file(input, "o 1\n").ok());
    std::string job_id;
    // Four starts on one data folder: the first is stopped while its job runs, and the other three
    // start and stop with no engine delay.
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        // Only the first start's engine sleeps 60000 ms, so its job is still running when the host
        // is stopped.
        ScopedEnv engine{{"FAKE_ENGINE_SLEEP_MS", start == 0 ? "60000" : "0"}};
        HostProcess host;
        ASSERT_TRUE(host.start(TEST_HOST_PATH, m_dir / ("host-" + std::to_string(start) + ".stderr")));
        ASSERT_TRUE(host.ready_line().has_value());
        if (start == 0) {
            EXPECT_EQ(core_limits(host.pid()), "0 0");  // a crash writes no memory (and no token) to disk
            HttpReply submitted = host.invoke("submit_conversion", dump_compact(Json{{"request", {{"input", input}, {"to", "glb"}}}}));
            ASSERT_EQ(submitted.status, 200) << submitted.body;
            job_id = Json::parse(submitted.body)["job_id"];
            std::string status;
            for (int i = 0; i < 400 && status != "running"; ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                HttpReply got = host.invoke("get_job", dump_compact(Json{{"jobId", job_id}}));
                status = Json::parse(got.body).value("status", "");
            }
            ASSERT_EQ(status, "running");
        }
        // The host must exit with code 0 within 30 seconds even with a job running.
        auto ended = host.stop_within(std::chrono::seconds(30));
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(ended->exited && ended->code == 0);
    }
    EXPECT_EQ(lock_files(), 0);

    auto db = Database::open(data_dir() + "/jobs.sqlite3").release_value();
    // The job cut short by the close is left interrupted, with a message naming the close.
    EXPECT_EQ(query_text(db, "SELECT status || ' | ' || message FROM jobs WHERE job_id='" + job_id + "'"),
              "interrupted | interrupted because the application was closed");
    struct stat st {};
    ASSERT_EQ(stat(data_dir().c_str(), &st), 0);
    // Only the owner may use the data folder (0700) and the database (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((data_dir() + "/jobs.sqlite3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
