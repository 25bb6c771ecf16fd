/*
 * Each public call first tries to open a Secret Service session, and whether that yields one
 * decides between the D-Bus functions and the JSON file functions. The two stores are not merged:
 * an item kept in the file is not seen while the service answers. A session owns its bus
 * connection and lives for one call. The file functions read the whole document, change it in
 * memory and write it back under one mutex. Failed D-Bus calls, file reads and JSON parsing reach
 * the caller as KeychainError.
 */
#include "platform/system/Keychain.hpp"

#include "platform/system/Base64.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/SystemLog.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace platform::system {

KeychainError::KeychainError(std::string detail) : std::runtime_error("Keychain error: " + detail) {}

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
// The object path the service gives where no prompt is needed. ReadAlias gives the same path for
// an alias without a collection, so serviceStore compares with it for that too.
constexpr const char* kNoPrompt = "/";

// unique_ptr does not run its deleter on null, so these deleters need no null check.
struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gchar* text) const noexcept { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFree>;

// For full references, such as replies and the results of g_variant_get_child_value. Floating
// variants from the g_variant_new functions stay raw pointers here, because the container or call
// that receives them takes them over.
struct GVariantUnref {
    void operator()(GVariant* value) const noexcept { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A private connection, closed when the owner goes. The process-wide session-bus connection
// (the one a shared GIO bus object gives) would outlive a bus that goes away, keep
// talking to the bus it first found, and by default end the process when that bus closes; so
// the Secret Service interface is spoken here over a connection of our own.
class BusConnection {
public:
    // Takes over the caller's reference, which the destructor drops. With exit-on-close off, a bus
    // that goes away makes calls fail instead of ending the process.
    explicit BusConnection(GDBusConnection* connection) : connection_(connection) {
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    ~BusConnection() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // A copy would close and unref the same connection a second time.
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // The reply, or nullptr with `error` set. Takes ownership of a floating `parameters`.
    GVariantPtr tryCall(const char* path, const char* interface, const char* method, GVariant* parameters,
                        const char* replyType, GErrorPtr& error) const {
        GError* raw = nullptr;
        // A reply of another type than `replyType` counts as an error, so callers may take
        // children out by index without checking the shape. The -1 is GDBus's default timeout, and
        // without a cancellable nothing else cuts the wait short.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kSecretsBusName, path, interface, method, parameters,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
        // On success `raw` is null, so this also clears an error left by an earlier call.
        error.reset(raw);
        return GVariantPtr(reply);
    }

    // For calls where a failure is final: turns the GError into a KeychainError that names the
    // method. The result is never null.
    GVariantPtr call(const char* path, const char* interface, const char* method, GVariant* parameters,
                     const char* replyType) const {
        GErrorPtr error;
        auto reply = tryCall(path, interface, method, parameters, replyType, error);
        if (!reply) {
            throw KeychainError(std::string(method) +
                                " failed: " + (error ? error->message : "unknown error"));
        }
        return reply;
    }

private:
    GDBusConnection* connection_;
};

// The Secret Service with an open transfer session ("plain": the secret travels unencrypted,
// but only over this private connection to the local bus).
struct SecretSession {
    std::unique_ptr<BusConnection> bus;
    // Names a session opened over `bus` and is of use on that connection only, so the two travel
    // together.
    std::string sessionPath;
};

// nullopt when no Secret Service answers on the session bus (no bus, or nobody owns the name
// and none can be started).
std::optional<SecretSession> openSecretService() {
    GError* raw = nullptr;
    const GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!address) return std::nullopt;
    // `raw` is still null here because the address was found; GLib needs an empty error slot on
    // entry. The first flag authenticates as a client, the second makes GIO say Hello to the bus,
    // without which the bus would not route calls.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    error.reset(raw);
    if (connection == nullptr) return std::nullopt;
    SecretSession session{std::make_unique<BusConnection>(connection), {}};

    // This is the dividing line between falling back and failing: an unanswered Ping, for whatever
    // reason, means nullopt and so the file, while an error in OpenSession below throws. The call
    // flags allow the bus to start the service for the Ping.
    if (!session.bus->tryCall(kServicePath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, error)) {
        return std::nullopt;
    }
    const auto reply = session.bus->call(kServicePath, kServiceInterface, "OpenSession",
                                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const gchar* path = nullptr;
    // "&o" lends a pointer into `reply`, so the path is copied into the session before the reply
    // is freed.
    g_variant_get_child(reply.get(), 1, "&o", &path);
    session.sessionPath = path;
    return session;
}

// Returns a floating reference for the enclosing g_variant_new or builder to take over. The
// std::string copies supply the terminating zero that a string_view may lack. Both names must be
// valid UTF-8, as GVariant strings are.
GVariant* attributesVariant(std::string_view service, std::string_view account) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", std::string(service).c_str());
    g_variant_builder_add(&builder, "{ss}", "account", std::string(account).c_str());
    return g_variant_builder_end(&builder);
}

// Copies each path, since "&o" only lends it from `array`; the result outlives the variant.
std::vector<std::string> objectPaths(GVariant* array) {
    std::vector<std::string> paths;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
    return paths;
}

GVariant* objectPathArray(const std::vector<std::string>& paths) {
    GVariantBuilder builder;
    // The explicit type lets an empty list still end as a valid "ao", where a type taken from the
    // elements could not be found.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& path : paths) g_variant_builder_add(&builder, "o", path.c_str());
    return g_variant_builder_end(&builder);
}

// The items of the service and account, unlocked. An item that only a prompt could unlock is an
// error: there is nobody to answer a prompt.
std::vector<std::string> findItems(const SecretSession& session, std::string_view service,
                                   std::string_view account) {
    // The reply holds the unlocked matches first and the locked ones second. With /1 unlocked and
    // /2 locked, /2 goes to Unlock; if that answers ([/2], "/"), the result is {/1, /2}.
    const auto found =
        session.bus->call(kServicePath, kServiceInterface, "SearchItems",
                          g_variant_new("(@a{ss})", attributesVariant(service, account)), "(aoao)");
    const GVariantPtr unlockedArray(g_variant_get_child_value(found.get(), 0));
    const GVariantPtr lockedArray(g_variant_get_child_value(found.get(), 1));
    auto items = objectPaths(unlockedArray.get());
    const auto locked = objectPaths(lockedArray.get());
    if (locked.empty()) return items;

    const auto unlocked = session.bus->call(kServicePath, kServiceInterface, "Unlock",
                                            g_variant_new("(@ao)", objectPathArray(locked)), "(aoo)");
    const gchar* prompt = nullptr;
    g_variant_get_child(unlocked.get(), 1, "&o", &prompt);
    // One locked match that needs a prompt fails the whole search, even when other matches are
    // already unlocked.
    if (std::string_view(prompt) != kNoPrompt) throw KeychainError("the keyring is locked");
    const GVariantPtr nowUnlocked(g_variant_get_child_value(unlocked.get(), 0));
    for (auto& path : objectPaths(nowUnlocked.get())) items.push_back(std::move(path));
    return items;
}

std::optional<std::vector<std::byte>> serviceFind(const SecretSession& session, std::string_view service,
                                                  std::string_view account) {
    // When several items match, the first one counts; unlocked items come before those findItems
    // had to unlock.
    const auto items = findItems(session, service, account);
    if (items.empty()) return std::nullopt;
    const auto reply = session.bus->call(
        kServicePath, kServiceInterface, "GetSecrets",
        g_variant_new("(@aoo)", objectPathArray({items.front()}), session.sessionPath.c_str()),
        "(a{o(oayays)})");
    const GVariantPtr secrets(g_variant_get_child_value(reply.get(), 0));
    GVariant* secret = nullptr;
    // An item that vanished between the search and this call is absent from the reply and reads as
    // no item. The "@" format returns a reference of our own, which `secretOwner` releases.
    if (!g_variant_lookup(secrets.get(), items.front().c_str(), "@(oayays)", &secret)) return std::nullopt;
    const GVariantPtr secretOwner(secret);
    // The struct is session, parameters, value, content type; child 2 is the secret itself.
    const GVariantPtr value(g_variant_get_child_value(secret, 2));
    gsize length = 0;
    const auto* data = static_cast<const std::byte*>(g_variant_get_fixed_array(value.get(), &length, 1));
    // An empty array may come with a null `data`. An empty secret is still a found item, so it
    // gives an empty vector and not nullopt.
    if (length == 0) return std::vector<std::byte>{};
    return std::vector<std::byte>(data, data + length);
}

// Creates the item in the collection behind the alias "default". The final TRUE of CreateItem asks
// for replacement; with FALSE a second store would add another item with the same attributes.
void serviceStore(const SecretSession& session, std::string_view service, std::string_view account,
                  std::span<const std::byte> secret) {
    const auto alias = session.bus->call(kServicePath, kServiceInterface, "ReadAlias",
                                         g_variant_new("(s)", "default"), "(o)");
    // Points into `alias`, which must therefore stay alive until CreateItem has been called.
    const gchar* collection = nullptr;
    g_variant_get_child(alias.get(), 0, "&o", &collection);
    if (std::string_view(collection) == kNoPrompt) throw KeychainError("there is no default keyring");

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // The label is for people looking at the keyring. Lookups go by the attributes, so its form
    // can change without losing items.
    const std::string label = std::string(service) + " " + std::string(account);
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          attributesVariant(service, account));
    // The "plain" algorithm has no parameters, hence an empty byte array. Both arrays are floating
    // and are taken over by the g_variant_new below.
    GVariant* parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
    GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.empty() ? nullptr : secret.data(),
                                                secret.size(), 1);
    // Replacing an item with the same attributes is one step of the service: the old secret stays
    // until the new one is in place.
    const auto created = session.bus->call(
        collection, kCollectionInterface, "CreateItem",
        g_variant_new("(@a{sv}(o@ay@ays)b)", g_variant_builder_end(&properties), session.sessionPath.c_str(),
                      parameters, value, "application/octet-stream", TRUE),
        "(oo)");
    const gchar* prompt = nullptr;
    g_variant_get_child(created.get(), 1, "&o", &prompt);
    // A prompt path means the item has not been stored yet, so returning normally would report a
    // success that did not happen.
    if (std::string_view(prompt) != kNoPrompt) throw KeychainError("the keyring asks for a prompt");
}

// Deletes every match, so that a later find does not turn up a second item with the same
// attributes. No match means no loop pass and no error. If the second of two items asks for a
// prompt, the first is already gone when this throws.
void serviceRemove(const SecretSession& session, std::string_view service, std::string_view account) {
    for (const auto& item : findItems(session, service, account)) {
        const auto reply = session.bus->call(item.c_str(), kItemInterface, "Delete", nullptr, "(o)");
        const gchar* prompt = nullptr;
        g_variant_get_child(reply.get(), 0, "&o", &prompt);
        if (std::string_view(prompt) != kNoPrompt) throw KeychainError("the keyring asks for a prompt");
    }
}

// ---- The fallback file ----

std::mutex& fallbackMutex() {
    // Held across the whole read, change and write; otherwise two threads could read the same
    // document and the later write would drop the other's item. It covers this process only.
    static std::mutex mutex;
    return mutex;
}

void announceFallback(const std::filesystem::path& file) {
    static std::set<std::string> announced; // guarded by fallbackMutex()
    // insert() reports false for a path seen before. Since the set is keyed by path, a changed
    // data folder gets its own warning.
    if (!announced.insert(file.string()).second) return;
    static const SystemLog log("com.sorabeni.platform", "Keychain");
    log.warning("No Secret Service answers; secrets are kept in " + file.string());
}

// Caller holds fallbackMutex().
nlohmann::json readFallback(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFile(file);
    } catch (const FileError& error) {
        // Only a missing file counts as an empty store. Treating other read errors that way would
        // let the next store replace all existing items with a single one.
        if (error.isNotFound()) return nlohmann::json::object();
        throw KeychainError(error.what());
    }
    nlohmann::json document;
    try {
        document = parseJson(text);
    } catch (const JsonDecodingError&) {
        throw KeychainError("the file " + file.string() + " is not valid JSON");
    }
    // Valid JSON such as [] or 3 is refused as well, because the callers index the document by
    // service name.
    if (!document.is_object()) throw KeychainError("the file " + file.string() + " is not a JSON object");
    return document;
}

