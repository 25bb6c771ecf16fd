/*
 * Maps a repository and an optional variant text to the set of names that make it complete, with
 * the names themselves held as compile-time constants in one namespace per model family. Code that
 * has a Repo goes in through getRequiredModelNames, while code that already knows its family can
 * call that namespace's set function directly. Sets that depend on no argument come back by const
 * reference; those chosen by a precision or a variant come back by value. NameSet orders with
 * std::less<>, so looking up one of the string_view constants needs no temporary std::string. The
 * results are texts, and comparing them with a disk is left to the caller.
 */
#pragma once

// The file names of every model family of the package: model names, compiled-model folder names
// ("<stem>.mlmodelc"), the sets of files that make a complete copy of each repository, and the
// variant enumerations. Names may hold "/" and are then paths relative to the repository folder.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/PocketTtsPrecision.hpp"
#include "audio/foundation/hub/Repo.hpp"

namespace corvandeli::ModelNames {

using NameSet = std::set<std::string, std::less<>>;

// The files that must exist for `repo` to count as complete; `variant` is compared exactly.
[[nodiscard]] NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

namespace Diarizer {
// This stem and segmentationFile are separate literals, neither built from the other, so renaming
// the model means editing both.
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
// For Repo::diarizer the variant "Offline" yields these two names, because the match with
// "offline" is case-sensitive; the exact lower-case text selects the OfflineDiarizer set instead.
[[nodiscard]] const NameSet& requiredModels();
} // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
// Already a full file name, not a stem: this is JSON data and takes no ".mlmodelc" suffix.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Initialised from segmentationFile instead of repeating the literal, so the two names cannot
// drift apart; the other Path constants in this namespace follow the same pattern.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
// Five names: the four compiled models plus plda-parameters.json, so a folder holding the models
// without the JSON file is incomplete.
[[nodiscard]] const NameSet& requiredModels();
} // namespace OfflineDiarizer

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// Takes the place of encoderFile when the int4 precision is asked for. As the two names differ,
// both encoders can lie in the same folder without overwriting each other.
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// The v3 set needs this name and not jointFile; a folder that holds "JointDecision.mlmodelc" alone
// does not satisfy it.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// The sets that getRequiredModelNames gives for parakeetV3 and parakeetTdtCtc110m list compiled
// models and not this file, so finding those sets complete says nothing about the vocabulary.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
[[nodiscard]] const NameSet& requiredModels();
[[nodiscard]] const NameSet& requiredModelsFused();
// Returned by value because the content depends on the argument. Both precisions give four names
// and differ in one: int4 has "EncoderInt4.mlmodelc" where the other set has "Encoder.mlmodelc",
// with the preprocessor, decoder and v3 joint unchanged.
[[nodiscard]] NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
[[nodiscard]] std::string_view vocabulary(Repo repo) noexcept;
} // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
// The Path constants here hold the same kind of text as the File constants of other namespaces: a
// name relative to the repository folder, suffix included.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
[[nodiscard]] const NameSet& requiredModels();
} // namespace CTC

namespace CTCZhCn {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder-v2-int8";
// Version and precision both differ from the default encoder, so this name cannot be derived by
// swapping the precision: "Encoder-v2-int8" would become "Encoder-v2-fp32", which is not the name
// used.
inline constexpr std::string_view encoderFp32 = "Encoder-v1-fp32";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder-v2-int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "Encoder-v1-fp32.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
[[nodiscard]] const NameSet& requiredModels();
} // namespace CTCZhCn

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
// ASR and CTCZhCn use this same text for their own preprocessors. A file name therefore identifies
// a model only together with its repository folder, and files of different repositories must not
// be merged into one folder.
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
[[nodiscard]] const NameSet& requiredModels();
} // namespace TDTJa

namespace VAD {
// The version is part of the name, so moving to another model version means changing this stem and
// sileroVadFile together.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
[[nodiscard]] const NameSet& requiredModels();
} // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
// Lower case matters: NameSet compares bytes, so "decoder.mlmodelc" and the "Decoder.mlmodelc" of
// ASR are different entries, as they are on a case-sensitive file system.
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
[[nodiscard]] const NameSet& requiredModels();
} // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// The one compiled model here that sits in a subfolder. The required set for nemotronStreaming560
// lists this path and not encoderFile, so a check must join the whole relative path; comparing
// just the last path component would never match it.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
// Six names for nemotronStreaming560: four compiled models plus tokenizer.json and metadata.json,
// so missing JSON files also make the copy incomplete.
[[nodiscard]] const NameSet& requiredModels();
} // namespace NemotronStreaming

