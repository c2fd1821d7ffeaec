#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "Storage/SecretBackend.h"

namespace qh {

namespace {

// Items written by one version are read by the next: the schema name and attributes stay fixed.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "io.quillharbor.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// Says what is missing in words a user can act on; GLib's message is kept for the details.
SecretResult failure(GError* raw) {
    ErrorPtr error(raw);
    const std::string message = error->message ? error->message : "";
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return {SecretStatus::interactionNotAllowed, "The keyring is locked (" + message + ")"};
    if (error->domain == G_IO_ERROR)
        return {SecretStatus::notAvailable,
                "No Secret Service available: cannot connect to the D-Bus session bus (" + message + ")"};
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return {SecretStatus::notAvailable,
                        "No Secret Service available: no keyring daemon answers on the session bus (" + message + ")"};
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_UNKNOWN_METHOD:  // gnome-keyring's answer for a collection path that does not exist
                return {SecretStatus::notAvailable,
                        "The default keyring does not exist; it has not been created or unlocked (" + message + ")"};
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
                return {SecretStatus::notAvailable,
                        "No Secret Service available: cannot connect to the D-Bus session bus (" + message + ")"};
            default: break;
        }
    }
    return {SecretStatus::internalComponent, "Secret Service failure (" + message + ")"};
}

class LibsecretBackend : public SecretBackend {
public:
    SecretResult add(const SecretItemQuery& query, std::string_view data) override {
        std::lock_guard lock(mutex_);
        SecretResult result;
        auto attributes = attributesFor(query);
        auto items = search(attributes.get(), SECRET_SEARCH_NONE, result);
        if (!result.ok()) return result;
        if (items) return {SecretStatus::duplicateItem, "The keyring already holds this item"};
        ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
        const std::string label = query.service + " " + query.account;
        GError* error = nullptr;
        if (!secret_password_storev_binary_sync(passwordSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &error))
            return error ? failure(error) : SecretResult{SecretStatus::internalComponent, "Secret Service failure"};
        return {};
    }

    SecretResult update(const SecretItemQuery& query, std::string_view data) override {
        std::lock_guard lock(mutex_);
        SecretResult result;
        auto attributes = attributesFor(query);
        auto items = search(attributes.get(), SECRET_SEARCH_UNLOCK, result);
        if (!result.ok()) return result;
        if (!items) return {SecretStatus::itemNotFound, "No such item"};
        auto* item = SECRET_ITEM(items->data);
        // The item's cached locked flag is not asked: it still says unlocked once the keyring has
        // been locked. The service refuses to write a locked item, and that refusal decides.
        ValuePtr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error))
            return error ? failure(error) : SecretResult{SecretStatus::internalComponent, "Secret Service failure"};
        return {};
    }

    SecretResult copyMatching(const SecretItemQuery& query, std::optional<std::string>& data) override {
        std::lock_guard lock(mutex_);
        data.reset();
        SecretResult result;
        auto attributes = attributesFor(query);
        auto items = search(attributes.get(), SECRET_SEARCH_UNLOCK, result);
        if (!result.ok()) return result;
        if (!items) return {SecretStatus::itemNotFound, "No such item"};
        auto* item = SECRET_ITEM(items->data);
        // A locked item must not read as a missing one: the caller would think nothing is stored.
        // The item's cached locked flag still says unlocked once the keyring has been locked, so it
        // is not asked: the load decides. The service refuses to load a locked item; an item that
        // loads without a secret is not taken for a missing one either.
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &error))
            return error ? failure(error) : SecretResult{SecretStatus::internalComponent, "Secret Service failure"};
        ValuePtr value(secret_item_get_secret(item));
        if (!value) return lockedItem();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        data = std::string(bytes, length);
        return {};
    }

    SecretResult remove(const SecretItemQuery& query) override {
        std::lock_guard lock(mutex_);
        auto attributes = attributesFor(query);
        GError* error = nullptr;
        const gboolean removed = secret_password_clearv_sync(passwordSchema(), attributes.get(), nullptr, &error);
        if (error) return failure(error);
        if (!removed) return {SecretStatus::itemNotFound, "No such item"};
        return {};
    }

private:
    static SecretResult lockedItem() {
        return {SecretStatus::interactionNotAllowed, "The keyring is locked and cannot be unlocked without the user"};
    }

    static TablePtr attributesFor(const SecretItemQuery& query) {
        // The table borrows the texts; the query outlives every call that uses it.
        TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
        return table;
    }

    SecretService* service(SecretResult& result) {
        if (service_) return service_.get();
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) {
            result = error ? failure(error) : SecretResult{SecretStatus::notAvailable, "No Secret Service available"};
            return nullptr;
        }
        service_.reset(service);
        return service;
    }

    ItemList search(GHashTable* attributes, SecretSearchFlags flags, SecretResult& result) {
        SecretService* secretService = service(result);
        if (!secretService) return nullptr;
        GError* error = nullptr;
        ItemList items(secret_service_search_sync(secretService, passwordSchema(), attributes, flags, nullptr, &error));
        if (error) result = failure(error);
        return items;
    }

    std::mutex mutex_;
    std::unique_ptr<SecretService, ObjectUnref> service_;
};

}  // namespace

std::shared_ptr<SecretBackend> makeLibsecretBackend() { return std::make_shared<LibsecretBackend>(); }

}  // namespace qh
