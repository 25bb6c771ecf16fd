/*
 * Turns two length-prefixed binary files into the phrase and single-character maps. Each file is
 * read whole; a decoder then walks it with one offset, and readTexts moves that same offset past a
 * record's readings, so the next record begins where the last one ended. Lengths are compared with
 * the bytes left before they are used, and a shortfall throws a LoadError naming the part that
 * failed. The finished maps are moved into the constructor, which works out the longest phrase
 * from them.
 */
#include "audio/tts/mandarin/MandarinPinyinDict.hpp"

#include <algorithm>
#include <span>

#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

// The result owns a copy of the bytes, because the view points into `text`, which ends with this
// function.
std::vector<std::byte> readBytes(const std::filesystem::path& path) {
    const auto text = platform::system::readFile(path);
    const auto view = std::as_bytes(std::span(text));
    return {view.begin(), view.end()}; // an empty file has no data pointer to copy from
}

std::string textOf(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Widening to an unsigned 32-bit value lets callers shift a byte by up to 24 bits without touching
// a sign bit. The subscript is unchecked, so the caller must have compared the offset with the
// size first.
uint32_t byteAt(std::span<const std::byte> bytes, std::size_t offset) {
    return std::to_integer<uint32_t>(bytes[offset]);
}

// N length-prefixed UTF-8 texts from `offset`, which moves past them.
std::vector<std::string> readTexts(std::span<const std::byte> bytes, std::size_t& offset, uint32_t count,
                                   const std::string& name) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (offset >= bytes.size()) throw MandarinPinyinDict::LoadError::truncated(name);
        const uint32_t length = byteAt(bytes, offset);
        ++offset;
        // The offset is at most the size here, so the subtraction cannot wrap. A length of 5 with
        // three bytes left fails as "payload"; a length of 0 passes and gives an empty text.
        if (bytes.size() - offset < length) throw MandarinPinyinDict::LoadError::truncated(name + " payload");
        auto text = textOf(bytes.subspan(offset, length));
        if (!platform::text::isValidUtf8(text))
            throw MandarinPinyinDict::LoadError::truncated(name + " utf8");
        texts.push_back(std::move(text));
        offset += length;
    }
    return texts;
}

} // namespace

MandarinPinyinDict::LoadError::LoadError(std::string name, const std::string& text)
    : std::runtime_error(text), name_(std::move(name)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string name) {
    // The message is built before `name` is moved into the error; the other way round it would be
    // put together from a moved-from string.
    const std::string text = "Mandarin G2P dict " + name + " is truncated";
    return {std::move(name), text};
}

MandarinPinyinDict::MandarinPinyinDict(PhraseMap phrases, SingleMap singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Reads the member, since the parameter has already been moved from. Characters are counted,
    // not bytes: 银行 counts 2 although it takes six bytes. Without phrases the count keeps its
    // initial 1.
    for (const auto& [key, readings] : phrases_) {
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, platform::text::characterCount(key));
    }
}

MandarinPinyinDict::SingleMap MandarinPinyinDict::decodeSingles(std::span<const std::byte> bytes) {
    SingleMap singles;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Five bytes are the fixed head of a record: four for the code point and one for the
        // count. The bytes 2D 4E 00 00 give 0x4E2D, which is 中.
        if (bytes.size() - offset < 5) throw LoadError::truncated("singles");
        const uint32_t codePoint = byteAt(bytes, offset) | byteAt(bytes, offset + 1) << 8 |
                                   byteAt(bytes, offset + 2) << 16 | byteAt(bytes, offset + 3) << 24;
        const uint32_t count = byteAt(bytes, offset + 4);
        offset += 5;
        singles.insert_or_assign(codePoint, readTexts(bytes, offset, count, "singles pinyin"));
    }
    return singles;
}

MandarinPinyinDict::PhraseMap MandarinPinyinDict::decodePhrases(std::span<const std::byte> bytes) {
    PhraseMap phrases;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // The shortest record has three bytes: a key length of 0 and a reading count of 0.
        if (bytes.size() - offset < 3) throw LoadError::truncated("phrases");
        const uint32_t keyLength = byteAt(bytes, offset) | byteAt(bytes, offset + 1) << 8;
        // The extra 1 covers the count byte behind the key, which is read below without another
        // check. A key length of 9 in a five-byte input needs 12 bytes and throws.
        if (offset + 2 + keyLength + 1 > bytes.size()) throw LoadError::truncated("phrases payload");
        auto key = textOf(bytes.subspan(offset + 2, keyLength));
        if (!platform::text::isValidUtf8(key)) throw LoadError::truncated("phrases utf8");
        const uint32_t count = byteAt(bytes, offset + 2 + keyLength);
        offset += 2 + keyLength + 1;
        auto readings = readTexts(bytes, offset, count, "phrases pinyin");
        // Keys match by canonical equivalence, so two spellings that differ only in composition
        // share one entry, and the later readings replace the earlier ones.
        phrases.insert_or_assign(std::move(key), std::move(readings));
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singles,
                                            const std::filesystem::path& phrases) {
    // The singles are fully decoded before the phrases file is opened, so an error in the first
    // file hides one in the second.
    auto singleMap = decodeSingles(readBytes(singles));
    auto phraseMap = decodePhrases(readBytes(phrases));
    return {std::move(phraseMap), std::move(singleMap)};
}

} // namespace corvandeli
