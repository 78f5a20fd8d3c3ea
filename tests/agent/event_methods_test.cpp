// events.subscribe, events.next and events.unsubscribe over a backend in memory, with the wait
// measured on a clock of the test's own.
#include <gtest/gtest.h>

#include "agent_api/methods/event_methods.h"
#include "agent_jobs_fixture.h"

using namespace vaxo;

namespace {

// A clock that only moves when events.next pauses; each pause can run a step of the test.
struct TestClock {
    // Exercises events.subscribe, events.next and events.unsubscribe against the in-memory backend
    // of AgentJobsFixture. A subscription lives in the runtime's locked subscription table with a
    // cursor. events.next reads backend events after that cursor and may wait for more.
    // events.next is called directly through events_next_with with TestClock's clock, so a wait
    // never sleeps. Each pause advances now, adds to paused, and runs on_pause, which lets a test
    // record an event mid-wait. The other methods go through the fixture's call_method and
    // call_as.
    std::chrono::steady_clock::time_point now{};
    // Total pause time since a test last reset it. Measured tests zero it before each call.
    std::chrono::milliseconds paused{0};
    // Runs after the pause has been counted, so an event it records is seen on the next check of
    // the wait.
    std::function<void()> on_pause;

    // Both callbacks capture this, so the TestClock must outlive the clock; the fixture keeps it
    // as a member.
    EventWaitClock clock() {
        return EventWaitClock{[this] { return now; },
                              [this](std::chrono::milliseconds pause) {
                                  now += pause;
                                  paused += pause;
                                  if (on_pause)
                                      on_pause();
                              }};
    }
};

class EventMethods : public AgentJobsFixture {
protected:
    // Default topics are the job topic. Members of extra replace the defaults, so passing topics
    // overrides them. Returns "" after a recorded failure when there is no result.
    std::string subscribe(const Json &extra = Json::object(), const std::string &session = "") {
        Json params{{"topics", {kJobEventTopic}}};
        for (auto &[key, value] : extra.items())
            params[key] = value;
        // An empty session stands for the fixture's own m_session.
        Json reply = call_as(session.empty() ? m_session : session, "events.subscribe", params);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply["result"].value("subscription_id", "");
    }
    // events.next on the test clock.
    Json next(const std::string &id, const Json &extra = Json::object(), const std::string &session = "") {
        Json params{{"protocol_version", "1.0"}, {"session_id", session.empty() ? m_session : session}, {"subscription_id", id}};
        for (auto &[key, value] : extra.items())
            params[key] = value;
        // The request is built by hand because events_next_with takes the request itself, not a
        // wire line.
        JsonRpcRequest request{"2.0", 1, "events.next", params};
        auto answered = events_next_with(*m_runtime, request, session.empty() ? m_session : session, m_clock.clock());
        // Errors are put in the same shape as call_method replies, so error_data and agent_error
        // compare both paths alike.
        if (answered.is_error())
            return Json{{"error", {{"data", agent_error(answered.error().code.c_str(), answered.error().message_key.c_str(),
                                                        answered.error().retryable)}}}};
        return Json{{"result", answered.value().result}};
    }
    static std::vector<int64_t> sequences(const Json &reply) {
        std::vector<int64_t> found;
        for (const Json &event : reply["result"]["items"])
            found.push_back(event["sequence"]);
        return found;
    }
    // The backend numbers events from 1 upward in the order they are added, as the sequence checks
    // show.
    void add_events(int count) {
        for (int i = 0; i < count; ++i)
            m_backend->add_event(job_value("job-" + std::to_string(i), "running"));
    }
    // table.at fails on an unknown id, so call this only for a live subscription.
    int64_t cursor_of(const std::string &id) {
        return m_runtime->subscriptions()
            .with_locked([&](SubscriptionMap &table) { return table.at(id).cursor; })
            .value();
    }

    TestClock m_clock;
};

}  // namespace

TEST_F(EventMethods, TopicsMustBeOneToSixteenTextsOfOneTo128Bytes) {
    const Json invalid = agent_error("protocol_incompatible", "agent.events.topics_invalid", false);
    // Each refused case breaks one bound: 0 or 17 topics, an empty or 129-byte topic, a non-text
    // topic, or a value that is not a list.
    const std::vector<std::pair<const char *, Json>> refused = {
        {"empty list", Json::array()},
        {"seventeen topics", Json(std::vector<std::string>(17, "t"))},
        {"an empty topic", Json::array({""})},
        {"129 bytes", Json::array({std::string(129, 'x')})},
        {"a number", Json::array({1})},
        {"a text, not a list", kJobEventTopic},
        {"null", nullptr},
    };
    for (const auto &[name, topics] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_data(call_method("events.subscribe", {{"topics", topics}})), invalid);
    }
    // The upper bounds exactly: 16 topics of 128 bytes each are accepted and echoed back
    // unchanged.
    Json most = std::vector<std::string>(16, std::string(128, 'x'));
    Json accepted = call_method("events.subscribe", {{"topics", most}});
    EXPECT_EQ(accepted["result"]["topics"], most);
    // rfind at position 0 checks for the sub- prefix.
    EXPECT_EQ(accepted["result"]["subscription_id"].get<std::string>().rfind("sub-", 0), 0u);
}

