#pragma once
// A data directory with a job service on the fake engine, and helpers to follow jobs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/sqlite.h"
#include "jobs/job_service.h"
#include "test_support/query_text.h"
#include "test_support/temp_dir.h"

namespace vaxo {

// Sets environment variables for the duration of a test (the fake engine inherits them).
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char *, std::string>> values) {
        for (auto &[k, v] : values)
            set(k, v);
    }
    void set(const char *name, const std::string &value) {
        if (!m_saved.count(name)) {
            const char *old = getenv(name);
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto &[k, v] : m_saved) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

inline bool is_ended_status(const std::string &status) {
    return status == "ready" || status == "failed" || status == "cancelled" || status == "interrupted";
}

class JobFixture : public ::testing::Test {
protected:
    std::string data_dir() const { return m_dir.path() + "/data"; }
    std::string database_path() const { return data_dir() + "/jobs.sqlite3"; }
    std::string input_file() const { return m_dir.path() + "/input.obj"; }

    // The clean-ups that wait for a trusted clock run at once here, unless the test gives its own
    // timing (the application waits a few minutes).
    static RetentionTiming immediate_retention() {
        RetentionTiming timing;
        timing.confirm_after = std::chrono::milliseconds(0);
        return timing;
    }

    std::shared_ptr<JobService> open_service(const std::string &engine = FAKE_ENGINE_PATH,
                                             RetentionTiming retention = immediate_retention()) {
        auto opened = JobService::open(database_path(), engine, std::move(retention));
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
        return opened.ok() ? opened.release_value() : nullptr;
    }

    ConversionRequest request(const std::string &to = "glb", const std::string &output = "") const {
        ConversionRequest r;
        r.input = input_file();
        r.to = to;
        r.output = output;
        return r;
    }

    // Polls until the predicate holds for the job (or the time runs out).
    JobSnapshot wait_for(JobService &service, const std::string &job_id,
                         const std::function<bool(const JobSnapshot &)> &done, int timeout_ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        JobSnapshot last;
        while (std::chrono::steady_clock::now() < deadline) {
            auto job = service.get(job_id);
            if (job.ok() && job.value()) {
                last = *job.value();
                if (done(last))
                    return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job " << job_id << " stuck in " << last.status << " (" << last.message << ")";
        return last;
    }

    // Waits for an ended status and for the worker thread to be gone (a ready job is marked ready
    // before its artifact is registered and its last event written).
    JobSnapshot wait_until_ended(JobService &service, const std::string &job_id) {
        wait_for(service, job_id, [&](const JobSnapshot &j) {
            bool worker_gone = service.cancel_flags()
                                   ->with_locked([&](auto &flags) { return flags.count(job_id) == 0; })
                                   .value_or(true);
            return is_ended_status(j.status) && worker_gone;
        });
        return service.get(job_id).value().value_or(JobSnapshot{});
    }

    // A second connection to the same database, for looking at rows directly.
    Database inspect() {
        auto db = Database::open(database_path());
        EXPECT_TRUE(db.ok());
        return db.release_value();
    }

    TempDir m_dir;
};


}  // namespace vaxo
