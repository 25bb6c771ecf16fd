/*
 * Maps a model repo, plus an optional variant string, to the set of file and folder names that its
 * models need. Each model family has a namespace that builds its own sets, and
 * getRequiredModelNames at the end picks among them by repo. Fixed sets are function-local
 * statics, built on first use and then shared by reference, while sets that depend on an argument
 * are returned by value. Families with several sizes or steps also compose bundle names here, and
 * their allBundles sets reuse those same functions so that the spellings cannot drift apart.
 */
#include "audio/foundation/hub/ModelNames.hpp"

#include <initializer_list>

namespace corvandeli::ModelNames {

namespace {

// Uses emplace because each element is constructed from a string_view, which does not convert to
// an owning string implicitly. A name listed twice is kept once.
NameSet setOf(std::initializer_list<std::string_view> names) {
    NameSet set;
    for (const auto n : names) set.emplace(n);
    return set;
}

// Takes pointers because an initializer_list cannot hold references. Each pointer must be
// non-null, and its set must live until the call returns. Names shared between sets appear once in
// the result.
NameSet unionOf(std::initializer_list<const NameSet*> sets) {
    NameSet all;
    for (const auto* set : sets) all.insert(set->begin(), set->end());
    return all;
}

} // namespace

namespace Diarizer {
const NameSet& requiredModels() {
    // A local static is initialised once, even when several threads make the first call together,
    // and the returned reference stays valid until program exit. The other fixed sets in this file
    // rely on the same pattern.
    static const NameSet set = setOf({segmentationFile, embeddingFile});
    return set;
}
} // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet set =
        setOf({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
} // namespace OfflineDiarizer

namespace ASR {
const NameSet& requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
// Differs from requiredModels only in leaving out the separate encoder file.
const NameSet& requiredModelsFused() {
    static const NameSet set = setOf({preprocessorFile, decoderFile, jointFile});
    return set;
}
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    // The qualifier is needed: inside this namespace the plain name encoderFile finds the constant
    // used above, which hides the function that takes a precision. The set is rebuilt on each call
    // because it varies with that precision.
    return setOf({preprocessorFile, corvandeli::encoderFile(precision), decoderFile, jointV3File});
}
// The repo is ignored, so every repo gets the same vocabulary file name.
std::string_view vocabulary(Repo) noexcept {
    return vocabularyFile;
}
} // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
    static const NameSet set = setOf({melSpectrogramPath, audioEncoderPath});
    return set;
}
} // namespace CTC

namespace CTCZhCn {
const NameSet& requiredModels() {
    // Both encoder files are listed, so this set does not choose between them.
    static const NameSet set = setOf({preprocessorFile, encoderFile, encoderFp32File, decoderFile});
    return set;
}
} // namespace CTCZhCn

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
} // namespace TDTJa

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet set = setOf({sileroVadFile});
    return set;
}
} // namespace VAD

namespace ParakeetEOU {
const NameSet& requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
} // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    static const NameSet set =
        setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, tokenizer, metadata});
    return set;
}
} // namespace NemotronStreaming

namespace Sortformer {
std::string_view name(Variant variant) noexcept {
    switch (variant) {
    case Variant::fastV2:
        return "Sortformer_v2";
    case Variant::fastV2_1:
        return "Sortformer_v2.1";
    case Variant::balancedV2:
        return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1:
        return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2:
        return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1:
        return "SortformerNvidiaHigh_v2.1";
    }
    // Reached only for a value outside the enumerators. There is no default case, so compilers can
    // warn when a new variant is left out. The empty name would make fileName return just
    // ".mlmodelc".
    return {};
}
std::string fileName(Variant variant) {
    return std::string(name(variant)) + ".mlmodelc";
}
std::string bundle(Variant variant) {
    return fileName(variant);
}
const NameSet& allBundles() {
    static const NameSet set = [] {
        NameSet all;
        for (const auto v : allVariants) all.insert(fileName(v));
        return all;
    }();
    return set;
}
} // namespace Sortformer

