#pragma once

// The user's term dictionary: names and jargon of meetings, each with an optional category. It
// gives the cloud recognition its prompt, the text correction its dictionary, and the session
// core its replacement pairs. Stored in the user defaults under "user_dictionary_entries" as the
// bytes of a compact JSON array; confined to the main thread.

#include "platform/system/UserDefaults.hpp"
#include "platform/system/Uuid.hpp"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorabeni {

struct DictionaryEntry {
    platform::system::Uuid id;
    std::string word;     // trimmed of spaces and tabs when added through add()
    std::string category; // as typed; may be empty
    bool operator==(const DictionaryEntry&) const = default;
};

class UserDictionary : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")

public:
    // The user-defaults key of the stored list.
    static constexpr std::string_view key = "user_dictionary_entries";
    // Where stored data that did not decode is kept before a save would overwrite it.
    static constexpr std::string_view corruptKey = "user_dictionary_entries.corrupt";

    // Starts empty, then loads the stored list.
    explicit UserDictionary(platform::system::UserDefaults defaults, QObject* parent = nullptr);

    // The application's one instance over the standard user defaults, made on first use on the
    // main thread and kept until the process ends.
    [[nodiscard]] static UserDictionary& shared();

    // In the order added.
    [[nodiscard]] const std::vector<DictionaryEntry>& entries() const { return entries_; }
    // Replaces the list without saving it; signals only a change.
    void setEntries(std::vector<DictionaryEntry> entries);

    // Whether add() takes `word`: something is left once spaces and tabs are trimmed.
    [[nodiscard]] static bool acceptsWord(std::string_view word);
    // Appends a new entry with `word` trimmed of spaces and tabs at both ends (line breaks stay)
    // and saves; an empty trimmed word does nothing. No duplicate check.
    void add(std::string_view word, std::string_view category);
    // Removes every entry with the id, then saves (also when nothing matched).
    void remove(const platform::system::Uuid& id);

    // The words joined with ", "; empty without entries.
    [[nodiscard]] std::string recognitionPrompt() const;
    // A fixed Japanese header line, then one line per entry: the word, with "（category）" when
    // the category is not empty; lines joined with "\n", none after the last. Empty without
    // entries.
    [[nodiscard]] std::string correctionPrompt() const;
    // (hiragana reading, word) for each entry whose word changes when its katakana is turned
    // into hiragana, in list order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> replacementPairs() const;

    // Writes the list; a failed write is dropped. Before the first write over a stored value that
    // did not decode (data that is no list, or a value of another kind), it is copied to
    // `corruptKey` as it is and a line is logged.
    void save();
    // Replaces the list with the stored one. Nothing changes when there is none or it does not
    // decode (one bad entry fails the whole list, and so does a value that is not data).
    void load();

Q_SIGNALS:
    void entriesChanged();

private:
    platform::system::UserDefaults defaults_;
    std::vector<DictionaryEntry> entries_;
    // The stored value that load() could not decode, until it is kept aside.
    std::optional<platform::system::DefaultsValue> undecodedData_;
};

} // namespace sorabeni

template <>
struct std::hash<sorabeni::DictionaryEntry> {
    std::size_t operator()(const sorabeni::DictionaryEntry& entry) const noexcept;
};
