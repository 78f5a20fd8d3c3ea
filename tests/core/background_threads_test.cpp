// The joined thread set: bodies on named threads, idle threads reused, and every thread ended by
// the set's end.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/background_threads.h"

using namespace vaxo;

namespace {

// Upper bound for every wait here, so a set that misbehaves fails the test instead of hanging it.
constexpr std::chrono::seconds kLimit{20};
// An idle limit no test outlasts, so idle threads stay until the set ends or is joined.
constexpr std::chrono::hours kNeverIdleOut{1};

// The kernel thread id, which is the name of the thread's entry under /proc/self/task.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string task_path(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

// The name a thread of this process carries, or "" once it has ended.
std::string thread_name(pid_t tid) {
    // Once the thread has ended the file is gone, the stream fails and line stays empty.
    std::ifstream comm(task_path(tid) + "/comm");
    std::string line;
    std::getline(comm, line);
    return line;
}

bool thread_exists(pid_t tid) { return std::filesystem::exists(task_path(tid)); }

// A thread is gone once the kernel drops its task: looked for until the limit.
bool thread_gone_within(pid_t tid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (thread_exists(tid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What the bodies saw of their own threads, and a gate that holds them until opened.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<pid_t> tids;
    std::vector<std::string> names;
    bool open = false;

    void note() {
        pid_t tid = current_tid();
        // Read on the body's own thread, so this is the name the set gave that thread for this
        // body.
        std::string name = thread_name(tid);
        std::lock_guard lock(mutex);
        tids.push_back(tid);
        names.push_back(name);
        changed.notify_all();
    }
    // Notes the body, then holds it until the gate opens (false when the limit passed first).
    bool note_and_hold() {
        note();
        std::unique_lock lock(mutex);
        // The predicate also covers a gate that opened before this body arrived, and spurious
        // wakeups.
        return changed.wait_for(lock, kLimit, [&] { return open; });
    }
    bool wait_for_count(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kLimit, [&] { return tids.size() >= count; });
    }
    void open_gate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(BackgroundThreads, AnIdleThreadRunsTheNextBodyUnderItsName) {
    Seen seen;
    BackgroundThreads threads("test-idle", kNeverIdleOut);
    // The third name is longer than the 15 characters a Linux thread name holds, so it is expected
    // to be cut to test-body-three.
    for (const char *name : {"test-body-one", "test-body-two", "test-body-three-is-long"}) {
        ASSERT_TRUE(threads.start(name, [&] { seen.note(); }).ok());
        // Joining after each start makes every body end before the next one begins, so the one
        // idle thread is free each time and is reused.
        ASSERT_TRUE(threads.join_all_within(kLimit));
        // tids is read without the lock only after the join, when no body can still be writing it.
        EXPECT_EQ(thread_name(seen.tids.back()), "test-idle") << "named idle between bodies";
    }
    EXPECT_EQ(seen.names, (std::vector<std::string>{"test-body-one", "test-body-two", "test-body-three"}));
    EXPECT_EQ(std::set<pid_t>(seen.tids.begin(), seen.tids.end()).size(), 1u) << "one thread ran them all";
}

TEST(BackgroundThreads, BodiesAtOnceEachGetAThreadWithoutWaitingBehindAnother) {
    struct Case {
        const char *name;
        std::chrono::milliseconds idle_limit;
    };
    const Case cases[] = {{"threads end with their bodies", std::chrono::milliseconds(0)},
                          {"idle threads are reused", kNeverIdleOut}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundThreads threads("test-idle", c.idle_limit);
        // A few threads idle first, so the bodies below find some of them free and start the rest.
        Seen warm;
        // Three bodies held at once force three threads. Once released they wait idle, or end at
        // once under the zero limit.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(threads.start("test-warm", [&] { (void)warm.note_and_hold(); }).ok());
        ASSERT_TRUE(warm.wait_for_count(3));
        warm.open_gate();
        ASSERT_TRUE(threads.join_all_within(kLimit));

        // Every body holds its thread until all of them run: one queued behind another never would.
        constexpr size_t kBodies = 24;
        Seen held;
        for (size_t i = 0; i < kBodies; ++i)
            ASSERT_TRUE(threads.start("test-held", [&] { EXPECT_TRUE(held.note_and_hold()); }).ok());
        EXPECT_TRUE(held.wait_for_count(kBodies));
        // A 1 ms join must fail while every body is held: join_all_within reports whether the
        // bodies ended and does not wait beyond its limit.
        EXPECT_FALSE(threads.join_all_within(std::chrono::milliseconds(1))) << "the bodies still run";
        held.open_gate();
        ASSERT_TRUE(threads.join_all_within(kLimit));
        // 24 distinct ids: no body ran on a thread that another held body still occupied.
        EXPECT_EQ(std::set<pid_t>(held.tids.begin(), held.tids.end()).size(), kBodies);
    }
}

TEST(BackgroundThreads, WhatABodyHoldsIsReleasedWhenItEndsAndItsThreadAfterTheIdleLimit) {
    struct Case {
        const char *name;
        std::chrono::milliseconds idle_limit;
    };
    const Case cases[] = {{"no idle limit", std::chrono::milliseconds(0)},
                          {"an idle limit", std::chrono::milliseconds(50)},
                          {"a long idle limit", kNeverIdleOut}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundThreads threads("test-idle", c.idle_limit);
        Seen seen;
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watched = held;
        // The body owns the only other reference to held, so watched expires only when the set
        // destroys the body after it has run.
        ASSERT_TRUE(threads.start("test-holder", [&seen, held = std::move(held)] { seen.note(); }).ok());
        ASSERT_TRUE(threads.join_all_within(kLimit));
        // Checked right after the join: the callable must already be gone by then, whatever its
        // thread does next.
        EXPECT_TRUE(watched.expired());
        pid_t tid = seen.tids.at(0);
        // With a zero or 50 ms limit the idle thread ends. With the hour limit it stays and
        // carries the set's name again.
        if (c.idle_limit < kNeverIdleOut) {
            EXPECT_TRUE(thread_gone_within(tid, kLimit));
        } else {
            EXPECT_EQ(thread_name(tid), "test-idle") << "waits for the next body";
        }
    }
}

TEST(BackgroundThreads, TheSetsEndEndsIdleThreadsAtOnce) {
    Seen seen;
    auto started = std::chrono::steady_clock::now();
    {
        BackgroundThreads threads("test-idle", kNeverIdleOut);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(threads.start("test-body", [&] { (void)seen.note_and_hold(); }).ok());
        ASSERT_TRUE(seen.wait_for_count(4));
        seen.open_gate();
        ASSERT_TRUE(threads.join_all_within(kLimit));
    }
    // Destroying the set must wake its idle threads instead of letting them wait out the hour
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit) << "not held for the idle limit";
    for (pid_t tid : seen.tids)
        EXPECT_TRUE(thread_gone_within(tid, kLimit));
}

TEST(BackgroundThreads, JoinAllEndsIdleThreadsAndTheSetRunsOn) {
    BackgroundThreads threads("test-idle", kNeverIdleOut);
    Seen seen;
    ASSERT_TRUE(threads.start("test-first", [&] { seen.note(); }).ok());
    // join_all ends idle threads even under the hour limit, yet the set still accepts bodies
    // afterwards.
    threads.join_all();
    EXPECT_TRUE(thread_gone_within(seen.tids.at(0), kLimit));
    ASSERT_TRUE(threads.start("test-second", [&] { seen.note(); }).ok());
    ASSERT_TRUE(threads.join_all_within(kLimit));
    // The second body runs under its own name, on a new thread, since join_all ended the first
    // one.
    EXPECT_EQ(seen.names.at(1), "test-second");
}

TEST(BackgroundThreads, JoiningWithinALimitAnswersWhetherEveryBodyEnded) {
    BackgroundThreads threads("test-idle", kNeverIdleOut);
    Seen seen;
    ASSERT_TRUE(threads.start("test-held", [&] { EXPECT_TRUE(seen.note_and_hold()); }).ok());
    ASSERT_TRUE(seen.wait_for_count(1));
    // A held body makes a 20 ms join answer false without ending the body; the later join succeeds
    // once the body is released.
    EXPECT_FALSE(threads.join_all_within(std::chrono::milliseconds(20)));
    seen.open_gate();
    EXPECT_TRUE(threads.join_all_within(kLimit));
}

TEST(BackgroundThreads, ASetReleasedByItsOwnBodyLetsThatThreadEnd) {
    // The hour converts to 3600000 ms, which is the count the trace shows for the second round.
    for (auto idle_limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(kNeverIdleOut)}) {
        SCOPED_TRACE(idle_limit.count());
        auto threads = std::make_shared<BackgroundThreads>("test-idle", idle_limit);
        Seen seen;
        // The body holds the last reference: the set ends on its own thread when the body is released.
        ASSERT_TRUE(threads->start("test-owner", [&seen, threads] { seen.note(); }).ok());
        threads.reset();
        ASSERT_TRUE(seen.wait_for_count(1));
        // The owning thread must still end, under both limits.
        EXPECT_TRUE(thread_gone_within(seen.tids.at(0), kLimit));
    }
}