namespace Sortformer {
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
// Kept in step with the enum by hand. A seventh entry fails to compile until the size is raised,
// but an enumerator added to Variant alone compiles and is silently absent from loops over this
// array.
inline constexpr std::array<Variant, 6> allVariants = {Variant::fastV2,        Variant::fastV2_1,
                                                       Variant::balancedV2,    Variant::balancedV2_1,
                                                       Variant::highContextV2, Variant::highContextV2_1};
[[nodiscard]] std::string_view name(Variant variant) noexcept;
// The file text does not follow the enumerator's spelling: balancedV2_1 gives
// "SortformerNvidiaLow_v2.1.mlmodelc". Go through this function instead of assembling a name.
[[nodiscard]] std::string fileName(Variant variant);
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// A literal that must equal bundle(defaultVariant). The compiler does not tie the two together, so
// changing defaultVariant means changing this text as well; the unit test compares them.
inline constexpr std::string_view defaultBundle = "Sortformer_v2.1.mlmodelc";
// Asking getRequiredModelNames for Repo::sortformer without a variant gives six names, one for
// each Variant. With a variant the given text is used as it stands, with no suffix added:
// "Sortformer_v2" yields exactly "Sortformer_v2".
[[nodiscard]] const NameSet& allBundles();
[[nodiscard]] std::string bundle(Variant variant);
} // namespace Sortformer

namespace LSEEND {
// The texts built from these use shortened forms for three of the four, such as "ch" for callhome
// and "dih3" for dihard3, so the enumerator's spelling is no guide to a path.
enum class Variant { ami, callhome, dihard2, dihard3 };
inline constexpr std::array<Variant, 4> allVariants = {Variant::ami, Variant::callhome, Variant::dihard2,
                                                       Variant::dihard3};
// The underlying value counts units of 100 ms and is not a duration: step300ms is 3, and
// multiplying by 100 gives the milliseconds.
enum class StepSize : int64_t { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
inline constexpr std::array<StepSize, 5> allStepSizes = {
    StepSize::step100ms, StepSize::step200ms, StepSize::step300ms, StepSize::step400ms, StepSize::step500ms};
// Accepts 1 to 5 and returns nullopt for anything else, such as 0, 6 or -1. A duration passed by
// mistake is refused too, since 100 is no valid count. A bare static_cast would accept these
// numbers and produce a StepSize that matches no enumerator.
[[nodiscard]] std::optional<StepSize> stepSizeFromRaw(int64_t raw) noexcept;
// The inverse of stepSizeFromRaw for the five enumerators: step500ms gives 5, and 5 gives
// step500ms back.
[[nodiscard]] constexpr int64_t toRaw(StepSize step) noexcept {
    return static_cast<int64_t>(step);
}
// "100ms" ... "500ms".
[[nodiscard]] std::string description(StepSize step);
// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3".
[[nodiscard]] std::string_view description(Variant variant) noexcept;
// The variant decides the repository entry as well as the file name: callhome gives
// Repo::lseendCallHome, whose local folder is "ls-eend/ch". Take both from the same variant, or
// the path will point into another variant's folder.
[[nodiscard]] Repo repo(Variant variant) noexcept;
// "ls_eend_ami_100ms".
[[nodiscard]] std::string name(Variant variant, StepSize step);
// "100ms/ls_eend_ami_100ms.mlmodelc".
[[nodiscard]] std::string fileName(Variant variant, StepSize step);
// A list even though the default variant and step give a single path; callers should loop over it
// and not assume a length.
[[nodiscard]] std::vector<std::string> bundle(Variant variant, StepSize step);
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// Yields the one path "100ms/ls_eend_dih3_100ms.mlmodelc". It is a function because a vector of
// strings, unlike the string_view defaults of other namespaces, cannot be kept as a constexpr
// variable here.
[[nodiscard]] std::vector<std::string> defaultBundle();
// Covers each variant with each step size: 4 variants times 5 steps make 20 distinct paths. A new
// variant adds five entries, a new step adds four.
[[nodiscard]] const NameSet& allBundles();
} // namespace LSEEND

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder_v2.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
// One letter apart from embeddingFile but a different thing: this is a raw ".bin" file, that one a
// compiled model. The set for Repo::qwen3Asr lists this one.
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
// Three names: the audio encoder, the stateful decoder and the embeddings file. Repo::qwen3Asr
// gives these even for a variant text it does not know, such as "anything".
[[nodiscard]] const NameSet& requiredModels();
[[nodiscard]] const NameSet& requiredModelsFull();
} // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
// There is no matching File constant, because that name belongs to the function flowlmStepFile,
// which picks the file by precision.
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";
[[nodiscard]] const NameSet& requiredModels();
// "flowlm_step.mlmodelc" for fp16 (the default), "flowlm_stepv2.mlmodelc" for int8.
[[nodiscard]] std::string_view
flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16) noexcept;
// Has no default argument, unlike flowlmStepFile: with one, a call to requiredModels() would be
// ambiguous with the overload above. For int8 the set contains "flowlm_stepv2.mlmodelc".
[[nodiscard]] NameSet requiredModels(PocketTtsPrecision precision);
} // namespace PocketTTS