namespace LSEEND {
// The range check comes before the cast, so no StepSize outside 1 to 5 is ever produced here: 0
// and 6 give nullopt, while 3 is converted.
std::optional<StepSize> stepSizeFromRaw(int64_t raw) noexcept {
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}
std::string description(StepSize step) {
    // One raw unit stands for 100 ms, so a step with raw value 5 reads "500ms". This text becomes
    // part of file paths through name and fileName, so changing its format changes which files are
    // looked up.
    return std::to_string(toRaw(step) * 100) + "ms";
}
std::string_view description(Variant variant) noexcept {
    switch (variant) {
    case Variant::ami:
        return "ls_eend_ami";
    case Variant::callhome:
        return "ls_eend_ch";
    case Variant::dihard2:
        return "ls_eend_dih2";
    case Variant::dihard3:
        return "ls_eend_dih3";
    }
    return {};
}
Repo repo(Variant variant) noexcept {
    switch (variant) {
    case Variant::ami:
        return Repo::lseendAmi;
    case Variant::callhome:
        return Repo::lseendCallHome;
    case Variant::dihard2:
        return Repo::lseendDihard2;
    case Variant::dihard3:
        return Repo::lseendDihard3;
    }
    // A Repo has no empty value to return, so a value outside the enumerators falls back to the
    // same repo as dihard3.
    return Repo::lseendDihard3;
}
std::string name(Variant variant, StepSize step) {
    return std::string(description(variant)) + "_" + description(step);
}
std::string fileName(Variant variant, StepSize step) {
    // The step appears twice, as the folder and as the name's suffix. For ami with raw step 1 the
    // result is "100ms/ls_eend_ami_100ms.mlmodelc".
    return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant variant, StepSize step) {
    return {fileName(variant, step)};
}
std::vector<std::string> defaultBundle() {
    return bundle(defaultVariant, defaultStep);
}
const NameSet& allBundles() {
    static const NameSet set = [] {
        // Takes every pairing of variant and step. The names contain both parts, so no two
        // pairings collapse into one entry.
        NameSet all;
        for (const auto v : allVariants) {
            for (const auto s : allStepSizes) all.insert(fileName(v, s));
        }
        return all;
    }();
    return set;
}
} // namespace LSEEND

namespace Qwen3ASR {
const NameSet& requiredModels() {
    static const NameSet set = setOf({audioEncoderFile, embeddingFile, decoderStatefulFile});
    return set;
}
const NameSet& requiredModelsFull() {
    static const NameSet set = setOf({audioEncoderFile, decoderStatefulFile, embeddingsFile});
    return set;
}
} // namespace Qwen3ASR

namespace PocketTTS {
std::string_view flowlmStepFile(PocketTtsPrecision precision) noexcept {
    // Only int8 selects the V2 file; any other precision gets the literal. Returning a view of it
    // is fine because string literals live for the whole program.
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}
NameSet requiredModels(PocketTtsPrecision precision) {
    return setOf(
        {condStepFile, flowlmStepFile(precision), flowDecoderFile, mimiDecoderFile, constantsBinDir});
}
const NameSet& requiredModels() {
    // Calls the overload that takes a precision, fixing it at fp16.
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16);
    return set;
}
} // namespace PocketTTS

namespace CosyVoice3 {
const NameSet& requiredModels() {
    static const NameSet set = setOf({llmPrefillFile, llmDecodeFile, flowFile, hiftFile});
    return set;
}
} // namespace CosyVoice3

namespace Magpie {
const NameSet& requiredModels() {
    static const NameSet set = setOf({textEncoderFile, decoderStepFile, nanocodecDecoderFile, constantsDir});
    return set;
}
} // namespace Magpie

namespace StyleTTS2 {
const NameSet& requiredModels() {
    static const NameSet set =
        setOf({textPredictor32File, textPredictor64File, textPredictor128File, textPredictor256File,
               textPredictor512File, diffusionStep512File, f0nEnergyFile, decoder256File, decoder512File,
               decoder1024File, decoder2048File, decoder4096File, vocabularyFile, configFile});
    return set;
}
} // namespace StyleTTS2

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile});
    return set;
}
} // namespace MultilingualG2P

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet set = setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
// Differs from requiredModels only in the decoder file; encoder and vocabulary are the same.
const NameSet& requiredModelsLegacy() {
    static const NameSet set = setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
} // namespace CohereTranscribe

