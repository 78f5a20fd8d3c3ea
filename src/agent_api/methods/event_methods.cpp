/*
 * Implements the three event methods over the runtime's in-memory subscription table. Subscribe
 * checks the topics and stores a new id with a starting cursor. Next polls the job backend for
 * events after a cursor, redacts them and raises the stored cursor. Unsubscribe removes an entry.
 * Every table access checks the owning session, so one session cannot read or drop another's
 * subscription, and no runtime lock is held while the backend is asked or the wait sleeps.
 */
#include "agent_api/methods/event_methods.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"

namespace vaxo {

namespace {

constexpr size_t kMaxTopics = 16;
constexpr size_t kMaxTopicBytes = 128;
constexpr size_t kMaxSubscriptionsPerSession = 8;
constexpr int64_t kDefaultBatch = 50;
constexpr int64_t kMaxBatch = 200;
// events.next waits at most five seconds and rechecks the backend every 50 ms, so one call asks
// the backend roughly a hundred times at most.
constexpr int64_t kMaxWaitMs = 5000;
constexpr std::chrono::milliseconds kPollInterval{50};

AgentMethodError topics_invalid() {
    return AgentMethodError::make("protocol_incompatible", "agent.events.topics_invalid", false);
}
AgentMethodError subscription_missing() {
    return AgentMethodError::make("protocol_incompatible", "agent.events.subscription_missing", false);
}
// An unknown id and an id owned by another session both give this error, so a session cannot tell
// whether another's subscription exists.
AgentMethodError subscription_unknown() {
    return AgentMethodError::make("session_expired", "agent.events.subscription_unknown", false);
}
AgentMethodError events_state_unavailable() {
    return AgentMethodError::make("engine_unavailable", "agent.events.state_unavailable", true);
}

// A params value that is not an object and a missing key both yield null, so callers treat them
// alike.
const Json *member(const Json &params, const char *key) {
    if (!params.is_object())
        return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

// A present member that json_as_i64 cannot read counts as absent, so the caller's default applies.
std::optional<int64_t> integer_member(const Json &params, const char *key) {
    const Json *value = member(params, key);
    return value ? json_as_i64(*value) : std::nullopt;
}

AgentResult<std::vector<std::string>> read_topics(const Json &params) {
    const Json *topics = member(params, "topics");
    // Topics must be a non-empty array of at most 16 strings, each 1 to 128 bytes; one bad entry
    // rejects the whole list.
    if (!topics || !topics->is_array() || topics->empty() || topics->size() > kMaxTopics)
        return topics_invalid();
    std::vector<std::string> read;
    for (const Json &topic : *topics) {
        if (!topic.is_string())
            return topics_invalid();
        const std::string &text = topic.get_ref<const std::string &>();
        if (text.empty() || text.size() > kMaxTopicBytes)
            return topics_invalid();
        read.push_back(text);
    }
    return read;
}

AgentResult<std::string> subscription_id_param(const Json &params) {
    const Json *id = member(params, "subscription_id");
    if (!id || !id->is_string() || id->get_ref<const std::string &>().empty())
        return subscription_missing();
    return id->get<std::string>();
}

// The largest integer `sequence` among the events, or `fallback` when none has one.
int64_t last_sequence(const std::vector<Json> &events, int64_t fallback) {
    // Example: sequences 7, 12 and 9 give 12. Events without an integer sequence are skipped, and
    // a batch with none keeps the fallback.
    std::optional<int64_t> largest;
    for (const Json &event : events) {
        const Json *sequence = member(event, "sequence");
        std::optional<int64_t> number = sequence ? json_as_i64(*sequence) : std::nullopt;
        if (number && (!largest || *number > *largest))
            largest = number;
    }
    return largest.value_or(fallback);
}

}  // namespace

EventWaitClock EventWaitClock::steady() {
    return EventWaitClock{[] { return std::chrono::steady_clock::now(); },
                          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

Json redact_event(Json event) {
    if (!event.is_object())
        return event;
    // Both members, when present, pass through redact_job; every other member stays as received.
    for (const char *key : {"job", "payload"}) {
        auto found = event.find(key);
        if (found != event.end())
            *found = redact_job(std::move(*found));
    }
    return event;
}

void persist_subscription_cursor(AgentRuntime &runtime, const std::string &subscription_id, int64_t sequence) {
    ignore_failure(runtime.subscriptions().with_locked([&](SubscriptionMap &table) {
        auto found = table.find(subscription_id);
        if (found != table.end())
            found->second.cursor = std::max(found->second.cursor, sequence);
    }), "a poisoned lock fails the next use too, which answers it");
}

AgentResult<JsonRpcResponse> events_subscribe(AgentRuntime &runtime, const JsonRpcRequest &request,
                                              const std::string &session_id, int64_t) {
    std::vector<std::string> topics = TRY(read_topics(request.params));
    // A negative after_sequence is raised to 0, and an absent one starts at 0.
    int64_t start = std::max<int64_t>(integer_member(request.params, "after_sequence").value_or(0), 0);
    // The id is drawn before the lock, so a failing random source leaves the table untouched.
    auto id = runtime.new_opaque_id("sub");
    if (id.is_error())
        return events_state_unavailable();

    auto stored = runtime.subscriptions().with_locked([&](SubscriptionMap &table) {
        std::vector<std::string> own;
        for (const auto &[existing, subscription] : table)
            if (subscription.session_id == session_id)
                own.push_back(existing);  // the map keeps them in ascending byte order
        // At the limit, enough of the session's lowest ids are erased to leave seven, which makes
        // room for the new one. Example: eight existing ids erase own[0] only.
        if (own.size() >= kMaxSubscriptionsPerSession)
            for (size_t i = 0; i < own.size() - (kMaxSubscriptionsPerSession - 1); ++i)
                table.erase(own[i]);
        table[id.value()] = EventSubscription{session_id, topics, start};
    });
    if (stored.is_error())
        return events_state_unavailable();
    return JsonRpcResponse::make(request.id,
                                 Json{{"after_sequence", start}, {"subscription_id", id.value()}, {"topics", topics}});
}

AgentResult<JsonRpcResponse> events_next(AgentRuntime &runtime, const JsonRpcRequest &request,
                                         const std::string &session_id, int64_t) {
    return events_next_with(runtime, request, session_id, EventWaitClock::steady());
}

AgentResult<JsonRpcResponse> events_next_with(AgentRuntime &runtime, const JsonRpcRequest &request,
                                              const std::string &session_id, const EventWaitClock &clock) {
    const Json &params = request.params;
    std::string id = TRY(subscription_id_param(params));
    auto looked_up = runtime.subscriptions().with_locked([&](SubscriptionMap &table) -> std::optional<EventSubscription> {
        auto found = table.find(id);
        if (found == table.end() || found->second.session_id != session_id)
            return std::nullopt;
        return found->second;
    });
    if (looked_up.is_error())
        return events_state_unavailable();
    if (!looked_up.value())
        return subscription_unknown();
    const EventSubscription subscription = std::move(*looked_up.value());

    // An explicit after_sequence overrides the stored cursor; without one, delivery continues from
    // the cursor.
    int64_t start = std::max<int64_t>(integer_member(params, "after_sequence").value_or(subscription.cursor), 0);
    // Example: limit 0 becomes 1, 500 becomes 200 and an absent limit becomes 50. wait_ms is
    // clamped to 0 through 5000.
    int64_t batch = std::clamp<int64_t>(integer_member(params, "limit").value_or(kDefaultBatch), 1, kMaxBatch);
    int64_t wait_ms = std::clamp<int64_t>(integer_member(params, "wait_ms").value_or(0), 0, kMaxWaitMs);
    auto deadline = clock.now() + std::chrono::milliseconds(wait_ms);
    auto backend = TRY(backend_required(runtime));

    // A plain poll; no lock of the runtime is held while the backend is asked or while waiting.
    for (;;) {
        // The topics come from the copied subscription, so an unsubscribe during the wait does not
        // stop this call.
        auto events = backend->events_since(start, subscription.topics, batch);
        if (events.is_error())
            return AgentMethodError::make("engine_unavailable", "agent.events.read_failed", true);
        if (!events->empty()) {
            // The batch's largest sequence, or start when none has one, becomes both the answer's
            // next_sequence and the stored cursor.
            int64_t next = last_sequence(events.value(), start);
            Json items = Json::array();
            for (Json &event : events.value())
                items.push_back(redact_event(std::move(event)));
            // persist_subscription_cursor never lowers the cursor, so a call with an older
            // after_sequence cannot move it back.
            persist_subscription_cursor(runtime, id, next);
            return JsonRpcResponse::make(request.id,
                                         Json{{"items", std::move(items)}, {"next_sequence", next}, {"subscription_id", id}});
        }
        // The deadline is checked only after a read, so a wait_ms of 0 still asks the backend
        // once.
        if (clock.now() >= deadline)
            break;
        clock.pause(kPollInterval);
    }
    // When the wait ends empty, the cursor is raised to start, so an explicit after_sequence ahead
    // of the cursor is kept.
    persist_subscription_cursor(runtime, id, start);
    return JsonRpcResponse::make(request.id,
                                 Json{{"items", Json::array()}, {"next_sequence", start}, {"subscription_id", id}});
}

AgentResult<JsonRpcResponse> events_unsubscribe(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                const std::string &session_id, int64_t) {
    std::string id = TRY(subscription_id_param(request.params));
    auto removed = runtime.subscriptions().with_locked([&](SubscriptionMap &table) {
        auto found = table.find(id);
        // Another session's id answers unsubscribed false, the same as an unknown id, rather than
        // an error.
        if (found == table.end() || found->second.session_id != session_id)
            return false;
        table.erase(found);
        return true;
    });
    if (removed.is_error())
        return events_state_unavailable();
    return JsonRpcResponse::make(request.id, Json{{"subscription_id", id}, {"unsubscribed", removed.value()}});
}

}  // namespace vaxo