namespace CosyVoice3 {
inline constexpr std::string_view llmPrefill = "LLM-Prefill-T256-M768-fp16";
inline constexpr std::string_view llmDecode = "LLM-Decode-M768-fp16";
inline constexpr std::string_view flow = "Flow-N250-fp16";
inline constexpr std::string_view hift = "HiFT-T500-fp16";
inline constexpr std::string_view llmPrefillFile = "LLM-Prefill-T256-M768-fp16.mlmodelc";
inline constexpr std::string_view llmDecodeFile = "LLM-Decode-M768-fp16.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N250-fp16.mlmodelc";
inline constexpr std::string_view hiftFile = "HiFT-T500-fp16.mlmodelc";
inline constexpr std::string_view speechEmbeddings = "speech_embedding-fp16.safetensors";
[[nodiscard]] const NameSet& requiredModels();
namespace Sidecar {
// The file names in this namespace carry no folder part, unlike
// "constants/text_cleaner_vocab.json" in StyleTTS2, so a folder has to be joined to them
// separately.
inline constexpr std::string_view embeddingsDir = "embeddings";
inline constexpr std::string_view tokenizerDir = "tokenizer";
inline constexpr std::string_view voicesDir = "voices";
// Repeats the text of CosyVoice3::speechEmbeddings as a second literal; a rename has to reach
// both.
inline constexpr std::string_view speechEmbeddings = "speech_embedding-fp16.safetensors";
inline constexpr std::string_view runtimeEmbeddings = "embeddings-runtime-fp32.safetensors";
inline constexpr std::string_view specialTokens = "special_tokens.json";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view merges = "merges.txt";
inline constexpr std::string_view tokenizerConfig = "tokenizer_config.json";
// An identifier without an extension, so it is not usable as a file name as it stands.
inline constexpr std::string_view defaultVoiceId = "cosyvoice3-default-zh";
} // namespace Sidecar
} // namespace CosyVoice3

namespace Magpie {
inline constexpr std::string_view textEncoder = "text_encoder";
inline constexpr std::string_view decoderPrefill = "decoder_prefill";
inline constexpr std::string_view decoderStep = "decoder_step";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder";
inline constexpr std::string_view textEncoderFile = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStepFile = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoderFile = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view constantsDir = "constants";
inline constexpr std::string_view tokenizerDir = "tokenizer";
[[nodiscard]] const NameSet& requiredModels();
} // namespace Magpie

