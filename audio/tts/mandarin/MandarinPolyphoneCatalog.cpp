/*
 * Builds the polyphone model's class list from a text of character and label pairs. Parsing takes
 * two passes, because a label's index is its place in the sorted set of all labels and is unknown
 * until the last line has been read: the first pass collects labels per character, the second
 * replaces them with indices. Afterwards candidates leads from a character to its class indices,
 * and label or outputLabel from an index back to text. Lookups that find nothing return null or an
 * empty optional, while malformed lines throw.
 */
#include "audio/tts/mandarin/MandarinPolyphoneCatalog.hpp"

#include <algorithm>
#include <map>

#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using platform::text::NormalizationForm;

// Space separators (U+3000 included) and tabs; line breaks are not trimmed.
std::string trimBlanks(std::string_view text) {
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespaces());
}

} // namespace

MandarinPolyphoneCatalog::LoadError
MandarinPolyphoneCatalog::LoadError::malformed(const std::string& message) {
    return LoadError("POLYPHONIC_CHARS.txt parse error: " + message);
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::parse(std::string_view text) {
    MandarinPolyphoneCatalog catalog;
    // Labels compare by canonical equivalence: the NFC form is the key, the first spelling kept.
    std::map<std::string, std::string> labelsByNfc;
    // Kept in order of first appearance, in step with the catalog's character list, so the
    // positions in `rawIndex` are valid for both.
    std::vector<std::pair<std::string, std::vector<std::string>>> rawLabels; // per char, NFC labels
    IndexMap rawIndex;

    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further line break the search gives npos, which min cuts to the text's size,
        // and the loop then ends. A "\r\n" pair yields an empty line between its two characters,
        // which is skipped.
        const auto end = std::min(text.find_first_of("\r\n", start), text.size());
        const auto line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const auto trimmed = trimBlanks(line);
        // The test runs on the trimmed line, so an indented "#" also starts a comment.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto separator = trimmed.find_first_of("\t ");
        if (separator == std::string::npos) {
            throw LoadError::malformed("expected '<hanzi><sep><bopomofo>', got '" + trimmed + "'");
        }
        const auto character = trimmed.substr(0, separator);
        // Counts characters, not bytes, since a single hanzi takes several bytes in UTF-8.
        if (platform::text::characterCount(character) != 1) {
            throw LoadError::malformed("expected single hanzi in column 1, got '" + character + "'");
        }
        // Trimming again allows several blanks between the columns.
        const auto label = trimBlanks(std::string_view(trimmed).substr(separator + 1));
        if (label.empty()) throw LoadError::malformed("empty bopomofo for '" + character + "'");

        const auto nfcLabel = platform::text::normalized(label, NormalizationForm::nfc);
        labelsByNfc.emplace(nfcLabel, label);
        auto found = rawIndex.find(character);
        if (found == rawIndex.end()) {
            // The position is taken before the entry is appended, so it is the index the new entry
            // will get.
            found = rawIndex.emplace(character, static_cast<int64_t>(rawLabels.size())).first;
            rawLabels.emplace_back(character, std::vector<std::string>{});
            catalog.chars_.push_back(character);
        }
        rawLabels[static_cast<std::size_t>(found->second)].second.push_back(nfcLabel);
    }

    // Ascending by code point: the NFC keys' byte order is their code-point order.
    std::map<std::string, int64_t> indexByNfc;
    for (const auto& [nfc, spelling] : labelsByNfc) {
        // The size before the append is the label's index, so the map and the label list agree.
        indexByNfc.emplace(nfc, static_cast<int64_t>(catalog.labels_.size()));
        catalog.labels_.push_back(spelling);
    }
    for (const auto& [character, labels] : rawLabels) {
        std::vector<int64_t> indices;
        for (const auto& nfc : labels) {
            const auto index = indexByNfc.at(nfc);
            // A repeated label is dropped and the file's order kept. If a character lists labels
            // b, a, b and these sort as a = 0 and b = 1, its candidates are 1, 0.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
        catalog.candidatesByChar_.emplace(character, std::move(indices));
    }
    catalog.charIndex_ = std::move(rawIndex);
    return catalog;
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& path) {
    const auto text = platform::system::readFile(path);
    // Checked here because parse does no such test itself; the caller sees a file error, not a
    // parse error.
    if (!platform::text::isValidUtf8(text)) {
        throw platform::system::FileError("read UTF-8 text", path,
                                          std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return parse(text);
}

// The pointer leads into the catalog's own map, so it must not outlive the catalog. Null means the
// character is not listed.
const std::vector<int64_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(character);
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::label(int64_t index) const {
    // The negative test has to come before the cast, which would turn -1 into a huge unsigned
    // index.
    if (index < 0 || index >= static_cast<int64_t>(labels_.size())) return std::nullopt;
    return labels_[static_cast<std::size_t>(index)];
}

std::optional<std::string> MandarinPolyphoneCatalog::outputLabel(int64_t index) const {
    const auto found = label(index);
    if (!found) return std::nullopt;
    return outputForm(*found);
}

std::string MandarinPolyphoneCatalog::outputForm(std::string_view label) {
    // An empty label stays empty instead of turning into a bare "1".
    if (label.empty()) return {};
    const struct {
        std::string_view mark;
        char digit;
    } marks[] = {{"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    for (const auto& [mark, digit] : marks) {
        // Only a mark at the very end counts, and the cut is in bytes because a mark takes more
        // than one: "ㄓㄨㄥˋ" becomes "ㄓㄨㄥ4", while "ㄓㄨㄥ" falls through to "ㄓㄨㄥ1".
        if (label.ends_with(mark)) return std::string(label.substr(0, label.size() - mark.size())) + digit;
    }
    return std::string(label) + "1";
}

} // namespace corvandeli