TEST_F(EventMethods, TheStartPositionIsANonNegativeInteger) {
    // An after_sequence that is not a non-negative integer falls back to 0 rather than being
    // refused. A null here means the member is left out.
    const std::vector<std::pair<Json, int64_t>> cases = {{-5, 0}, {2.5, 0}, {"7", 0}, {7, 7}, {nullptr, 0}};
    for (const auto &[after, start] : cases) {
        SCOPED_TRACE(after.dump());
        Json params{{"topics", {kJobEventTopic}}};
        if (!after.is_null())
            params["after_sequence"] = after;
        EXPECT_EQ(call_method("events.subscribe", params)["result"]["after_sequence"], start);
    }
}

// The other session's subscription does not count against this session's limit of eight.
TEST_F(EventMethods, ANinthSubscriptionEvictsTheSessionsSmallestId) {
    std::string other_session = open_session(kJobsNow)["session_id"];
    std::string others = subscribe({}, other_session);
    std::vector<std::string> own;
    for (int i = 0; i < 8; ++i)
        own.push_back(subscribe());
    // Sorted so front() is the smallest id, which the ninth subscription must evict.
    std::sort(own.begin(), own.end());
    std::string ninth = subscribe();
    // Copies the whole table out under its lock.
    auto table = m_runtime->subscriptions().with_locked([](SubscriptionMap &t) { return t; }).value();
    EXPECT_EQ(table.size(), 9u);  // the other session's one and eight of this session
    EXPECT_FALSE(table.count(own.front()));
    for (size_t i = 1; i < own.size(); ++i)
        EXPECT_TRUE(table.count(own[i]));
    EXPECT_TRUE(table.count(ninth));
    EXPECT_TRUE(table.count(others));
    // An evicted id answers exactly as an id that never existed.
    EXPECT_EQ(error_data(next(own.front())), agent_error("session_expired", "agent.events.subscription_unknown", false));
}

