/*
 * Keeps one inotify descriptor on the instances folder, made lazily by descriptor() and made again
 * there after the watch breaks. take_changes drains every queued event without blocking and
 * answers true when an entry changed, a writer closed a file, or the watch broke; a broken watch
 * is closed so the next descriptor() call sets it up afresh.
 */
#include "jobs/instance_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "core/paths.h"

namespace vaxo {

namespace {

constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
// These mean the watch no longer sees everything: the folder went, the kernel dropped the watch,
// or queued events were lost.
constexpr uint32_t kBroken = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;

}  // namespace

InstanceWatch::InstanceWatch(std::string data_dir) : m_dir(join_path(data_dir, "instances")) {}

InstanceWatch::~InstanceWatch() { close_watch(); }

void InstanceWatch::close_watch() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

int InstanceWatch::descriptor() {
    if (m_fd >= 0)
        return m_fd;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -1;
    // IN_ONLYDIR makes a missing or non-directory path fail here, which leaves the caller polling.
    if (inotify_add_watch(fd, m_dir.c_str(), kChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        close(fd);
        return -1;
    }
    m_fd = fd;
    return m_fd;
}

bool InstanceWatch::take_changes() {
    // With no watch the caller cannot know what happened, so it is told to look.
    if (m_fd < 0)
        return true;
    bool changed = false;
    bool broken = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Nothing more to take (EAGAIN); any other failure leaves the watch untrusted.
            broken = broken || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        // Each record is a header followed by event->len name bytes; the loop stops once a whole
        // header no longer fits.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & kBroken)
                broken = true;
            else if (event->mask & kChanges)
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (broken)
        close_watch();  // set up again by the next descriptor()
    return changed || broken;
}

}  // namespace vaxo