// Reads errno itself, so a caller that cleans up first has to put the failed call's value back.
[[noreturn]] void throwErrno(const std::string& operation, const std::filesystem::path& path) {
    throw KeychainError(operation + " " + path.string() + ": " + std::generic_category().message(errno));
}

// Caller holds fallbackMutex(). The new content goes to a private temporary file that is renamed
// over the old one, so the old secrets stay intact when anything fails.
void writeFallback(const std::filesystem::path& file, const nlohmann::json& document) {
    std::error_code ignored;
    // A failure here needs no report of its own: mkstemp then fails in the missing folder and
    // throws.
    std::filesystem::create_directories(file.parent_path(), ignored);
    const std::string text = writeJson(document);

    // The temporary file sits in the same folder because rename cannot cross file systems. mkstemp
    // overwrites the six X in place, so afterwards this string holds the real name for unlink and
    // rename.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // mode 0600
    if (fd < 0) throwErrno("cannot create a file beside", file);
    // Always throws. close and unlink may change errno, so the value of the failed call is kept
    // around them.
    auto fail = [&](const std::string& operation) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = saved;
        throwErrno(operation, file);
    };
    std::size_t written = 0;
    // write may take only part of the text. Of 300 bytes, a first write of 256 leaves `written` at
    // 256 and the next pass sends the remaining 44. An interrupted call has written nothing and is
    // simply repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        written += static_cast<std::size_t>(n);
    }
    // A umask can take bits away from the mode mkstemp sets; this makes it exactly 0600 before the
    // file gets its final name.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("cannot set the mode of");
    // Must come before the rename, or a crash could leave the final name on a file whose content
    // never reached the disk.
    if (::fsync(fd) != 0) fail("cannot flush");
    // Not handled by fail(), which would close the descriptor again; by then the number may belong
    // to another thread's file.
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        throwErrno("cannot close", file);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throwErrno("cannot replace", file);
    }
    // The new name must reach the disk too, or a power cut brings back the former secrets.
    try {
        syncToDisk(file);
    } catch (const FileError& error) {
        throw KeychainError(std::string("cannot flush ") + file.string() + ": " + error.what());
    }
}