namespace G2P {
const NameSet& requiredModels() {
    static const NameSet set = setOf({encoderFile, decoderFile, vocabularyFile});
    return set;
}
} // namespace G2P

namespace TTS {
std::string_view bundle(Variant variant) noexcept {
    // A two-way test, so any value other than fiveSecond means the 15 second bundle.
    // maxDurationSeconds splits the same way, and the two must stay in step.
    return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}
int64_t maxDurationSeconds(Variant variant) noexcept {
    return variant == Variant::fiveSecond ? 5 : 15;
}
const NameSet& allBundles() {
    static const NameSet set = setOf({bundle(Variant::fiveSecond), bundle(Variant::fifteenSecond)});
    return set;
}
} // namespace TTS

namespace KokoroAne {
const NameSet& requiredCoreMLModels() {
    static const NameSet set = setOf({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
const NameSet& requiredModels() {
    static const NameSet set = [] {
        // This is a copy, so the additions below do not leak into the shared Core ML set that
        // requiredModelsZh also starts from.
        NameSet all = requiredCoreMLModels();
        all.emplace(vocab);
        all.emplace(defaultVoiceFile);
        return all;
    }();
    return set;
}
const NameSet& requiredModelsZh() {
    static const NameSet set = [] {
        NameSet all = requiredCoreMLModels();
        all.emplace(vocab);
        all.emplace(defaultVoiceFileZh);
        // The Chinese set has this one extra entry and its own default voice; the Core ML models
        // and vocab match requiredModels.
        all.emplace(g2pwModelZh);
        return all;
    }();
    return set;
}
} // namespace KokoroAne

// Returns by value, so callers can change the result without touching the shared sets. The variant
// matters only for some repos, and its meaning differs between them: a keyword for parakeetV3 and
// diarizer, a file name for sortformer, either one for kokoro. The remaining repos outside the
// lseend group ignore it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    // An absent variant matches nothing, and the comparison is exact and case-sensitive.
    const auto isVariant = [&](std::string_view text) { return variant && *variant == text; };
    switch (repo) {
    case Repo::vad:
        return VAD::requiredModels();
    case Repo::parakeetV3:
        // Anything but "int4", including no variant or an unknown string, selects int8.
        return ASR::requiredModelsV3(isVariant("int4") ? ParakeetEncoderPrecision::int4
                                                       : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2:
        return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
        return CTC::requiredModels();
    case Repo::parakeetCtcZhCn:
        return CTCZhCn::requiredModels();
    case Repo::parakeetJa:
        return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
        return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
    case Repo::nemotronStreaming160:
    case Repo::nemotronStreaming80:
        return NemotronStreaming::requiredModels();
    case Repo::diarizer:
        return isVariant("offline") ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: {
        if (isVariant("g2p-only")) return G2P::requiredModels();
        // Held in a named local because unionOf needs its address. A given variant is used as the
        // complete bundle name and replaces both default bundles, while the two G2P sets are added
        // either way.
        const NameSet models = variant ? NameSet{*variant} : TTS::allBundles();
        return unionOf({&models, &G2P::requiredModels(), &MultilingualG2P::requiredModels()});
    }
    case Repo::kokoroAne:
        return KokoroAne::requiredModels();
    case Repo::kokoroAneZh:
        return KokoroAne::requiredModelsZh();
    case Repo::sortformer:
        return variant ? NameSet{*variant} : Sortformer::allBundles();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
        // The extension is appended here, so the variant must come without it, unlike sortformer
        // above, where the string is used unchanged.
        return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::allBundles();
    case Repo::pocketTts:
        return PocketTTS::requiredModels();
    case Repo::qwen3Asr:
    case Repo::qwen3AsrInt8:
        return Qwen3ASR::requiredModelsFull();
    case Repo::multilingualG2p:
        return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m:
        return ASR::requiredModelsFused();
    case Repo::cosyvoice3:
        return CosyVoice3::requiredModels();
    case Repo::cohereTranscribeCoreml:
        return CohereTranscribe::requiredModels();
    case Repo::magpieTts:
        return Magpie::requiredModels();
    case Repo::styleTts2:
        return StyleTTS2::requiredModels();
    }
    // A repo that matches no case yields an empty set instead of an error.
    return {};
}

} // namespace corvandeli::ModelNames
