#include "platform/system/UserDefaults.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/system/Base64.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/system/SystemLog.hpp"

namespace platform::system {

namespace {

using Json = nlohmann::json;

// Tags a JSON object that carries a data value: {"$data": "<Base64>"}. Keys of stored
// dictionaries that start with "$" get one more "$", so no stored dictionary looks like a tag.
constexpr std::string_view kDataTag = "$data";
constexpr char kTagMark = '$';

std::string escapeKey(const std::string& key) {
    return key.starts_with(kTagMark) ? kTagMark + key : key;
}

std::string unescapeKey(const std::string& key) {
    return key.starts_with("$$") ? key.substr(1) : key;
}

Json encode(const DefaultsValue& value);

struct Encoder {
    Json operator()(bool v) const { return v; }
    Json operator()(std::int64_t v) const { return v; }
    Json operator()(double v) const {
        if (!std::isfinite(v)) throw std::invalid_argument("user defaults cannot store a non-finite number");
        return v;
    }
    Json operator()(const std::string& v) const { return v; }
    Json operator()(const DefaultsValue::Data& v) const {
        return Json::object({{std::string(kDataTag), base64Encode(v)}});
    }
    Json operator()(const DefaultsValue::Array& v) const {
        Json array = Json::array();
        for (const auto& element : v) array.push_back(encode(element));
        return array;
    }
    Json operator()(const DefaultsValue::Dictionary& v) const {
        Json object = Json::object();
        for (const auto& [key, element] : v) object[escapeKey(key)] = encode(element);
        return object;
    }
};

Json encode(const DefaultsValue& value) {
    return std::visit(Encoder{}, value.storage());
}

// nullopt for anything this store never writes: null, integers beyond 64 signed bits, a data
// tag without valid Base64, or an array or dictionary holding such a thing.
std::optional<DefaultsValue> decode(const Json& json) {
    switch (json.type()) {
    case Json::value_t::boolean:
        return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer:
        return DefaultsValue(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return DefaultsValue(static_cast<std::int64_t>(value));
    }
    case Json::value_t::number_float:
        return DefaultsValue(json.get<double>());
    case Json::value_t::string:
        return DefaultsValue(json.get<std::string>());
    case Json::value_t::array: {
        DefaultsValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) {
            auto decoded = decode(element);
            if (!decoded) return std::nullopt;
            array.push_back(std::move(*decoded));
        }
        return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
        if (json.size() == 1 && json.contains(kDataTag)) {
            const auto& text = json.at(std::string(kDataTag));
            if (!text.is_string()) return std::nullopt;
            auto bytes = base64Decode(text.get_ref<const std::string&>());
            if (!bytes) return std::nullopt;
            return DefaultsValue(std::move(*bytes));
        }
        DefaultsValue::Dictionary dictionary;
        for (const auto& [key, element] : json.items()) {
            auto decoded = decode(element);
            if (!decoded) return std::nullopt;
            dictionary.insert_or_assign(unescapeKey(key), std::move(*decoded));
        }
        return DefaultsValue(std::move(dictionary));
    }
    default:
        return std::nullopt;
    }
}

std::string serialize(const Json& root) {
    try {
        return root.dump(2) + "\n";
    } catch (const Json::type_error&) {
        // The only way a dump fails: text that is not valid UTF-8.
        throw std::invalid_argument("user defaults can only store valid UTF-8 text");
    }
}

void validateDomain(std::string_view domain) {
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("not a user defaults domain: \"" + std::string(domain) + "\"");
    }
}

const SystemLog& defaultsLog() {
    static const SystemLog log("com.sorabeni.platform", "UserDefaults");
    return log;
}

// The file's object; an absent file is an empty store, and a corrupt one is moved aside.
Json load(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFile(file);
    } catch (const FileError& error) {
        // A missing folder on the way (ENOTDIR) also means "nothing stored yet"; the first write
        // reports the real problem.
        if (error.isNotFound() || error.code() == std::errc::not_a_directory) return Json::object();
        throw;
    }
    // The platform's reader, which also refuses documents nested too deeply to copy or write.
    Json root;
    try {
        root = parseJson(text);
    } catch (const JsonDecodingError&) {
        root = nullptr;
    }
    if (root.is_object()) return root;

    const std::filesystem::path aside = file.string() + ".corrupt";
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (error) {
        defaultsLog().warning("Corrupt user defaults file \"" + file.string() +
                              "\" could not be moved aside (" + error.message() + "); starting empty");
    } else {
        defaultsLog().warning("Corrupt user defaults file \"" + file.string() + "\" moved to \"" +
                              aside.string() + "\"; starting empty");
    }
    return Json::object();
}

} // namespace

struct UserDefaults::Store {
    const std::string domain;
    const std::filesystem::path file;
    // Held across the file write, so that the file always holds the latest of two racing writes.
    mutable std::mutex mutex;
    Json root; // guarded by mutex; the file's content

    Store(std::string domain, std::filesystem::path file)
        : domain(std::move(domain)), file(std::move(file)), root(load(this->file)) {}

    static std::shared_ptr<Store> open(std::string domain, const std::filesystem::path& file);

    // Writes `next` to the file, then makes it the content. Called with mutex held.
    void commit(Json next) {
        const std::string text = serialize(next);
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) throw FileError("create the folder", file.parent_path(), error);
        writeFileAtomically(file, text);
        root = std::move(next);
    }
};

// One store per file in this process; a store lives while any UserDefaults holds it.
std::shared_ptr<UserDefaults::Store> UserDefaults::Store::open(std::string domain,
                                                               const std::filesystem::path& file) {
    struct Registry {
        std::mutex mutex;
        std::map<std::filesystem::path, std::weak_ptr<Store>> stores; // guarded by mutex
    };
    // Made on first use and never destroyed: stores may be released from other static objects at exit.
    static Registry& registry = *new Registry();
    // The file is read under this lock, so that two first users of one file never both read it
    // (nor both move a corrupt one aside).
    std::scoped_lock lock(registry.mutex);
    std::erase_if(registry.stores, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = registry.stores[file].lock()) return existing;
    auto store = std::make_shared<Store>(std::move(domain), file);
    registry.stores[file] = store;
    return store;
}

UserDefaults::UserDefaults(std::string_view domain) {
    validateDomain(domain);
    const auto file =
        std::filesystem::absolute(folder() / (std::string(domain) + ".json")).lexically_normal();
    store_ = Store::open(std::string(domain), file);
}

UserDefaults UserDefaults::standard() {
    return UserDefaults(kStandardDomain);
}

const std::string& UserDefaults::domain() const noexcept {
    return store_->domain;
}

const std::filesystem::path& UserDefaults::filePath() const noexcept {
    return store_->file;
}

std::filesystem::path UserDefaults::folder() {
    return standardFolder(StandardFolder::configuration) / "sorabeni" / "defaults";
}

std::optional<DefaultsValue> UserDefaults::object(std::string_view key) const {
    std::scoped_lock lock(store_->mutex);
    const auto found = store_->root.find(key);
    if (found == store_->root.end()) return std::nullopt;
    return decode(*found);
}

void UserDefaults::set(std::string_view key, const DefaultsValue& value) {
    Json encoded = encode(value);
    std::scoped_lock lock(store_->mutex);
    Json next = store_->root;
    next[std::string(key)] = std::move(encoded);
    store_->commit(std::move(next));
}

void UserDefaults::remove(std::string_view key) {
    std::scoped_lock lock(store_->mutex);
    if (!store_->root.contains(key)) return;
    Json next = store_->root;
    next.erase(std::string(key));
    store_->commit(std::move(next));
}

} // namespace platform::system