// The document nests accounts in services: {"com.sorabeni.app": {"auth_sessionToken": "c2VjcmV0"}}
// holds the bytes of "secret". A service that is no object or an account that is no string reads
// as no item, while a string that is not Base64 throws.
std::optional<std::vector<std::byte>> fallbackFind(std::string_view service, std::string_view account) {
    const auto file = keychainFallbackFile();
    std::scoped_lock lock(fallbackMutex());
    announceFallback(file);
    const auto document = readFallback(file);
    const auto items = document.find(std::string(service));
    if (items == document.end() || !items->is_object()) return std::nullopt;
    const auto item = items->find(std::string(account));
    if (item == items->end() || !item->is_string()) return std::nullopt;
    auto bytes = base64Decode(item->get<std::string>());
    if (!bytes) throw KeychainError("the file " + file.string() + " holds a damaged item");
    return bytes;
}

void fallbackStore(std::string_view service, std::string_view account, std::span<const std::byte> secret) {
    const auto file = keychainFallbackFile();
    std::scoped_lock lock(fallbackMutex());
    announceFallback(file);
    auto document = readFallback(file);
    // operator[] adds a null for an unknown service, and the next line turns that, or any other
    // non-object, into an empty object. Other services and accounts are kept as read.
    auto& items = document[std::string(service)];
    if (!items.is_object()) items = nlohmann::json::object();
    items[std::string(account)] = base64Encode(secret);
    writeFallback(file, document);
}

