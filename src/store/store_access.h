#pragma once
// The one way into a database file for everyone in this process who shares it: writes go to the
// file's one writer (a shared commit, see GroupCommitWriter), reads to read-only connections that
// wait on no writer. Each write body is one atomic unit (the writer's transaction: a body opens
// none of its own); the caller says whether it must be on the disk before the answer
// (Durability). A store found half-changed answers every later read and write with the owner's
// text and kStorePoisonedCode.
//
// A file has one access in a process, made where its owner opens it (open_store): a second one
// would be a second writer, meeting the first on the file's lock, and is refused.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/files.h"
#include "core/guarded.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "store/group_commit.h"
#include "store/read_connections.h"
#include "store/store_stamp.h"

namespace vaxo {

// This process's claim on a store file, held by its one access: while it lasts the file takes no
// second one.
class StoreClaim {
public:
    // Claims the file at `path`; refused while it is claimed (by its identity, whatever the name).
    static Result<StoreClaim> take(const std::string &path);
    StoreClaim(StoreClaim &&other) noexcept : m_file(std::exchange(other.m_file, std::nullopt)) {}
    StoreClaim &operator=(StoreClaim &&) = delete;
    ~StoreClaim();

private:
    explicit StoreClaim(FileIdentity file) : m_file(file) {}
    std::optional<FileIdentity> m_file;
};

class StoreAccess {
public:
    // The most read connections open at once; they are opened together at start-up, so the
    // process's descriptors stay as they were then.
    static constexpr size_t kMostReaders = 8;

    // The file's access, starting on a connection its owner has opened (and prepared); the readers
    // open the same file. poisoned_text is what a half-changed store answers. Refused while the
    // file has an access in this process already.
    static Result<std::shared_ptr<StoreAccess>> open(Database connection, std::string poisoned_text);
    // The same with the file claimed already (before its owner's first look at it).
    static std::shared_ptr<StoreAccess> on(StoreClaim claim, Database connection, std::string poisoned_text);
    StoreAccess(const StoreAccess &) = delete;
    StoreAccess &operator=(const StoreAccess &) = delete;

    // Keeps lazy batches within the reserve; set before the first write.
    void set_number_reserve(NumberReserve reserve) { m_writer->set_number_reserve(std::move(reserve)); }

    // Runs fn(Database&) as one write of the writer's next commit and answers its value as a
    // Result (a Result answered by fn is passed through). A failure answered by fn undoes its
    // statements; a commit that fails answers the commit's error. An exception out of fn poisons
    // the store and goes on to the caller.
    template <typename Fn>
    auto write(Durability durability, Fn &&fn) {
        using Raw = std::invoke_result_t<Fn &, Database &>;
        using R = typename detail::AsResult<Raw>::type;
        if (m_poisoned.load())
            return R(poisoned_error());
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
                return R(written.release_error());
        } catch (...) {
            m_poisoned.store(true);
            throw;
        }
        return std::move(*answer);
    }

    // A write that is on the disk before the answer.
    template <typename Fn>
    auto write_synced(Fn &&fn) {
        return write(Durability::Synced, std::forward<Fn>(fn));
    }

    // Runs fn(Database&) on a read-only connection and answers its value as a Result. fn makes no
    // other read meanwhile (the connections are bounded).
    template <typename Fn>
    auto read(Fn &&fn) {
        using Raw = std::invoke_result_t<Fn &, Database &>;
        using R = typename detail::AsResult<Raw>::type;
        if (m_poisoned.load())
            return R(poisoned_error());
        return m_readers->with([&](Database &db) -> R {
            if constexpr (std::is_void_v<Raw>) {
                fn(db);
                return R();
            } else {
                return R(fn(db));
            }
        });
    }

    // Opens the read connections now if they are not open; the library's message when one
    // cannot be.
    Status open_readers() { return m_readers->open_ahead(kMostReaders); }
    // Closes the idle read connections (tests use it to see the next opening).
    void close_idle_readers() { m_readers->close_idle(); }
    size_t open_readers_count() const { return m_readers->open_count(); }

    // Marks the store as left half-changed (tests use it): every later read and write answers the
    // poisoned text.
    void poison() { m_poisoned.store(true); }

    // Whether the store was found half-changed (every read and write answers so).
    bool poisoned() const { return m_poisoned.load(); }
    // The stamp of the file and its log now: whether anyone committed since an earlier one.
    StoreStamp stamp() const { return StoreStamp::take(m_readers->path()); }

    // How many reads were asked of the read connections (for tests).
    size_t reads() const { return m_readers->reads(); }
    // How many commits were synced and lazy (for tests and benchmarks).
    size_t synced_commits() const { return m_writer->synced_commits(); }
    size_t lazy_commits() const { return m_writer->lazy_commits(); }

private:
    StoreAccess(StoreClaim claim, const std::string &path, Database connection, std::string poisoned_text);
    Error poisoned_error() const { return Error{m_poisoned_text, kStorePoisonedCode}; }

    StoreClaim m_claim;  // given up last, once the writer's and readers' connections have closed
    std::shared_ptr<GroupCommitWriter> m_writer;
    std::shared_ptr<ReadConnections> m_readers;
    std::string m_poisoned_text;
    std::atomic<bool> m_poisoned{false};
};

// Whether a failure is the answer of a store left half-changed.
inline bool is_store_poisoned(const Error &error) { return error.code == kStorePoisonedCode; }

}  // namespace vaxo