TEST_F(EventMethods, NextDeliversInOrderAndMovesTheCursor) {
    add_events(3);
    std::string id = subscribe();
    Json first = next(id);
    EXPECT_EQ(sequences(first), (std::vector<int64_t>{1, 2, 3}));
    // next_sequence is the last delivered sequence (3 here), not the one after it.
    EXPECT_EQ(first["result"]["next_sequence"], 3);
    EXPECT_EQ(first["result"]["subscription_id"], id);
    add_events(2);
    EXPECT_EQ(sequences(next(id)), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(cursor_of(id), 5);
    // Nothing new and no wait: at once, empty, at the cursor.
    Json none = next(id, {{"wait_ms", 0}});
    EXPECT_TRUE(none["result"]["items"].empty());
    EXPECT_EQ(none["result"]["next_sequence"], 5);
    // With nothing new and wait_ms 0, the call returns without a single pause.
    EXPECT_EQ(m_clock.paused.count(), 0);
}

TEST_F(EventMethods, TheWaitIsClampedAndEndsWhenAnEventArrives) {
    std::string id = subscribe();
    struct Case {
        Json wait_ms;
        int64_t waited_ms;
    };
    // 9000 is cut to 5000. A wait that is negative, fractional or a string means no wait. The
    // numbers fit 50 ms pauses: 120 takes three pauses, 150 in all, as does the arrival on the
    // third pause below.
    for (const Case &c : std::vector<Case>{{9000, 5000}, {120, 150}, {-3, 0}, {2.5, 0}, {"100", 0}}) {
        SCOPED_TRACE(c.wait_ms.dump());
        m_clock.paused = std::chrono::milliseconds(0);
        Json reply = next(id, {{"wait_ms", c.wait_ms}});
        EXPECT_TRUE(reply["result"]["items"].empty());
        EXPECT_EQ(m_clock.paused.count(), c.waited_ms);
    }
    // An event recorded during the wait ends it.
    m_clock.paused = std::chrono::milliseconds(0);
    int pauses = 0;
    // The third pause records an event, so the wait ends there instead of running to 5000.
    m_clock.on_pause = [&] {
        if (++pauses == 3)
            m_backend->add_event(job_value("job-1", "ready"));
    };
    Json arrived = next(id, {{"wait_ms", 5000}});
    EXPECT_EQ(sequences(arrived), std::vector<int64_t>{1});
    EXPECT_EQ(m_clock.paused.count(), 150);
}

TEST_F(EventMethods, AnotherTopicReceivesNothingAndWaitsTheFullTime) {
    add_events(2);
    // Starts after sequence 1 on a topic that none of the recorded events carry.
    std::string id = subscribe({{"topics", {"converter.export.event"}}, {"after_sequence", 1}});
    Json reply = next(id, {{"wait_ms", 400}});
    EXPECT_TRUE(reply["result"]["items"].empty());
    // With nothing delivered, next_sequence stays at the start position, 1.
    EXPECT_EQ(reply["result"]["next_sequence"], 1);
    EXPECT_EQ(m_clock.paused.count(), 400);
    // The backend is queried with exactly the subscribed topics.
    EXPECT_EQ(m_backend->calls().back().topics, std::vector<std::string>{"converter.export.event"});
}

// The limit is clamped to 1..200; a non-integer or missing limit gives 50. after_sequence 0 is
// passed each time, so all 250 events are available to every case.
TEST_F(EventMethods, TheBatchSizeIsClamped) {
    add_events(250);
    std::string id = subscribe();
    const std::vector<std::pair<Json, size_t>> cases = {{0, 1}, {1000, 200}, {-4, 1}, {"9", 50}, {nullptr, 50}, {7, 7}};
    for (const auto &[limit, count] : cases) {
        SCOPED_TRACE(limit.dump());
        Json extra{{"after_sequence", 0}};
        if (!limit.is_null())
            extra["limit"] = limit;
        EXPECT_EQ(next(id, extra)["result"]["items"].size(), count);
    }
}

TEST_F(EventMethods, AnExplicitStartRereadsOrSkipsWithoutMovingTheCursorBack) {
    add_events(40);
    std::string id = subscribe();
    // A plain call delivers everything, moving the cursor to 40.
    EXPECT_EQ(next(id)["result"]["next_sequence"], 40);
    // Below the cursor: events 11 to 40 again, the cursor stays at 40.
    EXPECT_EQ(sequences(next(id, {{"after_sequence", 10}})).front(), 11);
    EXPECT_EQ(cursor_of(id), 40);
    // Beyond everything: answers the position asked for and moves the cursor there.
    Json skipped = next(id, {{"after_sequence", 100}});
    EXPECT_TRUE(skipped["result"]["items"].empty());
    EXPECT_EQ(skipped["result"]["next_sequence"], 100);
    EXPECT_EQ(cursor_of(id), 100);
    add_events(70);  // 41 .. 110
    // The cursor is at 100, so delivery starts at 101 and skips 41 to 100 even though they now
    // exist.
    EXPECT_EQ(sequences(next(id)).front(), 101);
}

TEST_F(EventMethods, AnotherSessionsSubscriptionIsUnknownToIt) {
    add_events(1);
    std::string id = subscribe();
    std::string other = open_session(kJobsNow)["session_id"];
    // Another session's id looks unknown rather than forbidden.
    EXPECT_EQ(error_data(next(id, {}, other)), agent_error("session_expired", "agent.events.subscription_unknown", false));
    // Unsubscribing from the wrong session is not an error. It reports false and leaves the
    // subscription in place, as the next line shows.
    EXPECT_EQ(call_as(other, "events.unsubscribe", {{"subscription_id", id}})["result"],
              Json({{"subscription_id", id}, {"unsubscribed", false}}));
    EXPECT_EQ(sequences(next(id)), std::vector<int64_t>{1});
    EXPECT_EQ(call_method("events.unsubscribe", {{"subscription_id", id}})["result"],
              Json({{"subscription_id", id}, {"unsubscribed", true}}));
    // A second unsubscribe also reports false instead of failing.
    EXPECT_EQ(call_method("events.unsubscribe", {{"subscription_id", id}})["result"]["unsubscribed"], false);
    EXPECT_EQ(error_data(next(id)), agent_error("session_expired", "agent.events.subscription_unknown", false));
}

TEST_F(EventMethods, ASubscriptionIdMustBeANonEmptyText) {
    const Json missing = agent_error("protocol_incompatible", "agent.events.subscription_missing", false);
    // An empty string, a number and null all give the same missing error, for both methods.
    for (const Json &id : {Json(""), Json(5), Json(nullptr)}) {
        SCOPED_TRACE(id.dump());
        EXPECT_EQ(error_data(call_method("events.next", {{"subscription_id", id}})), missing);
        EXPECT_EQ(error_data(call_method("events.unsubscribe", {{"subscription_id", id}})), missing);
    }
}

TEST_F(EventMethods, AFailedReadLeavesTheCursorAndDropsTheBackendsText) {
    add_events(2);
    std::string id = subscribe({{"after_sequence", 1}});
    // The backend's error text carries a path, and the reply must not pass it on.
    m_backend->fail("events_since", "decode job event: at /secret/jobs.sqlite3");
    Json reply = next(id, {{"after_sequence", 2}});
    EXPECT_EQ(error_data(reply), agent_error("engine_unavailable", "agent.events.read_failed", true));
    EXPECT_EQ(reply.dump().find("secret"), std::string::npos);
    // The cursor stays at its subscribe start, 1, because the failed read moves nothing.
    EXPECT_EQ(cursor_of(id), 1);
}

TEST_F(EventMethods, APoisonedSubscriptionTableAnswersRetryably) {
    std::string id = subscribe();
    // After poisoning, every events method answers with a retryable engine_unavailable error.
    m_runtime->subscriptions().poison();
    const Json unavailable = agent_error("engine_unavailable", "agent.events.state_unavailable", true);
    EXPECT_EQ(error_data(call_method("events.subscribe", {{"topics", {kJobEventTopic}}})), unavailable);
    EXPECT_EQ(error_data(next(id)), unavailable);
    EXPECT_EQ(error_data(call_method("events.unsubscribe", {{"subscription_id", id}})), unavailable);
}

TEST_F(EventMethods, EveryDeliveredJobIsRedacted) {
    // Every job in the store, the page's and other sessions' included, in the same way.
    m_backend->add_event(job_value("job-page", "ready", {{"stdout", R"({"output_path":"/secret/o.glb"})"}, {"input", "/secret/in/a.obj"}}));
    m_backend->add_event(job_value("job-x", "failed", {{"stderr", "/secret/trace"}, {"input", "/"}}));
    std::string id = subscribe();
    Json reply = next(id);
    ASSERT_EQ(reply["result"]["items"].size(), 2u);
    for (const Json &event : reply["result"]["items"]) {
        for (const char *gone : {"stdout", "stderr", "input"})
            EXPECT_FALSE(event["job"].contains(gone)) << gone;
        EXPECT_EQ(event["topic"], kJobEventTopic);
    }
    EXPECT_EQ(reply["result"]["items"][0]["job"]["input_name"], "a.obj");
    EXPECT_EQ(reply["result"]["items"][0]["job_id"], "job-page");
    // An input of "/" has no last part, so input_name is left out.
    EXPECT_FALSE(reply["result"]["items"][1]["job"].contains("input_name"));
    EXPECT_EQ(reply.dump().find("secret"), std::string::npos);
}

// Only object values under job or payload of an object event are rewritten. Other members, arrays,
// plain text and non-object job values come back unchanged.
TEST(RedactEvent, RedactsJobAndPayloadMembersOnly) {
    const Json job{{"job_id", "j"}, {"input", "/a/b.obj"}, {"stdout", "x"}, {"stderr", "y"}};
    const Json redacted{{"job_id", "j"}, {"input_name", "b.obj"}};
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"job", job}, {"sequence", 1}}, {{"job", redacted}, {"sequence", 1}}},
        {{{"payload", job}}, {{"payload", redacted}}},
        {{{"job", job}, {"payload", job}}, {{"job", redacted}, {"payload", redacted}}},
        {{{"other", job}}, {{"other", job}}},
        {Json::array({job}), Json::array({job})},
        {"text", "text"},
        {{{"job", "not an object"}}, {{"job", "not an object"}}},
    };
    for (const auto &[event, expected] : cases)
        EXPECT_EQ(redact_event(event), expected) << event.dump();
}

// With no random bytes no subscription id can be made, so the call fails retryably and the table
// stays empty.
TEST_F(EventMethods, AFailingRandomSourceAddsNoSubscription) {
    m_runtime->set_random_source([](uint8_t *, size_t) -> Status { return make_error("getrandom: no entropy"); });
    EXPECT_EQ(error_data(call_method("events.subscribe", {{"topics", {kJobEventTopic}}})),
              agent_error("engine_unavailable", "agent.events.state_unavailable", true));
    EXPECT_TRUE(m_runtime->subscriptions().with_locked([](SubscriptionMap &table) { return table.empty(); }).value());
}