void fallbackRemove(std::string_view service, std::string_view account) {
    const auto file = keychainFallbackFile();
    std::scoped_lock lock(fallbackMutex());
    announceFallback(file);
    auto document = readFallback(file);
    const auto items = document.find(std::string(service));
    // With nothing to remove, the file is not written, so a removal never creates it.
    if (items == document.end() || !items->is_object() || !items->contains(std::string(account))) return;
    items->erase(std::string(account));
    // Drops a service with its last account: {"s": {"a": "eA=="}} becomes {} and not {"s": {}}.
    // `items` is invalid after this.
    if (items->empty()) document.erase(std::string(service));
    writeFallback(file, document);
}

} // namespace

std::filesystem::path keychainFallbackFile() {
    return standardFolder(StandardFolder::applicationSupport) / "sorabeni" / "keychain.json";
}

KeychainStorage keychainStorage() {
    // The session opened for the test closes at once. The answer holds for this moment only, as
    // the other calls probe again for themselves.
    if (openSecretService()) return KeychainStorage::secretService;
    const auto file = keychainFallbackFile();
    std::scoped_lock lock(fallbackMutex());
    announceFallback(file);
    return KeychainStorage::fallbackFile;
}

std::optional<std::vector<std::byte>> keychainFind(std::string_view service, std::string_view account) {
    const auto session = openSecretService();
    // The choice is made once per call. When the service answers but then fails, the error goes to
    // the caller and the file is not consulted.
    if (!session) return fallbackFind(service, account);
    return serviceFind(*session, service, account);
}

void keychainStore(std::string_view service, std::string_view account, std::span<const std::byte> secret) {
    const auto session = openSecretService();
    // As in keychainFind, a service that refuses the item makes this throw; the secret is not
    // written to the file instead.
    if (!session) return fallbackStore(service, account, secret);
    serviceStore(*session, service, account, secret);
}

void keychainRemove(std::string_view service, std::string_view account) {
    const auto session = openSecretService();
    if (!session) return fallbackRemove(service, account);
    serviceRemove(*session, service, account);
}

} // namespace platform::system
