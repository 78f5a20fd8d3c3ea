#pragma once
// libcurl, loaded on the first request rather than at start-up: it and the libraries it brings
// (TLS, LDAP, SSH, SASL, ...) cost every start of the window processor time, and most starts
// never speak to the account service. Only the types come from curl.h; every call goes through
// this table.
#include <curl/curl.h>

#include "core/result.h"

namespace vaxo {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// The loaded library with curl_global_init done, loaded once per process and kept; the reason
// when it cannot be loaded.
Result<const CurlLibrary *> curl_library();

}  // namespace vaxo
