/*
 * Keeps an ordered list of terms in memory, stores it in the user defaults as JSON and renders it
 * as prompts and replacement pairs. Adding and removing signal first and then write the whole
 * list, while setEntries only signals. Loading is all or nothing: a value that does not decode
 * leaves the list alone and is held in undecodedData_, which the next save copies to the corrupt
 * key before it writes. Nothing here locks, so calls belong on one thread.
 */
#include "app/services/UserDictionary.hpp"

#include "app/core/AppLog.hpp"
#include "platform/system/Json.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Transforms.hpp"

#include <exception>

namespace sorabeni {

namespace {

using platform::system::DefaultsValue;

// Shared by acceptsWord and add, so that both judge a word alike. The set also holds the
// ideographic space U+3000, but no line breaks.
std::string trimmedWord(std::string_view word) {
    return platform::text::trimmingCharacters(word, platform::text::CharacterSet::whitespaces());
}

// One bad item gives nullopt for the whole list, so that a later save cannot silently drop just
// that item. Keys other than the three read here are ignored, and the next save does not write
// them back.
std::optional<std::vector<DictionaryEntry>> decodeEntries(const std::vector<std::byte>& data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    try {
        const auto document = platform::system::parseJson(text);
        if (!document.is_array()) return std::nullopt;
        std::vector<DictionaryEntry> entries;
        for (const auto& item : document) {
            const auto id =
                platform::system::Uuid::parse(platform::system::decodeKey<std::string>(item, "id"));
            if (!id) return std::nullopt;
            entries.push_back({.id = *id,
                               .word = platform::system::decodeKey<std::string>(item, "word"),
                               .category = platform::system::decodeKey<std::string>(item, "category")});
        }
        return entries;
    } catch (const platform::system::JsonDecodingError&) {
        return std::nullopt;
    }
}

std::vector<std::byte> encodeEntries(const std::vector<DictionaryEntry>& entries) {
    // The ordered type keeps the keys as inserted (id, word, category); plain json would sort them
    // and put category first.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        array.push_back({{"id", entry.id.uuidString()}, {"word", entry.word}, {"category", entry.category}});
    }
    const std::string text = platform::system::writeJson(array);
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

} // namespace

UserDictionary::UserDictionary(platform::system::UserDefaults defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    // Nothing can be connected to the signal yet, so observers must read entries() once
    // themselves.
    load();
}

UserDictionary& UserDictionary::shared() {
    // Never destroyed: observers may outlive static destruction order.
    static UserDictionary* const instance = new UserDictionary(platform::system::UserDefaults::standard());
    return *instance;
}

void UserDictionary::setEntries(std::vector<DictionaryEntry> entries) {
    if (entries == entries_) return;
    entries_ = std::move(entries);
    Q_EMIT entriesChanged();
}

bool UserDictionary::acceptsWord(std::string_view word) {
    return !trimmedWord(word).empty();
}

void UserDictionary::add(std::string_view word, std::string_view category) {
    auto trimmed = trimmedWord(word);
    if (trimmed.empty()) return;
    entries_.push_back({.id = platform::system::Uuid::random(),
                        .word = std::move(trimmed),
                        .category = std::string(category)});
    // Directly connected slots run before the write, so one that reads the stored value still sees
    // the old list.
    Q_EMIT entriesChanged();
    save();
}

void UserDictionary::remove(const platform::system::Uuid& id) {
    const auto removed =
        std::erase_if(entries_, [&](const DictionaryEntry& entry) { return entry.id == id; });
    if (removed > 0) Q_EMIT entriesChanged();
    save();
}

std::string UserDictionary::recognitionPrompt() const {
    std::string prompt;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) prompt += ", ";
        prompt += entries_[i].word;
    }
    return prompt;
}

std::string UserDictionary::correctionPrompt() const {
    if (entries_.empty()) return {};
    std::string prompt = "以下の用語が会議で使われる可能性があります。正確に表記してください:\n";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) prompt += '\n';
        prompt += entries_[i].word;
        if (!entries_[i].category.empty()) prompt += "（" + entries_[i].category + "）";
    }
    return prompt;
}

std::vector<std::pair<std::string, std::string>> UserDictionary::replacementPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& entry : entries_) {
        // ソラベニ gives the pair (そらべに, ソラベニ); API and ひらがな come back unchanged and give none, as
        // replacing them with themselves would do nothing.
        auto reading = platform::text::katakanaToHiragana(entry.word);
        if (reading != entry.word) pairs.emplace_back(std::move(reading), entry.word);
    }
    return pairs;
}

void UserDictionary::save() {
    try {
        // The copy must come before the write below, which replaces the old value. The reset
        // follows the set: if set throws, the value is still held, the main key is not written and
        // the next save tries again.
        if (undecodedData_) {
            // The user may still want the old list back: it is kept, not silently replaced.
            defaults_.set(corruptKey, *undecodedData_);
            logError("UserDictionary",
                     "Stored terms could not be read; their data was kept under " + std::string(corruptKey));
            undecodedData_.reset();
        }
        defaults_.set(key, DefaultsValue(encodeEntries(entries_)));
    } catch (const std::exception&) {
        // A failed write is dropped: the list in memory stays as it is for this run.
    }
}

void UserDictionary::load() {
    auto stored = defaults_.object(key);
    if (!stored) return;
    // A value of another kind (a hand-edited file, another version) is no list either, and is
    // kept aside just the same.
    const auto* data = stored->getIf<DefaultsValue::Data>();
    auto decoded = data != nullptr ? decodeEntries(*data) : std::nullopt;
    if (!decoded) {
        // The whole value is kept, not just bytes, so that a string or a number is set aside in
        // its own kind. `data` points into the moved value and must not be used after this.
        undecodedData_ = std::move(*stored);
        return;
    }
    undecodedData_.reset();
    setEntries(std::move(*decoded));
}

} // namespace sorabeni

std::size_t
std::hash<sorabeni::DictionaryEntry>::operator()(const sorabeni::DictionaryEntry& entry) const noexcept {
    // Covers the same three fields as operator==, so equal entries hash alike. Each step mixes in
    // the running seed, which makes the order of word and category count.
    std::size_t seed = std::hash<platform::system::Uuid>()(entry.id);
    for (const auto& text : {std::string_view(entry.word), std::string_view(entry.category)}) {
        seed ^= std::hash<std::string_view>()(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
