// The tables read from safetensors files: text and speech embeddings, voices and front-end
// fixtures.
#include <fstream>

#include <gtest/gtest.h>

#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3PromptAssets.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3TextEmbeddings.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FrontendFixture.hpp"
#include "audio/tts/cosyvoice3/testing/SafetensorsWriter.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using testing::SafetensorsWriter;
using Kind = CosyVoice3Error::Kind;

// One fp32 row, zero except for its two ends: the given value in the first column and its negation
// in the last. Reading both ends back shows that the row starts at the right offset and has its
// full width; row(5) has 5 in column 0 and -5 in column 895. The width must be at least 2, or the
// second write replaces the first.
std::vector<std::byte> row(float first, int64_t width = 896) {
    std::vector<float> values(static_cast<std::size_t>(width), 0.0f);
    values[0] = first;
    values[static_cast<std::size_t>(width - 1)] = -first;
    return testing::float32Bytes(values);
}

// Compares the bare payload of message(), without the prefix that what() puts before it.
// ASSERT_TRUE guards the reads through error and returns from this helper alone, so the calling
// test goes on with its next case.
template <class Call>
void expectError(Call&& call, Kind kind, const std::string& message) {
    const auto error = thrown<CosyVoice3Error>(std::forward<Call>(call));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), kind);
    EXPECT_EQ(error->message(), message);
}

TEST(CosyVoice3TextEmbeddings, LaysOutRowsFromAFullSizeSparseTable) {
    const TemporaryFolder folder;
    const fs::path file = folder.path() / "embeddings-runtime-fp32.safetensors";
    // The shapes are declared at full size, but data is given only for the listed {row index,
    // bytes} pairs; a row takes 896 * 4 = 3584 bytes. The last row of each table is among them,
    // which puts the largest offsets to the test.
    SafetensorsWriter()
        .addSparse("text_embedding", "F32", {151'647, 896}, 896 * 4, {{5, row(5)}, {151'646, row(7)}})
        .addSparse("speech_embedding", "F32", {6761, 896}, 896 * 4,
                   {{6561, row(1)}, {6563, row(3)}, {6760, row(9)}})
        .write(file);
    // The text table alone spans 151'647 * 3584 = 543'502'848 bytes, so this shows that the file
    // has its real extent although five rows were supplied.
    EXPECT_EQ(fs::file_size(file) > 540'000'000u, true);
    const CosyVoice3TextEmbeddings embeddings(file);
    EXPECT_EQ(embeddings.textVocab(), 151'647);

    // 151'646 and, below, 6760 are the last valid ids of their tables, one less than the row
    // counts.
    const int32_t text[] = {5, 151'646};
    const int32_t speech[] = {6760};
    // The sequence has 1 + 2 + 1 + 1 = 5 rows: the row of 6561, two for the text, the row of 6563
    // and one for the speech. Both special ids index the speech table, which is why their values 1
    // and 3 come from it.
    const auto [array, t] = embeddings.embedSequence(text, speech, 6561, 6563);
    ASSERT_EQ(t, 5);
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 5, 896}));
    const float expectedFirst[] = {1, 5, 7, 3, 9}; // sos, the text rows, task, the prompt speech
    for (int64_t r = 0; r < 5; ++r) {
        EXPECT_EQ(array.value({0, r, 0}), expectedFirst[r]);
        EXPECT_EQ(array.value({0, r, 895}), -expectedFirst[r]);
    }

    // The row count itself is the first id past the end, as the range is half open.
    const int32_t tooHigh[] = {6761};
    expectError([&] { (void)embeddings.embedSequence({}, tooHigh, 6561, 6563); }, Kind::invalidShape,
                "speech token id 6761 out of range [0, 6761)");
    // Ids are signed, so the lower bound needs a case of its own. The message names the text table
    // and its size, not those of the speech table.
    const int32_t negative[] = {-1};
    expectError([&] { (void)embeddings.embedSequence(negative, {}, 6561, 6563); }, Kind::invalidShape,
                "text token id -1 out of range [0, 151647)");

    // A strided destination gets every second element.
    std::vector<float> strided(2 * 896, 42.0f);
    // Column i lands at index 2 * i, so column 895 lands at 1790. The 42 filled in beforehand must
    // survive at index 1, a gap between two columns.
    embeddings.writeSpeechRow(6760, strided.data(), 2);
    EXPECT_EQ(strided[0], 9.0f);
    EXPECT_EQ(strided[1], 42.0f);
    EXPECT_EQ(strided[2 * 895], -9.0f);
}

