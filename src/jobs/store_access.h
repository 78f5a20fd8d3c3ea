#pragma once
// The way into one database file for everyone in this process who shares it: writes go to the
// file's one writer (a shared commit, see GroupCommitWriter), reads to read-only connections that
// wait on no writer. Each write body is one atomic unit; the caller says whether it must be on the
// disk before the answer (Durability). Several owners may hold accesses to the same writer, each
// with its own text for a store it has found half-changed.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/guarded.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/group_commit.h"
#include "jobs/read_connections.h"

namespace vaxo {

class StoreAccess {
public:
    StoreAccess(std::shared_ptr<GroupCommitWriter> writer, std::shared_ptr<ReadConnections> readers,
                std::string poisoned_text)
        : m_writer(std::move(writer)), m_readers(std::move(readers)), m_poisoned_text(std::move(poisoned_text)) {}
    StoreAccess(const StoreAccess &) = delete;
    StoreAccess &operator=(const StoreAccess &) = delete;

    // Runs fn(Database&) as one write of the writer's next commit and answers its value as a
    // Result (a Result answered by fn is passed through). A failure answered by fn undoes its
    // statements; a commit that fails answers the commit's error. An exception out of fn poisons
    // this access (and the writer) and goes on to the caller.
    template <typename Fn>
    auto write(Durability durability, Fn &&fn) {
        using Raw = std::invoke_result_t<Fn &, Database &>;
        using R = typename detail::AsResult<Raw>::type;
        if (m_poisoned.load())
            return R(make_error(m_poisoned_text));
        std::optional<R> answer;
        try {
            Status written = m_writer->write(
                [&](Database &db) -> Status {
                    if constexpr (std::is_void_v<Raw>) {
                        fn(db);
                        answer.emplace();
                        return {};
                    } else {
                        answer.emplace(R(fn(db)));
                        if (answer->is_error())
                            return make_error(answer->error());
                        return {};
                    }
                },
                durability);
            if (written.is_error() && (!answer || answer->ok()))
                return R(make_error(written.error()));
        } catch (...) {
            m_poisoned.store(true);
            throw;
        }
        return std::move(*answer);
    }

    // A synced write (the writer's turn is the lock).
    template <typename Fn>
    auto with_locked(Fn &&fn) {
        return write(Durability::Synced, std::forward<Fn>(fn));
    }

    // Runs fn(Database&) on a read-only connection and answers its value as a Result.
    template <typename Fn>
    auto read(Fn &&fn) {
        using Raw = std::invoke_result_t<Fn &, Database &>;
        using R = typename detail::AsResult<Raw>::type;
        if (m_poisoned.load())
            return R(make_error(m_poisoned_text));
        return m_readers->with([&](Database &db) -> R {
            if constexpr (std::is_void_v<Raw>) {
                fn(db);
                return R();
            } else {
                return R(fn(db));
            }
        });
    }

    // Marks the store as left half-changed (tests use it): every later read and write answers the
    // poisoned text.
    void poison() { m_poisoned.store(true); }
    bool is_poisoned() const { return m_poisoned.load(); }

    const std::shared_ptr<GroupCommitWriter> &writer() const { return m_writer; }
    const std::shared_ptr<ReadConnections> &readers() const { return m_readers; }

private:
    std::shared_ptr<GroupCommitWriter> m_writer;
    std::shared_ptr<ReadConnections> m_readers;
    std::string m_poisoned_text;
    std::atomic<bool> m_poisoned{false};
};

}  // namespace vaxo
