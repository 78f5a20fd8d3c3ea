// The session item in the Secret Service: schema "com.vaxo.converter.auth" with the attributes
// service and account. There is no fallback: without a reachable, unlocked service nothing is
// written anywhere.
#include <libsecret/secret.h>

#include "auth/credential_store.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr const char *kService = "com.vaxo.converter.auth";
constexpr const char *kAccount = "desktop-session";
constexpr const char *kLabel = "飞岩格式转换工具 account session";

const SecretSchema *session_schema() {
    static const SecretSchema schema = {
        "com.vaxo.converter.auth",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Owns a GError and frees it.
struct ErrorSlot {
    GError *error = nullptr;
    ~ErrorSlot() {
        if (error)
            g_error_free(error);
    }
};

// A bus or service that cannot be reached, and a locked collection, are "cannot access"; every
// other refusal is a failure of the store itself.
std::string describe(const GError *error) {
    std::string message = error && error->message ? error->message : "unknown error";
    bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                                 (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED));
    return (unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
           message;
}

// The service opened for one call, with the item's attributes; released when it goes.
struct OpenedItem {
    ErrorSlot opened;  // why the service could not be reached
    ErrorSlot failed;  // why the call on the item failed
    SecretService *service = nullptr;
    GHashTable *attributes = nullptr;

    OpenedItem() {
        service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &opened.error);
        attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(kService));
        g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(kAccount));
    }
    ~OpenedItem() {
        g_hash_table_unref(attributes);
        if (service)
            g_object_unref(service);
    }
    OpenedItem(const OpenedItem &) = delete;
    OpenedItem &operator=(const OpenedItem &) = delete;
};

class SecretServiceStore final : public CredentialStore {
public:
    Status save(const std::string &secret) override {
        OpenedItem item;
        if (!item.service)
            return make_error("create system credential entry: " + describe(item.opened.error));
        SecretValue *value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        gboolean stored = secret_service_store_sync(item.service, session_schema(), item.attributes,
                                                    SECRET_COLLECTION_DEFAULT, kLabel, value, nullptr, &item.failed.error);
        secret_value_unref(value);
        if (!stored)
            return make_error("save system credential: " + describe(item.failed.error));
        return {};
    }

    Result<std::optional<std::string>> load() override {
        OpenedItem item;
        if (!item.service)
            return make_error(describe(item.opened.error));
        SecretValue *value =
            secret_service_lookup_sync(item.service, session_schema(), item.attributes, nullptr, &item.failed.error);
        if (!value) {
            if (item.failed.error)
                return make_error(describe(item.failed.error));
            return std::optional<std::string>();
        }
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        if (!is_valid_utf8(secret))
            return make_error("Data is not UTF-8 encoded");
        return std::optional<std::string>(std::move(secret));
    }

    Status remove() override {
        OpenedItem item;
        if (!item.service)
            return make_error("create system credential entry: " + describe(item.opened.error));
        (void)secret_service_clear_sync(item.service, session_schema(), item.attributes, nullptr, &item.failed.error);
        if (item.failed.error)
            return make_error("delete system credential: " + describe(item.failed.error));
        // Clearing passes over a locked item without a word: only an item that is not there any
        // more counts as deleted.
        ErrorSlot searched;
        GList *left = secret_service_search_sync(item.service, session_schema(), item.attributes, SECRET_SEARCH_ALL,
                                                 nullptr, &searched.error);
        bool kept = left != nullptr;
        g_list_free_full(left, g_object_unref);
        if (searched.error)
            return make_error("delete system credential: " + describe(searched.error));
        if (kept)
            return make_error("delete system credential: Couldn't access platform secure storage: the item is locked");
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_credential_store() { return std::make_shared<SecretServiceStore>(); }

Status save_persisted_auth_session(CredentialStore &store, const PersistedAuthSession &session) {
    return store.save(encode_persisted_session(session));
}

std::optional<PersistedAuthSession> load_persisted_auth_session(CredentialStore &store) {
    auto secret = store.load();
    if (secret.is_error() || !secret->has_value())
        return std::nullopt;
    return decode_persisted_session(**secret);
}

Status delete_persisted_auth_session(CredentialStore &store) { return store.remove(); }

}  // namespace vaxo
