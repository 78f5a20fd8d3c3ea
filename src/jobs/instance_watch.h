#pragma once
// Tells when another instance may have ended, without looking at anything meanwhile: the kernel
// reports every lock file made, removed or renamed in the instances folder, and every one closed
// by a holder that had it open for writing, which is what happens when its instance ends, however
// it ends (a kill -9 too). Survivors only ever open lock files for reading, so their looks are
// not reported back to them.
#include <string>

namespace vaxo {

class InstanceWatch {
public:
    explicit InstanceWatch(std::string data_dir);
    ~InstanceWatch();
    InstanceWatch(const InstanceWatch &) = delete;
    InstanceWatch &operator=(const InstanceWatch &) = delete;

    // The descriptor to wait on, readable once something happened; -1 while the folder cannot be
    // watched (it is not there, or the system allows no more watches), when the caller must look
    // for itself from time to time. A watch that broke is set up again here.
    int descriptor();
    // Takes what happened; whether any of it may concern an instance. A watch that broke (its
    // folder removed or moved, reports lost) counts as such.
    bool take_changes();

private:
    void close_watch();

    std::string m_dir;
    int m_fd = -1;
};

}  // namespace vaxo
