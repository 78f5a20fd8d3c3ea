/*
 * Loads libcurl at run time with dlopen, fills a function table from its symbols and runs curl's
 * global init, once per process. curl_library wraps the loader in std::call_once and caches its
 * Result. Every later call, on any thread, gets the same table or the same failure without loading
 * again.
 */
#include "auth/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vaxo {

namespace {

constexpr const char *kLibraryName = "libcurl.so.4";

template <typename Fn>
bool resolve(void *handle, const char *name, Fn &slot) {
    slot = reinterpret_cast<Fn>(::dlsym(handle, name));
    return slot != nullptr;
}

Result<const CurlLibrary *> load() {
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here. RTLD_LOCAL keeps
    // curl's symbols out of the global namespace for libraries loaded later.
    void *handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = ::dlerror();
        return make_error(std::string("cannot load ") + kLibraryName + ": " + (why ? why : "unknown error"));
    }
    // Kept for the rest of the run: curl's global state lives in it.
    static CurlLibrary library{};
    // The && chain stops at the first missing symbol, so one error covers any of them.
    bool found = resolve(handle, "curl_global_init", library.global_init) &&
                 resolve(handle, "curl_easy_init", library.easy_init) &&
                 resolve(handle, "curl_easy_setopt", library.easy_setopt) &&
                 resolve(handle, "curl_easy_perform", library.easy_perform) &&
                 resolve(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                 resolve(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                 resolve(handle, "curl_easy_strerror", library.easy_strerror) &&
                 resolve(handle, "curl_slist_append", library.slist_append) &&
                 resolve(handle, "curl_slist_free_all", library.slist_free_all) &&
                 resolve(handle, "curl_url", library.url) && resolve(handle, "curl_url_set", library.url_set) &&
                 resolve(handle, "curl_url_get", library.url_get) &&
                 resolve(handle, "curl_url_cleanup", library.url_cleanup) &&
                 resolve(handle, "curl_url_strerror", library.url_strerror) &&
                 resolve(handle, "curl_free", library.free);
    if (!found)
        return make_error(std::string(kLibraryName) + " lacks a function this program needs (libcurl 7.80 or newer)");
    // global_init runs only after every symbol resolved, and at most once, because load is reached
    // only through call_once.
    if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return make_error("cannot initialise libcurl");
    return &library;
}

}  // namespace

Result<const CurlLibrary *> curl_library() {
    static std::once_flag once;
    static Result<const CurlLibrary *> loaded = make_error("not loaded");
    std::call_once(once, [] { loaded = load(); });
    if (!loaded)
        return loaded.failure();
    return *loaded;
}

}  // namespace vaxo
