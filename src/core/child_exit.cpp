#include "core/child_exit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/time.h"

namespace vaxo {

namespace {

// Where the kernel offers no process descriptor, the child is looked at this often.
constexpr int kFallbackCheckMs = 50;

// Closes a descriptor when it goes.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

Result<std::optional<ExitStatus>> wait_for_child_end(ChildProcess &child, int timeout_ms, int stop_fd) {
    int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    // A process descriptor becomes readable when the child ends.
    OwnedFd process{static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0))};
    for (;;) {
        auto ended = TRY(child.try_wait());
        if (ended)
            return ended;
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                return std::optional<ExitStatus>();
            wait_ms = static_cast<int>(left);
        }
        if (process.fd < 0 && (wait_ms < 0 || wait_ms > kFallbackCheckMs))
            wait_ms = kFallbackCheckMs;
        pollfd ready[2] = {{stop_fd, POLLIN, 0}, {process.fd, POLLIN, 0}};
        int polled = ::poll(ready, 2, wait_ms);
        if (polled < 0 && errno != EINTR)
            return make_error(os_message(errno));
        if (polled > 0 && (ready[0].revents & (POLLIN | POLLHUP | POLLERR)))
            return TRY(child.try_wait());
    }
}

}  // namespace vaxo
