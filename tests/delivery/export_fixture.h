/*
 * Provides a gtest fixture for export tests, built on a temporary directory that holds an
 * application-data folder and an output folder. SetUp must run before any helper, because it opens
 * the JobService whose store every helper writes to. SetUp also creates the export_events table on
 * that store, makes an AuthService and creates the output folder. glb_job and tiles_job first
 * create an attempt-1 folder for a fresh job id, then write real staged files there, then insert a
 * job row whose output column points at those files. export_rows reads the log table back so tests
 * can check what an export recorded.
 */
#pragma once
// A job store with ready jobs whose staged outputs are real files in the application-data
// directory, an account service, and readers for the export log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "delivery/export_log.h"
#include "jobs/job_service.h"
#include "test_support/temp_dir.h"

namespace vaxo {

// Holds one export_events row, with fields in the same order as the SELECT in export_rows.
struct ExportRow {
    std::string export_id, job_id, subject_id, destination, status, error_code;
};

class ExportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The job database sits inside data_dir, next to the staged outputs under data/jobs; the
        // engine path is only a location under the temp directory, and SetUp never creates it.
        auto opened = JobService::open(data_dir() + "/jobs.sqlite3", m_dir / "no-engine");
        ASSERT_TRUE(opened.ok()) << opened.error();
        jobs = opened.release_value();
        // The export_events table is created on the same store as the jobs, so export_rows can
        // query it even before any export has run.
        ASSERT_TRUE(ExportLog(jobs->store()).create_table().ok());
        auth = AuthService::create();
        // Creating out_dir gives tests a destination folder that already exists.
        ASSERT_TRUE(create_directories(out_dir()).ok());
    }

    std::string data_dir() const { return m_dir / "data"; }
    std::string out_dir() const { return m_dir / "out"; }
    // For example, out("a.glb") gives <temp>/out/a.glb.
    std::string out(const std::string &name) const { return out_dir() + "/" + name; }

    // The attempt directory of a new job id; the staged output is created there by the caller.
    std::string new_attempt(std::string *job_id) {
        *job_id = new_job_id();
        // For job id J this is <temp>/data/jobs/J/attempt-1; EXPECT records a failure but still
        // returns the path.
        std::string dir = data_dir() + "/jobs/" + *job_id + "/attempt-1";
        EXPECT_TRUE(create_directories(dir).ok());
        return dir;
    }

    // Writes one jobs row: to goes into dst_format and staged into output, request_json is '{}'
    // and created_at is now(). Because ASSERT_TRUE sits in a void helper, a failure returns only
    // from this helper, not from the test.
    void insert_job(const std::string &job_id, const std::string &to, const std::string &staged,
                    const std::string &status = "ready", const std::string &input = "/inputs/model.obj") {
        auto done = jobs->store()->write_synced([&](Database &db) -> Status {
            // TRY returns the failing Status from the lambda, so write_synced reports the first
            // bind or prepare error.
            auto stmt = TRY(db.prepare("INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,created_at) "
                                       "VALUES (?1,?2,?3,?4,'{}',?5,?6)"));
            TRY(stmt.bind(1, job_id));
            TRY(stmt.bind(2, input));
            TRY(stmt.bind(3, staged));
            TRY(stmt.bind(4, to));
            TRY(stmt.bind(5, status));
            TRY(stmt.bind(6, now()));
            return stmt.run();
        });
        ASSERT_TRUE(done.ok()) << done.error();
    }

    // A ready glb job with the given bytes.
    std::string glb_job(const std::string &bytes = "glTF-binary", const std::string &input = "/inputs/model.obj",
                        const std::string &to = "glb") {
        std::string job_id;
        // The staged output is a single file, model.glb, in the attempt folder.
        std::string staged = new_attempt(&job_id) + "/model.glb";
        EXPECT_TRUE(write_file(staged, bytes).ok());
        insert_job(job_id, to, staged, "ready", input);
        return job_id;
    }

    // A ready 3dtiles job: tileset.json and a few tiles in nested folders.
    std::string tiles_job(std::string *staged_out = nullptr, const std::string &input = "/inputs/city.las") {
        std::string job_id;
        // Here the staged output is a folder: the job's output column points at the folder, not at
        // tileset.json.
        std::string staged = new_attempt(&job_id) + "/output";
        EXPECT_TRUE(create_directories(staged + "/tiles/0").ok());
        EXPECT_TRUE(write_file(staged + "/tileset.json", R"({"asset":{"version":"1.0"}})").ok());
        EXPECT_TRUE(write_file(staged + "/tiles/0/0.b3dm", "b3dm-0").ok());
        EXPECT_TRUE(write_file(staged + "/tiles/0/1.b3dm", "b3dm-1").ok());
        insert_job(job_id, "3dtiles", staged, "ready", input);
        // Callers that pass staged_out get the folder path so they can inspect or change the
        // files.
        if (staged_out)
            *staged_out = staged;
        return job_id;
    }

    std::vector<ExportRow> export_rows() {
        std::vector<ExportRow> rows;
        auto read = jobs->store()->write_synced([&](Database &db) -> Status {
            auto stmt = TRY(db.prepare("SELECT export_id,job_id,subject_id,destination,status,error_code FROM "
                                       "export_events ORDER BY rowid"));
            // step yields true while a row is available; any error leaves the loop through TRY.
            while (TRY(stmt.step())) {
                ExportRow row;
                row.export_id = TRY(stmt.column_text(0));
                row.job_id = TRY(stmt.column_text(1));
                row.subject_id = TRY(stmt.column_text(2));
                row.destination = TRY(stmt.column_text(3));
                row.status = TRY(stmt.column_text(4));
                row.error_code = TRY(stmt.column_text(5));
                rows.push_back(row);
            }
            return {};
        });
        // If reading fails, the rows collected so far are still returned after the failure is
        // recorded.
        EXPECT_TRUE(read.ok()) << read.error();
        return rows;
    }

    static std::string read(const std::string &path) {
        auto text = read_file(path);
        // On error, returns a marker that contains the error text, so a content comparison fails
        // with the reason shown instead of throwing.
        return text.ok() ? text.value() : "<unreadable: " + text.error() + ">";
    }
    static bool exists(const std::string &path) {
        struct stat st;
        // lstat does not follow symlinks, so a dangling symlink still counts as existing.
        return lstat(path.c_str(), &st) == 0;
    }
    // Names in a directory (for spotting leftovers such as temporary copies).
    static std::vector<std::string> entries(const std::string &dir);

    // m_dir is declared first, so it is destroyed last, after jobs and auth have released their
    // objects.
    TempDir m_dir;
    std::shared_ptr<JobService> jobs;
    std::shared_ptr<AuthService> auth;
};

}  // namespace vaxo

#include <dirent.h>
#include <algorithm>

inline std::vector<std::string> vaxo::ExportFixture::entries(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened yields an empty list.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // Sorting makes the result independent of readdir order, so it can be compared with a fixed
    // vector.
    std::sort(names.begin(), names.end());
    return names;
}
