#pragma once

// A typed key-value store of user preferences, one per domain, kept on disk as one JSON file:
//
//   standardFolder(StandardFolder::configuration) / "sorabeni/defaults" / "<domain>.json"
//
// i.e. ~/.config/sorabeni/defaults/com.sorabeni.app.json by default. Values keep their kinds
// through the file: a stored Boolean reads back as a Boolean, never as the text "true"; integers
// stay integers and doubles doubles; data (bytes) stays data. In the file, the top level is a
// JSON object of keys to values; data is written as {"$data": "<standard Base64>"}, and a key of
// a stored dictionary that starts with "$" is written with one more "$" in front, so a stored
// dictionary can never be read back as data.
//
// Every set and remove is written to the file at once, atomically (writeFileAtomically); the
// folders are created when missing. A file that is not JSON, or not a JSON object, is moved
// aside to "<file>.corrupt", a warning is logged (subsystem "com.sorabeni.platform", category
// "UserDefaults"), and the store starts empty.
//
// All UserDefaults objects of one process that name the same file share one in-memory store, so
// each sees the others' writes at once. The file is read when the first of them is made; changes
// made to it by other processes are not picked up. Thread-safe.
//
//   auto defaults = platform::system::UserDefaults::standard();
//   defaults.set("micEnabled", false);
//   const bool micEnabled = defaults.value<bool>("micEnabled").value_or(true);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::system {

// One stored value: a Boolean, an integer, a double, a text, data, or an array or dictionary of
// values. The constructors are implicit on purpose, so that `set("key", true)` reads naturally;
// a `const char*` becomes a text, never a Boolean. Other integer types are cast to std::int64_t
// by the caller.
class DefaultsValue {
public:
    using Data = std::vector<std::byte>;
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue, std::less<>>;
    using Storage = std::variant<bool, std::int64_t, double, std::string, Data, Array, Dictionary>;

    DefaultsValue(bool value) : storage_(value) {}
    DefaultsValue(int value) : storage_(std::int64_t{value}) {}
    DefaultsValue(std::int64_t value) : storage_(value) {}
    DefaultsValue(double value) : storage_(value) {} // must be finite to be stored
    DefaultsValue(std::string value) : storage_(std::move(value)) {}
    DefaultsValue(std::string_view value) : storage_(std::string(value)) {}
    DefaultsValue(const char* value) : storage_(std::string(value)) {}
    DefaultsValue(Data value) : storage_(std::move(value)) {}
    DefaultsValue(Array value) : storage_(std::move(value)) {}
    DefaultsValue(Dictionary value) : storage_(std::move(value)) {}

    // The value when it is a T (one of Storage's kinds), else null.
    template <typename T>
    [[nodiscard]] const T* getIf() const noexcept {
        return std::get_if<T>(&storage_);
    }
    [[nodiscard]] const Storage& storage() const noexcept { return storage_; }

    bool operator==(const DefaultsValue&) const = default;

private:
    Storage storage_;
};

class UserDefaults {
public:
    // The application's own domain, the store that `standard()` opens.
    static constexpr std::string_view kStandardDomain = "com.sorabeni.app";

    // Opens the domain's store, reading its file when no other object of this process has it
    // open. `domain` must be usable as a file name (not empty, no "/", not "." or "..");
    // otherwise throws std::invalid_argument. Throws FileError when the file exists but cannot
    // be read (a corrupt content is not an error: see above).
    explicit UserDefaults(std::string_view domain);
    [[nodiscard]] static UserDefaults standard();

    [[nodiscard]] const std::string& domain() const noexcept;
    // The domain's file, fixed when the object is made.
    [[nodiscard]] const std::filesystem::path& filePath() const noexcept;
    // The folder of all domains' files under the current configuration folder.
    [[nodiscard]] static std::filesystem::path folder();

    // The stored value of any kind; nullopt when the key is absent or its stored form is not one
    // this store writes (for example a JSON null added by hand).
    [[nodiscard]] std::optional<DefaultsValue> object(std::string_view key) const;

    // The stored value when it is of kind T; nullopt when absent or of another kind (no
    // conversions: the text "true" is not a bool, an integer is not a double).
    template <typename T>
    [[nodiscard]] std::optional<T> value(std::string_view key) const {
        auto stored = object(key);
        if (!stored) return std::nullopt;
        if (const T* typed = stored->getIf<T>()) return *typed;
        return std::nullopt;
    }

    // Stores the value under the key and writes the file before returning. Throws
    // std::invalid_argument for a value that JSON cannot carry exactly (a non-finite double,
    // text or keys that are not valid UTF-8) and FileError when the file cannot be written; in
    // both cases the store keeps its previous content.
    void set(std::string_view key, const DefaultsValue& value);

    // Removes the key (nothing happens when it is absent) and writes the file as set() does.
    void remove(std::string_view key);

private:
    struct Store;
    std::shared_ptr<Store> store_; // shared by every object of this process on the same file
};

} // namespace platform::system
