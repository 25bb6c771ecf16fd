/*
 * Reads an ARPA n-gram text file into unigram and bigram tables and scores a word, optionally
 * after a previous one. load pulls raw lines from ARPALineReader, checks and trims them, lets
 * section headers choose the table, and splits entries with the small field helpers. Log values
 * are converted from base 10 to natural logarithms while loading, so score only looks up and adds.
 * Entries of longer n-grams are read past without being stored.
 */
#include "audio/asr/ctc/ARPALanguageModel.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// The file's lines, read in chunks; a line ends at a line feed, the last one may not.
class ARPALineReader {
public:
    // Takes ownership of the open file; the destructor closes it.
    explicit ARPALineReader(std::FILE* file) : file_(file) {}
    ~ARPALineReader() {
        if (file_) (void)std::fclose(file_);
    }
    // A copy would close the same file a second time.
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // The next raw line (no line feed); nothing at the end.
    std::optional<std::string> readLine() {
        for (;;) {
            // The search resumes where the last one ended, so a line spanning many chunks is not
            // scanned again from its start after each read.
            const auto feed = buffer_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                // What follows the removed line has not been searched yet.
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            // Hands out a last line that has no line feed. "a\nb" gives "a" and "b", while "a\n"
            // gives only "a", because the buffer is then empty.
            if (eof_) {
                if (buffer_.empty()) return std::nullopt;
                std::string line;
                line.swap(buffer_);
                scanned_ = 0;
                return line;
            }
            std::string chunk(kChunkSize, '\0');
            const auto got = std::fread(chunk.data(), 1, chunk.size(), file_);
            if (got == 0)
                eof_ = true;
            else
                buffer_.append(chunk.data(), got);
        }
    }

private:
    static constexpr std::size_t kChunkSize = 65536;
    std::FILE* file_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

// The whole field must be a number: "-1.5x", an empty field and a value out of float range all
// give nothing. A leading plus is refused too, as std::from_chars does not accept one.
std::optional<float> number(std::string_view field) {
    float value = 0.0F;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
    return value;
}

// Fields at tabs; the words of the n-gram field may be separated by spaces instead.
std::vector<std::string> tabFields(std::string_view line) {
    // The result has at least one field, even for an empty line, so callers may use front()
    // unchecked. Two tabs in a row give an empty field between them.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.emplace_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Unlike tabFields, runs of spaces count as one separator, so no empty words appear.
std::vector<std::string> spaceWords(std::string_view field) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < field.size()) {
        const auto first = field.find_first_not_of(' ', start);
        if (first == std::string_view::npos) break;
        const auto end = field.find(' ', first);
        words.emplace_back(
            field.substr(first, end == std::string_view::npos ? std::string_view::npos : end - first));
        if (end == std::string_view::npos) break;
        start = end;
    }
    return words;
}

// An unreadable weight becomes 0, which is neutral in the log domain, and the entry itself is
// kept.
float backoffOf(const std::string& field) {
    return number(field).value_or(0.0F) * ARPALanguageModel::log10ToNat;
}

} // namespace

ARPAError::ARPAError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

ARPAError ARPAError::cannotOpen(const std::string& path) {
    return {Kind::cannotOpen, "Cannot open ARPA file: " + path};
}

ARPAError ARPAError::invalidUtf8(const std::string& path, int64_t line) {
    return {Kind::invalidUtf8, "Invalid UTF-8 in ARPA file " + path + " at line " + std::to_string(line)};
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    std::error_code error;
    // On POSIX systems fopen can open a directory for reading, and only the later reads fail,
    // which would look like an empty model. The error_code form does not throw; if the query
    // fails, fopen decides.
    if (std::filesystem::is_directory(file, error)) throw ARPAError::cannotOpen(file.string());
    std::FILE* handle = std::fopen(file.c_str(), "rb");
    if (!handle) throw ARPAError::cannotOpen(file.string());
    // Owns the handle from here on, so the file is closed when a later line throws.
    ARPALineReader reader(handle);
    static const auto trimSet = platform::text::CharacterSet::whitespacesAndNewlines();

    ARPALanguageModel model;
    std::string section;
    int64_t lineNumber = 0;
    while (auto raw = reader.readLine()) {
        ++lineNumber;
        // Applies to every line read, headers and blank lines included, and before any is skipped.
        // Lines after the end marker are not examined.
        if (!platform::text::isValidUtf8(*raw)) throw ARPAError::invalidUtf8(file.string(), lineNumber);
        // Also removes the carriage return of files with CRLF line ends, which would otherwise
        // stick to the last field.
        const std::string line = platform::text::trimmingCharacters(*raw, trimSet);
        if (line.empty() || line.starts_with("\\data\\")) continue;
        // Must precede the general backslash test, which would take the marker for a section name.
        if (line == "\\end\\") break;
        if (line.front() == '\\') {
            section = line;
            continue;
        }
        // The count lines do not start with a number and would otherwise be logged as malformed.
        if (line.starts_with("ngram ")) continue;
        auto fields = tabFields(line);
        const auto probability = number(fields.front());
        if (!probability) {
            logger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        const float p = *probability * log10ToNat;
        // Rewrite the standard "lp TAB w1 SPACE w2 [TAB bo]" into one field per word.
        if (section == "\\2-grams:" && fields.size() >= 2) {
            const auto words = spaceWords(fields[1]);
            // "-0.5 TAB the cat TAB -0.3" has three fields and becomes four: -0.5, the, cat, -0.3.
            // A file that puts a tab between the words has one word in this field and is left
            // alone.
            if (words.size() == 2) {
                std::vector<std::string> split{fields[0], words[0], words[1]};
                split.insert(split.end(), fields.begin() + 2, fields.end());
                fields = std::move(split);
            }
        }
        if (section == "\\1-grams:" && fields.size() >= 2) {
            // Two fields mean that no backoff weight was given, and it counts as 0. A word listed
            // twice keeps its later entry.
            model.unigrams[fields[1]] = {p, fields.size() == 2 ? 0.0F : backoffOf(fields[2])};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            model.bigrams[fields[1]][fields[2]] = {p, fields.size() == 3 ? 0.0F : backoffOf(fields[3])};
        }
    }
    return model;
}

// A stored bigram is returned as it is, with no backoff added. Otherwise the previous word's
// backoff is added to the word's unigram value: -0.2 and -1.0 give -1.2. A null or unknown
// previous word contributes 0, and an unknown word takes unkLogProb in place of its unigram value.
float ARPALanguageModel::score(std::string_view word, const std::string* prev) const {
    const std::string key(word);
    if (prev && !bigrams.empty()) {
        if (const auto inner = bigrams.find(*prev); inner != bigrams.end())
            if (const auto entry = inner->second.find(key); entry != inner->second.end())
                return entry->second.logProb;
    }
    float backoff = 0.0F;
    if (prev)
        if (const auto entry = unigrams.find(*prev); entry != unigrams.end()) backoff = entry->second.backoff;
    const auto entry = unigrams.find(key);
    return backoff + (entry == unigrams.end() ? unkLogProb : entry->second.logProb);
}

} // namespace corvandeli