// The cases cover four rules: both tables are present, the text table is fp32, the two widths
// agree, and the common width is embedDim. In the last case both widths are 1024, so it passes the
// comparison between the tables and reaches the one with the constant.
TEST(CosyVoice3TextEmbeddings, RefusesTablesOfAnotherKind) {
    const TemporaryFolder folder;
    const fs::path file = folder.path() / "t.safetensors";
    // Two fp16 rows of the right width, so that the element type is the only ground for refusing
    // the table.
    const auto half = testing::float16Bytes(std::vector<float>(2 * 896));
    const struct {
        const char* name;
        SafetensorsWriter writer;
        Kind kind;
        std::string message;
    } cases[] = {
        {"no text table", SafetensorsWriter().add("speech_embedding", "F32", {1, 896}, row(1)),
         Kind::embeddingTableMissing, "text_embedding"},
        {"no speech table", SafetensorsWriter().add("text_embedding", "F32", {1, 896}, row(1)),
         Kind::embeddingTableMissing, "speech_embedding"},
        {"half text table",
         SafetensorsWriter()
             .add("text_embedding", "F16", {2, 896}, half)
             .add("speech_embedding", "F32", {1, 896}, row(1)),
         Kind::invalidShape, "text_embedding expects [vocab, 896] fp32, got shape=[2, 896] dtype=F16"},
        {"different widths",
         SafetensorsWriter()
             .add("text_embedding", "F32", {1, 896}, row(1))
             .add("speech_embedding", "F32", {1, 1024}, row(1, 1024)),
         Kind::invalidShape, "text_embedding dim=896 != speech_embedding dim=1024"},
        {"both 1024",
         SafetensorsWriter()
             .add("text_embedding", "F32", {1, 1024}, row(1, 1024))
             .add("speech_embedding", "F32", {1, 1024}, row(1, 1024)),
         Kind::invalidShape, "embed_dim=1024 does not match CosyVoice3Constants.embedDim=896"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.writer.write(file);
        // Constructing the object is the whole call under test: the tables are checked on opening,
        // not at the first lookup.
        expectError([&] { CosyVoice3TextEmbeddings embeddings(file); }, c.kind, c.message);
    }
}

TEST(CosyVoice3SpeechEmbeddings, WritesHalfRowsAsFloatsThroughTheLastStride) {
    const TemporaryFolder folder;
    const fs::path file = folder.path() / "speech.safetensors";
    std::vector<float> values(3 * 896, 0.0f);
    // Only the last of the three rows is filled, at its two ends: 2 * 896 = 1792 and 1792 + 895 =
    // 2687, the final element of the table. Both 0.5 and -2 are exact in half precision, so the
    // comparisons below need no tolerance.
    values[2 * 896] = 0.5f;
    values[2 * 896 + 895] = -2.0f;
    SafetensorsWriter().add("speech_embedding", "F16", {3, 896}, testing::float16Bytes(values)).write(file);
    const CosyVoice3SpeechEmbeddings embeddings(file);
    EXPECT_EQ(embeddings.numTokens(), 3);
    EXPECT_EQ(embeddings.embedding(2).value({0, 0, 0}), 0.5);
    EXPECT_EQ(embeddings.embedding(0).value({0, 0, 0}), 0.0);

    // Strides count elements. With a step of 2 on the last axis, column 895 lands at 2 * 895 =
    // 1790, inside the 1792 positions that the outer strides span.
    const MLMultiArray strided({1, 1, 896}, MLMultiArrayDataType::float32, {1792, 1792, 2});
    // Storage positions are addressed directly here, since the gaps between columns have no index
    // of their own. Each is set to 7 so that a write into a gap would show.
    for (int64_t i = 0; i < 1792; ++i) strided.writeStorage(i, 7.0);
    embeddings.writeEmbedding(2, strided);
    EXPECT_EQ(strided.readStorage(0), 0.5);
    EXPECT_EQ(strided.readStorage(1), 7.0);
    EXPECT_EQ(strided.readStorage(1790), -2.0);

    // The nearest ids outside the three rows, one at either end.
    for (const int32_t id : {-1, 3})
        expectError([&] { (void)embeddings.embedding(id); }, Kind::invalidShape,
                    "speech token id " + std::to_string(id) + " out of range [0, 3)");
    // The element type required here is the reverse of the one for CosyVoice3TextEmbeddings: a
    // speech table in F32 is refused and fp16 is expected.
    const struct {
        const char* dtype;
        std::vector<int64_t> shape;
        std::vector<std::byte> bytes;
        std::string message;
    } cases[] = {
        {"F32", {1, 896}, row(1), "speech_embedding expects [vocab, 896] fp16, got shape=[1, 896] dtype=F32"},
        {"F16",
         {1, 1024},
         testing::float16Bytes(std::vector<float>(1024)),
         "speech_embedding dim=1024 does not match CosyVoice3 embedDim=896"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // This writes over the file that `embeddings` was opened from, so that object is not used
        // again after this point.
        SafetensorsWriter().add("speech_embedding", c.dtype, c.shape, c.bytes).write(file);
        expectError([&] { CosyVoice3SpeechEmbeddings bad(file); }, Kind::invalidShape, c.message);
    }
}

// What a test can vary in a voice file. The defaults describe a valid voice, so a case names only
// the field it breaks, as in {.idsShape = {2, 17}}.
struct VoiceTensors {
    std::vector<int64_t> idsShape{1, 3};
    std::string melDtype = "F32";
    std::vector<int64_t> melShape{1, 120, 80};
    std::vector<int64_t> spkShape{1, 192};
};

// Sizes the data of each tensor from the product of its shape, so that a wrong shape still comes
// with matching data and is refused for the shape itself. {1, 120, 80} gives 9600 mel values and
// {1, 0} gives no ids.
SafetensorsWriter voiceWriter(const VoiceTensors& v) {
    int64_t ids = 1;
    for (const int64_t d : v.idsShape) ids *= d;
    int64_t mel = 1;
    for (const int64_t d : v.melShape) mel *= d;
    int64_t spk = 1;
    for (const int64_t d : v.spkShape) spk *= d;
    SafetensorsWriter w;
    std::vector<int32_t> idValues(static_cast<std::size_t>(ids));
    // Ids count up from 100, so the default shape gives 100, 101, 102 and a change of order or
    // value would show after loading.
    for (std::size_t i = 0; i < idValues.size(); ++i) idValues[i] = static_cast<int32_t>(100 + i);
    w.addInt32("llm_prompt_speech_ids", v.idsShape, idValues);
    const std::vector<float> melValues(static_cast<std::size_t>(mel), 0.25f);
    // A dtype other than F16 gets four-byte floats; one of another width would need its own branch
    // here.
    w.add("prompt_mel", v.melDtype, v.melShape,
          v.melDtype == "F16" ? testing::float16Bytes(melValues) : testing::float32Bytes(melValues));
    w.addFloat32("spk_embedding", v.spkShape, std::vector<float>(static_cast<std::size_t>(spk), 1.0f));
    return w;
}

TEST(CosyVoice3PromptAssets, LoadsAVoiceAndItsSidecar) {
    const TemporaryFolder folder;
    const fs::path voice = folder.path() / "v.safetensors";
    voiceWriter({}).write(voice);
    // The sidecar shares the voice's folder and stem. The extra key shows that unknown keys are
    // accepted. The stream is a temporary, closed at the end of the statement and thus before
    // load() reads the file.
    std::ofstream(folder.path() / "v.json") << R"({"prompt_text": "你好<|endofprompt|>", "other": 1})";
    const auto assets = CosyVoice3PromptAssets::load(voice);
    EXPECT_EQ(assets.promptText, "你好<|endofprompt|>");
    EXPECT_EQ(assets.promptSpeechIds, (std::vector<int32_t>{100, 101, 102}));
    EXPECT_EQ(assets.promptMelFrames, 120);
    EXPECT_EQ(assets.promptMel.size(), 9600u);
    EXPECT_EQ(assets.spkEmbedding.size(), 192u);

    // No ids in a tensor of the expected rank is valid and loads as an empty vector. The sidecar
    // written above is still in place for this second load.
    voiceWriter({.idsShape = {1, 0}}).write(voice);
    EXPECT_TRUE(CosyVoice3PromptAssets::load(voice).promptSpeechIds.empty());
}

TEST(CosyVoice3PromptAssets, RefusesMalformedVoices) {
    const TemporaryFolder folder;
    const fs::path voice = folder.path() / "v.safetensors";
    const struct {
        const char* name;
        VoiceTensors tensors;
        // Null means that no v.json is written for the case.
        const char* sidecar;
        std::string message;
    } cases[] = {
        {"ids of two rows",
         {.idsShape = {2, 17}},
         "{\"prompt_text\": \"x\"}",
         "llm_prompt_speech_ids expects [1, N], got [2, 17]"},
        {"half mel",
         {.melDtype = "F16"},
         "{\"prompt_text\": \"x\"}",
         "prompt_mel expects [1, frames, 80] fp32, got [1, 120, 80]"},
        {"flat speaker",
         {.spkShape = {192}},
         "{\"prompt_text\": \"x\"}",
         "spk_embedding expects [1, 192] fp32, got [192]"},
        {"no sidecar",
         {},
         nullptr,
         "prompt sidecar JSON not found next to v.safetensors \u2014 expected v.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        voiceWriter(c.tensors).write(voice);
        // Clears the sidecar of the case before, or the last case would find an old one. When
        // there is nothing to remove, as in the first pass, remove() returns false and does not
        // throw.
        fs::remove(folder.path() / "v.json");
        if (c.sidecar) std::ofstream(folder.path() / "v.json") << c.sidecar;
        expectError([&] { (void)CosyVoice3PromptAssets::load(voice); }, Kind::invalidFixture, c.message);
    }
    // The tensors are valid again, so the failure can come only from the sidecar, which lacks
    // prompt_text.
    voiceWriter({}).write(voice);
    std::ofstream(folder.path() / "v.json") << R"({"text": "x"})";
    const auto error = thrown<CosyVoice3Error>([&] { (void)CosyVoice3PromptAssets::load(voice); });
    ASSERT_TRUE(error);
    // rfind() with position 0 can match only at the start, which makes this a prefix test and
    // leaves the decoder's own wording after the colon open.
    EXPECT_EQ(error->message().rfind("failed to decode v.json: ", 0), 0u) << error->message();
}

TEST(CosyVoice3FrontendFixture, LoadsAndChecksTheInputLength) {
    const TemporaryFolder folder;
    const fs::path file = folder.path() / "f.safetensors";
    // Adds the further tensors of a fixture to a valid voice. Only the prefill length and the seed
    // vary, and the embeddings are sized from tPre, so a refused length still has consistent data.
    const auto write = [&](int64_t tPre, const std::vector<int32_t>& seed) {
        auto w = voiceWriter({});
        w.addFloat32("lm_input_embeds", {1, tPre, 896},
                     std::vector<float>(static_cast<std::size_t>(tPre * 896), 0.5f))
            .addInt32("decoded_tokens", {2}, std::vector<int32_t>{7, 8})
            .addInt32("seed", {static_cast<int64_t>(seed.size())}, seed)
            .addInt32("num_prompt_mel", {1}, std::vector<int32_t>{240})
            .addInt32("audio_length_samples", {1}, std::vector<int32_t>{48'000});
        w.write(file);
    };
    // 256 is the longest accepted prefill.
    write(256, {});
    const auto f = testing::CosyVoice3FrontendFixture::load(file);
    EXPECT_EQ(f.input.tPre, 256);
    EXPECT_EQ(f.input.lmInputEmbeds.size(), 256u * 896u);
    EXPECT_EQ(f.seed, 0); // an empty seed tensor
    EXPECT_EQ(f.input.replayTokens, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(f.numPromptMel, 240);
    EXPECT_EQ(f.audioLengthSamples, 48'000);
    // A length well inside the range, with a negative seed to show that the sign is kept.
    write(3, {-5});
    EXPECT_EQ(testing::CosyVoice3FrontendFixture::load(file).seed, -5);

    // The nearest lengths outside 1...256. Both give prefillTooLong, the empty prefill included,
    // and the error carries the length found in the file.
    for (const int64_t tPre : {257, 0}) {
        SCOPED_TRACE(tPre);
        write(tPre, {1});
        const auto error =
            thrown<CosyVoice3Error>([&] { (void)testing::CosyVoice3FrontendFixture::load(file); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::prefillTooLong);
        EXPECT_EQ(error->length(), tPre);
    }
}

} // namespace
} // namespace corvandeli
