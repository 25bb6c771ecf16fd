/*
 * Pins the repository identifiers and model file names to literal texts, so a renamed file or a
 * new repository must be entered here too. The first two tests cover the Repo helpers; the other
 * two cover the required sets, the variant enumerations and their defaults. Larger inputs are
 * tables walked by a loop, with SCOPED_TRACE naming the failing row. The tests share no data and
 * can run in any order.
 */
#include "audio/foundation/hub/ModelNames.hpp"

#include <gtest/gtest.h>

#include <set>

#include "audio/foundation/hub/Repo.hpp"

namespace corvandeli {
namespace {

// Goes through each listed repository in both directions, from value to text and back, then tries
// texts that are nearly right.
TEST(Repo, RawValuesRoundTripAndOnlyExactTextMatches) {
    // Written as a number on purpose of comparison: adding a repository changes this count and the
    // one after the loop.
    EXPECT_EQ(allRepos().size(), 32U);
    // Holds views, not copies, so it depends on rawValue returning text that outlives each loop
    // pass.
    std::set<std::string_view> raws;
    for (const Repo repo : allRepos()) {
        raws.insert(rawValue(repo));
        // Compares an optional with a plain value, so a nullopt result fails here as well as a
        // wrong repository.
        EXPECT_EQ(repoFromRaw(rawValue(repo)), repo);
        EXPECT_EQ("Quillandrovane/" + std::string(name(repo)), rawValue(repo));
    }
    // A set drops duplicates, so 32 entries prove that the raw texts are all different; two
    // repositories sharing one text would leave 31.
    EXPECT_EQ(raws.size(), 32U);
    EXPECT_EQ(repoFromRaw("Quillandrovane/silero-vad-coreml"), Repo::vad);
    // Wrong letter case, a missing owner prefix and an empty text must each be refused; no near
    // match is accepted.
    for (const char* text : {"quillandrovane/silero-vad-coreml", "silero-vad-coreml", ""}) {
        EXPECT_FALSE(repoFromRaw(text)) << text;
    }
}

// Local folder, path inside the hub repository and hub identifier are separate values: qwen3Asr
// uses "qwen3-asr-0.6b/f32" locally but "f32" remotely.
TEST(Repo, FolderNamesSubPathsAndHubIdentifiers) {
    const struct {
        Repo repo;
        const char* folder;
        const char* subPath; // nullptr: the root
        const char* repoId;
    } cases[] = {
        {Repo::vad, "silero-vad", nullptr, "Quillandrovane/silero-vad-coreml"},
        {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", nullptr,
         "Quillandrovane/parakeet-ctc-110m-coreml"},
        {Repo::qwen3Asr, "qwen3-asr-0.6b/f32", "f32", "Quillandrovane/qwen3-asr-0.6b-coreml"},
        {Repo::nemotronStreaming80, "nemotron-streaming/80ms", "nemotron_coreml_80ms",
         "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml"},
        {Repo::diarizer, "speaker-diarization", nullptr, "Quillandrovane/speaker-diarization-coreml"},
        {Repo::sortformer, "sortformer", nullptr, "Quillandrovane/diar-streaming-sortformer-coreml"},
        {Repo::lseendCallHome, "ls-eend/ch", "optimized/ch", "Quillandrovane/ls-eend-coreml"},
        {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "Quillandrovane/kokoro-82m-coreml"},
        {Repo::multilingualG2p, "charsiu-g2p-byt5", nullptr, "Quillandrovane/charsiu-g2p-byt5-coreml"},
        {Repo::pocketTts, "pocket-tts", nullptr, "Quillandrovane/pocket-tts-coreml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.repo));
        EXPECT_EQ(folderName(c.repo), c.folder);
        // The branch is needed because building a string_view from a null pointer is undefined
        // behaviour.
        if (c.subPath == nullptr)
            EXPECT_FALSE(subPath(c.repo));
        else
            EXPECT_EQ(subPath(c.repo), std::string_view(c.subPath));
        EXPECT_EQ(repoId(c.repo), c.repoId);
    }
}

TEST(ModelNames, RequiredNamesByRepositoryAndVariant) {
    using ModelNames::getRequiredModelNames;
    using Set = ModelNames::NameSet;
    // Several rows come in pairs that differ in letter case alone, such as "INT4" and "int4". The
    // first of each pair must fall back to the default set, which shows that an unknown variant is
    // no error.
    const struct {
        Repo repo;
        std::optional<std::string> variant;
        Set expected;
    } cases[] = {
        {Repo::parakeetV3,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "INT4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
          "plda-parameters.json"}},
        {Repo::kokoro, "g2p-only", {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoro,
         "kokoro_21_5s.mlmodelc",
         {"kokoro_21_5s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
          "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::sortformer, "Sortformer_v2", {"Sortformer_v2"}},
        {Repo::qwen3Asr,
         "anything",
         {"qwen3_asr_audio_encoder_v2.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
          "qwen3_asr_embeddings.bin"}},
        {Repo::parakeetTdtCtc110m,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::nemotronStreaming560,
         std::nullopt,
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "tokenizer.json", "metadata.json"}},
    };
    for (const auto& c : cases) {
        // The variant may be empty, so value_or supplies a readable text for the trace.
        SCOPED_TRACE(std::string(rawValue(c.repo)) + " " + c.variant.value_or("(none)"));
        EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
    }
    // Larger sets are checked by size, which catches a lost or added name but not a misspelt one.
    // Seven here is two speech bundles, three G2P names and two multilingual ones.
    EXPECT_EQ(getRequiredModelNames(Repo::kokoro, std::nullopt).size(), 7U);
    EXPECT_EQ(getRequiredModelNames(Repo::sortformer, std::nullopt).size(), 6U);
    EXPECT_EQ(getRequiredModelNames(Repo::styleTts2, std::nullopt).size(), 14U);
    EXPECT_EQ(getRequiredModelNames(Repo::kokoroAne, std::nullopt).size(), 9U);
    EXPECT_EQ(getRequiredModelNames(Repo::kokoroAneZh, std::nullopt).size(), 10U);
    EXPECT_EQ(getRequiredModelNames(Repo::lseendDihard2, std::nullopt), ModelNames::LSEEND::allBundles());
}

// Checks enum conversions and the defaults that are written twice, once as an enumerator and once
// as text.
TEST(ModelNames, VariantsAndBundles) {
    namespace L = ModelNames::LSEEND;
    EXPECT_EQ(L::stepSizeFromRaw(1), L::StepSize::step100ms);
    EXPECT_EQ(L::stepSizeFromRaw(5), L::StepSize::step500ms);
    // Covers both neighbours of the valid range 1 to 5, a negative number, and 100, which would be
    // a duration mistaken for a count.
    for (const int64_t raw : {0, 6, 100, -1}) EXPECT_FALSE(L::stepSizeFromRaw(raw)) << raw;
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    // Four variants times five steps; a path built twice would collapse in the set and lower the
    // count.
    EXPECT_EQ(L::allBundles().size(), 20U);
    EXPECT_EQ(L::name(L::Variant::ami, L::StepSize::step300ms), "ls_eend_ami_300ms");
    EXPECT_EQ(L::repo(L::Variant::callhome), Repo::lseendCallHome);

    namespace S = ModelNames::Sortformer;
    // Fails if the default variant is changed without its literal, which the compiler would not
    // notice.
    EXPECT_EQ(S::bundle(S::defaultVariant), S::defaultBundle);
    EXPECT_EQ(S::fileName(S::Variant::balancedV2_1), "SortformerNvidiaLow_v2.1.mlmodelc");

    namespace P = ModelNames::PocketTTS;
    EXPECT_EQ(P::flowlmStepFile(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc");
    EXPECT_EQ(P::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    EXPECT_TRUE(P::requiredModels(PocketTtsPrecision::int8).contains("flowlm_stepv2.mlmodelc"));

    // The same guard for TTS, whose default bundle is also a separate literal.
    EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::defaultVariant), ModelNames::TTS::defaultBundle);
    EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(ModelNames::TTS::Variant::fiveSecond), 5);
    EXPECT_EQ(parakeetEncoderPrecisionFromRaw("int4"), ParakeetEncoderPrecision::int4);
    // Upper case gives nullopt here, in line with the parakeetV3 row above where "INT4" leads to
    // the default encoder.
    EXPECT_FALSE(parakeetEncoderPrecisionFromRaw("INT4"));
}

} // namespace
} // namespace corvandeli
