/*
 * Reads and writes the log-probability tables of the word model and runs the search that cuts text
 * into words. Bytes pass from load to decode, which checks sizes before it reads a value and hands
 * finished tables to the constructor; encode writes the same layout back. The segmenter holds its
 * own tables and does not change them: each call to segment builds its scores and back pointers
 * locally. One forward pass fills both, a backward pass recovers the states, and a last pass joins
 * characters up to each word end.
 */
#include "audio/tts/mandarin/MandarinJiebaHmm.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <sstream>

#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using Vector = MandarinJiebaHmmTables::Vector;
// Marks a state that cannot be reached. Adding finite terms leaves it unchanged, and it lies below
// kMinLogProbability, so an unknown character stays possible where a forbidden step does not.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Allowed previous states per state, in tie-break order.
constexpr std::array<std::array<int, 2>, 4> kPredecessors{{
    {2, 3}, // begin: end, single
    {1, 0}, // middle: middle, begin
    {0, 1}, // end: begin, middle
    {3, 2}, // single: single, end
}};

// Walks from the last byte to the first, so the byte at `offset` ends up lowest: 2D 4E 00 00 gives
// 0x4E2D. There is no bounds check here; the caller guarantees four bytes from `offset`.
uint32_t readU32(std::span<const std::byte> bytes, std::size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | std::to_integer<uint32_t>(bytes[offset + static_cast<std::size_t>(i)]);
    return value;
}

double readFloat(std::span<const std::byte> bytes, std::size_t offset) {
    return static_cast<double>(std::bit_cast<float>(readU32(bytes, offset)));
}

void writeU32(std::vector<std::byte>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

// Narrowing loses nothing for numbers that came from decode, which were floats before. Tables
// constructed from other doubles are rounded to the nearest float.
void writeFloat(std::vector<std::byte>& out, double value) {
    writeU32(out, std::bit_cast<uint32_t>(static_cast<float>(value)));
}

std::vector<std::byte> readBytes(const std::filesystem::path& path) {
    const auto text = platform::system::readFile(path);
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

std::string hexUpper(uint32_t value) {
    std::ostringstream out;
    out << std::uppercase << std::hex << value;
    return out.str();
}

} // namespace

// The range is tested before the cast because the enum's underlying type is int64_t and the cast
// itself would accept any number.
std::optional<JiebaHmmState> jiebaHmmStateFromRaw(int64_t raw) noexcept {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(raw);
}

MandarinJiebaHmmTables::LoadError::LoadError(Kind kind, std::string name, const std::string& text)
    : std::runtime_error(text), kind_(kind), name_(std::move(name)) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
    // Composed before `name` is moved into the error, since the message needs it too.
    const std::string text = "Jieba HMM table " + name + " is truncated";
    return {Kind::truncated, std::move(name), text};
}

MandarinJiebaHmmTables::LoadError
MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, int64_t expected, int64_t actual) {
    const std::string text = "Jieba HMM table " + name + " has size " + std::to_string(actual) +
                             " bytes, expected " + std::to_string(expected);
    return {Kind::wrongSize, std::move(name), text};
}

