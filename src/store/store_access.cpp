/*
 * Keeps one access per store file in this process and builds that access. Claims live in a
 * process-wide set of device and inode pairs, so every name of one file meets the same claim. A
 * claim is taken before the access is built and leaves the set when its holder is destroyed. open
 * claims the file the connection names; on then starts the writer on that connection and a reader
 * pool on the same path.
 */
#include "store/store_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

namespace vaxo {

namespace {

std::mutex g_claims_mutex;
std::set<std::pair<dev_t, ino_t>> g_claims;  // guarded by g_claims_mutex

std::optional<FileIdentity> identity_of_file(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Result<StoreClaim> StoreClaim::take(const std::string &path) {
    auto file = identity_of_file(path);
    if (!file)
        return make_error("cannot claim the store " + path + ": " + os_message(errno));
    std::lock_guard lock(g_claims_mutex);
    // insert's second is false when the pair is present already, so a file claimed once is refused
    // until its claim ends.
    if (!g_claims.insert({file->device, file->inode}).second)
        return make_error("the store " + path +
                          " has its writer in this process already; a second one would meet it on the file's lock");
    return StoreClaim(*file);
}

StoreClaim::~StoreClaim() {
    // A claim that was moved from holds no file, so destroying it erases nothing.
    if (!m_file)
        return;
    std::lock_guard lock(g_claims_mutex);
    g_claims.erase({m_file->device, m_file->inode});
}

StoreAccess::StoreAccess(StoreClaim claim, const std::string &path, Database connection, std::string poisoned_text)
    : m_claim(std::move(claim)),
      m_writer(writer_starting_on(std::move(connection), poisoned_text)),
      m_readers(std::make_shared<ReadConnections>(path, kMostReaders)),
      m_poisoned_text(std::move(poisoned_text)) {}

Result<std::shared_ptr<StoreAccess>> StoreAccess::open(Database connection, std::string poisoned_text) {
    const char *file = sqlite3_db_filename(connection.handle(), "main");
    std::string path = file ? file : "";
    StoreClaim claim = TRY(StoreClaim::take(path));
    return on(std::move(claim), std::move(connection), std::move(poisoned_text));
}

std::shared_ptr<StoreAccess> StoreAccess::on(StoreClaim claim, Database connection, std::string poisoned_text) {
    const char *file = sqlite3_db_filename(connection.handle(), "main");
    std::string path = file ? file : "";
    return std::shared_ptr<StoreAccess>(
        new StoreAccess(std::move(claim), path, std::move(connection), std::move(poisoned_text)));
}

}  // namespace vaxo