namespace StyleTTS2 {
inline constexpr std::string_view textPredictor32 = "styletts2_text_predictor_32";
inline constexpr std::string_view textPredictor64 = "styletts2_text_predictor_64";
inline constexpr std::string_view textPredictor128 = "styletts2_text_predictor_128";
inline constexpr std::string_view textPredictor256 = "styletts2_text_predictor_256";
inline constexpr std::string_view textPredictor512 = "styletts2_text_predictor_512";
inline constexpr std::string_view diffusionStep512 = "styletts2_diffusion_step_512";
inline constexpr std::string_view f0nEnergy = "styletts2_f0n_energy";
inline constexpr std::string_view decoder256 = "styletts2_decoder_256";
inline constexpr std::string_view decoder512 = "styletts2_decoder_512";
inline constexpr std::string_view decoder1024 = "styletts2_decoder_1024";
inline constexpr std::string_view decoder2048 = "styletts2_decoder_2048";
inline constexpr std::string_view decoder4096 = "styletts2_decoder_4096";
// The File constants of the models here add a "compiled/" folder, so appending ".mlmodelc" to the
// stem does not give the path.
inline constexpr std::string_view textPredictor32File = "compiled/styletts2_text_predictor_32.mlmodelc";
inline constexpr std::string_view textPredictor64File = "compiled/styletts2_text_predictor_64.mlmodelc";
inline constexpr std::string_view textPredictor128File = "compiled/styletts2_text_predictor_128.mlmodelc";
inline constexpr std::string_view textPredictor256File = "compiled/styletts2_text_predictor_256.mlmodelc";
inline constexpr std::string_view textPredictor512File = "compiled/styletts2_text_predictor_512.mlmodelc";
inline constexpr std::string_view diffusionStep512File = "compiled/styletts2_diffusion_step_512.mlmodelc";
inline constexpr std::string_view f0nEnergyFile = "compiled/styletts2_f0n_energy.mlmodelc";
inline constexpr std::string_view decoder256File = "compiled/styletts2_decoder_256.mlmodelc";
inline constexpr std::string_view decoder512File = "compiled/styletts2_decoder_512.mlmodelc";
inline constexpr std::string_view decoder1024File = "compiled/styletts2_decoder_1024.mlmodelc";
inline constexpr std::string_view decoder2048File = "compiled/styletts2_decoder_2048.mlmodelc";
inline constexpr std::string_view decoder4096File = "compiled/styletts2_decoder_4096.mlmodelc";
inline constexpr std::string_view vocabularyFile = "constants/text_cleaner_vocab.json";
inline constexpr std::string_view configFile = "config.json";
// Must match the number endings of the textPredictor names. The order is ascending, so the first
// value not below a length is the smallest that holds it: 70 leads to 128, while 513 exceeds them
// all.
inline constexpr std::array<int64_t, 5> textPredictorBuckets = {32, 64, 128, 256, 512};
// Overlaps textPredictorBuckets at 256 and 512, so a bucket number alone does not tell which model
// is meant.
inline constexpr std::array<int64_t, 5> decoderBuckets = {256, 512, 1024, 2048, 4096};
// Fourteen names for Repo::styleTts2, which matches five text predictors, five decoders, the
// diffusion step, the f0n energy model and two JSON files. Adding a bucket means a new array
// entry, new names and a larger set.
[[nodiscard]] const NameSet& requiredModels();
} // namespace StyleTTS2

namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
// These two names also belong to the Repo::kokoro set when a bundle is named, but not when the
// variant is "g2p-only".
[[nodiscard]] const NameSet& requiredModels();
} // namespace MultilingualG2P

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
// The older stem is a prefix of this one, so a search by prefix would find both decoders; compare
// whole names.
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile =
    "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
[[nodiscard]] const NameSet& requiredModels();
[[nodiscard]] const NameSet& requiredModelsLegacy();
} // namespace CohereTranscribe

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
// A stem like the two above it, but its file ends in ".json" and not in ".mlmodelc".
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
// Exactly what Repo::kokoro needs for the variant "g2p-only": encoder, decoder and vocabulary,
// with no speech bundle.
[[nodiscard]] const NameSet& requiredModels();
} // namespace G2P

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr std::array<Variant, 2> allVariants = {Variant::fiveSecond, Variant::fifteenSecond};
// The returned text includes the suffix, and in that form it serves as a variant for
// getRequiredModelNames: "kokoro_21_5s.mlmodelc" selects that bundle plus the five G2P and
// MultilingualG2P names.
[[nodiscard]] std::string_view bundle(Variant variant) noexcept;
[[nodiscard]] int64_t maxDurationSeconds(Variant variant) noexcept;
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
[[nodiscard]] const NameSet& allBundles();
} // namespace TTS

namespace KokoroAne {
// Constants without File in their names hold full file names in this namespace, whereas elsewhere
// such names are mostly stems. Appending ".mlmodelc" here would double the suffix.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
// Sits in the "voices" subfolder, while the default voice above lies at the root, so the two
// cannot share one path rule.
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
[[nodiscard]] const NameSet& requiredCoreMLModels();
// Nine names for Repo::kokoroAne, which matches the seven compiled models plus vocab.json and the
// default voice.
[[nodiscard]] const NameSet& requiredModels();
// Ten names for Repo::kokoroAneZh, one more than the other set, which matches its extra g2pw
// model.
[[nodiscard]] const NameSet& requiredModelsZh();
} // namespace KokoroAne

} // namespace corvandeli::ModelNames