// Copies the vectors into fixed arrays, so the segmenter can index states 0 to 3 without size
// checks. decode always passes the required shape.
MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::vector<double> start,
                                               std::vector<std::vector<double>> trans, EmitMap emit)
    : emit_(std::move(emit)) {
    assert(start.size() == 4 && trans.size() == 4);
    for (std::size_t s = 0; s < 4; ++s) start_[s] = start[s];
    for (std::size_t from = 0; from < 4; ++from) {
        assert(trans[from].size() == 4);
        for (std::size_t to = 0; to < 4; ++to) trans_[from][to] = trans[from][to];
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::decode(std::span<const std::byte> start,
                                                      std::span<const std::byte> trans,
                                                      std::span<const std::byte> emit) {
    // The reads below rely on these sizes. Four floats take 16 bytes and four rows of four take
    // 64; the first mismatch is the one reported.
    if (start.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<int64_t>(start.size()));
    if (trans.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<int64_t>(trans.size()));
    // A record is 4 bytes of code point and 16 of floats. An empty table passes, since 0 % 20 is
    // 0, and then every character counts as unknown.
    if (emit.size() % 20 != 0) throw LoadError::truncated("emit (size not a multiple of 20)");

    std::vector<double> startVector(4);
    for (std::size_t s = 0; s < 4; ++s) startVector[s] = readFloat(start, 4 * s);
    std::vector<std::vector<double>> transRows(4, std::vector<double>(4));
    for (std::size_t from = 0; from < 4; ++from) {
        // Rows are 16 bytes apart: from end (2) to single (3) is read at 16 * 2 + 4 * 3 = 44.
        for (std::size_t to = 0; to < 4; ++to) transRows[from][to] = readFloat(trans, 16 * from + 4 * to);
    }
    EmitMap emitMap;
    emitMap.reserve(emit.size() / 20);
    for (std::size_t offset = 0; offset < emit.size(); offset += 20) {
        const uint32_t codePoint = readU32(emit, offset);
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so they must be refused before
        // a key is made from them.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hexUpper(codePoint));
        }
        std::string key;
        platform::text::appendUtf8(key, codePoint);
        Vector vector{};
        for (std::size_t s = 0; s < 4; ++s) vector[s] = readFloat(emit, offset + 4 + 4 * s);
        // Overwrites the vector if the key exists, where emplace would keep the first record. Keys
        // compare by canonical equivalence, so two different code points that are equivalent also
        // share one entry.
        emitMap.insert_or_assign(std::move(key), vector);
    }
    return {std::move(startVector), std::move(transRows), std::move(emitMap)};
}

// All three files are read before decoding starts, so an unreadable file is reported ahead of a
// wrong size in another.
MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& folder) {
    const auto start = readBytes(folder / "jieba_hmm_start.bin");
    const auto trans = readBytes(folder / "jieba_hmm_trans.bin");
    const auto emit = readBytes(folder / "jieba_hmm_emit.bin");
    return decode(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encode() const {
    Encoded encoded;
    for (const double value : start_) writeFloat(encoded.start, value);
    for (const auto& row : trans_) {
        for (const double value : row) writeFloat(encoded.trans, value);
    }
    // Holds pointers into emit_ rather than copies; they stay valid because nothing changes the
    // map during the call.
    std::vector<std::pair<uint32_t, const Vector*>> records;
    records.reserve(emit_.size());
    for (const auto& [key, vector] : emit_) {
        // decode makes no empty keys, but the public constructor takes a map from the caller, and
        // an empty key has no code point to write.
        if (key.empty()) continue;
        records.emplace_back(platform::text::firstScalar(key).value_or(0), &vector);
    }
    // The map has no defined order, so sorting by code point is what makes the output repeatable.
    // The pointers take no part in the comparison.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, vector] : records) {
        writeU32(encoded.emit, codePoint);
        for (const double value : *vector) writeFloat(encoded.emit, value);
    }
    return encoded;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    return segment(platform::text::characters(text));
}

std::vector<std::string> MandarinJiebaHmm::segment(const std::vector<std::string>& characters) const {
    const std::size_t n = characters.size();
    // The steps below need at least two characters to have a choice to make; a lone one is a word
    // whatever the tables say.
    if (n == 0) return {};
    if (n == 1) return {characters[0]};

    const auto& emit = tables_.emit();
    // Declared outside the lambda because the lambda returns a reference to it. The values are so
    // large that adding a term like -0.26 does not change the double: between unknown characters
    // finite paths tie, and the order in kPredecessors decides.
    const Vector unknown{kMinLogProbability, kMinLogProbability, kMinLogProbability, kMinLogProbability};
    const auto emission = [&](const std::string& character) -> const Vector& {
        const auto found = emit.find(character);
        return found == emit.end() ? unknown : found->second;
    };

    std::vector<Vector> scores(n);
    std::vector<std::array<int, 4>> back(n);
    const auto& first = emission(characters[0]);
    const auto& start = tables_.start();
    // A run can open only with begin or single, so the table's start values for middle and end are
    // ignored.
    scores[0] = {start[0] + first[0], kMinusInfinity, kMinusInfinity, start[3] + first[3]};
    // A placeholder: the walk back ends with back[1] and does not read this row.
    back[0] = {0, 1, 2, 3};
    const auto& trans = tables_.trans();
    for (std::size_t t = 1; t < n; ++t) {
        const auto& e = emission(characters[t]);
        for (int s = 0; s < 4; ++s) {
            double best = kMinusInfinity;
            // If both predecessors are unreachable, no candidate beats minus infinity and this
            // first one stays, so the back pointer is always a valid state.
            int bestState = kPredecessors[static_cast<std::size_t>(s)][0];
            for (const int p : kPredecessors[static_cast<std::size_t>(s)]) {
                const double candidate = e[static_cast<std::size_t>(s)] +
                                         (scores[t - 1][static_cast<std::size_t>(p)] +
                                          trans[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)]);
                // Strictly greater, so on a tie the predecessor listed first wins.
                if (candidate > best) {
                    best = candidate;
                    bestState = p;
                }
            }
            scores[t][static_cast<std::size_t>(s)] = best;
            back[t][static_cast<std::size_t>(s)] = bestState;
        }
    }

    std::vector<int> states(n);
    // The last character has to close a word, so begin and middle are not considered even if they
    // score higher. A tie goes to end.
    states[n - 1] = scores[n - 1][3] > scores[n - 1][2] ? 3 : 2;
    // back[t] names the best state at t - 1 for the state chosen at t, so states must be filled
    // from the end. Stopping at 1 also keeps the unsigned index from wrapping.
    for (std::size_t t = n - 1; t >= 1; --t) states[t - 1] = back[t][static_cast<std::size_t>(states[t])];

    std::vector<std::string> words;
    std::size_t wordStart = 0;
    std::string word;
    for (std::size_t i = 0; i < n; ++i) {
        word += characters[i];
        if (states[i] == 2 || states[i] == 3) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is reset before the next word is
            // appended.
            word.clear();
            wordStart = i + 1;
        }
    }
    if (wordStart < n) words.push_back(std::move(word));
    return words;
}

} // namespace corvandeli
