/*
 * Collects GDAL's messages while a GdalErrorScope lives. The constructor pushes a handler bound to
 * this object and the destructor pops it, so scopes must end in the reverse order they began.
 * Failures are counted and their first and last texts kept. Warnings go through an optional
 * filter, and at most kMaxWarnings of them are kept.
 */
#include "engine/vector/gdal_errors.h"

#include <mutex>

#include <cpl_error.h>
#include <gdal.h>

#include "engine/common/file_names.h"
#include "engine/vector/watched_files.h"

namespace vaxo::engine {

namespace {
constexpr std::size_t kMaxWarnings = 20;
}

GdalErrorScope::GdalErrorScope() {
    CPLPushErrorHandlerEx(
        [](CPLErr error_class, CPLErrorNum number, const char *message) {
            handler(static_cast<int>(error_class), number, message);
        },
        this);
}

GdalErrorScope::~GdalErrorScope() { CPLPopErrorHandler(); }

void GdalErrorScope::handler(int error_class, int, const char *message) {
    // The handler is static, so the object comes back as the user data that was pushed with it.
    auto *self = static_cast<GdalErrorScope *>(CPLGetErrorHandlerUserData());
    if (!self || !message) return;
    const std::string text = file_names_only(without_watch_prefix(message));
    // CE_Fatal ranks above CE_Failure, so it is counted as a failure too; debug and lesser
    // messages are dropped.
    if (error_class >= CE_Failure) {
        ++self->m_failures;
        if (self->m_first_error.empty()) self->m_first_error = text;
        // Like m_first_error, this is set only while empty, so it keeps the first failure after it
        // was last cleared.
        if (self->m_first_since_mark.empty()) self->m_first_since_mark = text;
        self->m_last_error = text;
    } else if (error_class == CE_Warning) {
        if (self->m_filter && self->m_filter(text)) return;
        if (self->m_warnings.size() < kMaxWarnings) self->m_warnings.push_back(text);
    }
}

std::string GdalErrorScope::describe(const std::string &prefix) const {
    // The first failure names the cause; later ones tend to say only that GDAL gave up.
    if (m_first_error.empty()) return prefix;
    return prefix + ": " + m_first_error;
}

void ensure_gdal_registered() {
    static std::once_flag once;
    // GDALAllRegister runs once per process, even when several threads call this at the same time.
    std::call_once(once, [] { GDALAllRegister(); });
}

}  // namespace vaxo::engine
