/*
 * Answers questions about the model repositories from one constant table. The enum value is the
 * row index, so most lookups are a single array access, while the way back from a raw string is a
 * linear search. Names and local folders are derived from a row's strings, with an explicit folder
 * taking precedence over the derived one. Views returned here point at string literals and stay
 * valid for the whole run.
 */
#include "audio/foundation/hub/Repo.hpp"

#include <array>

namespace corvandeli {

namespace {

// One row per enum case. The sub-path is stored rather than cut from raw because the two can
// differ: raw ends in "/1120ms" for nemotronStreaming1120, while the hub folder is
// "nemotron_coreml_1120ms".
struct RepoEntry {
    Repo repo;
    std::string_view raw;
    std::string_view folder;  // empty: the name less every "-coreml"
    std::string_view subPath; // empty: the repository root
    // Rows for variants of one repository share this value, as kokoro, kokoroAne and kokoroAneZh
    // do, so it can't serve as a key for a case; raw can.
    std::string_view repoId;
};

// Each raw value in the table must begin with this, because name() cuts off its length without
// comparing.
constexpr std::string_view kOwnerPrefix = "Quillandrovane/";

// Rows must stand in the order of the enum's declaration, since entry() indexes by the enum's
// value; a swapped pair would silently give one case the other's files. The size is written out: a
// surplus row fails to compile, but a missing one leaves a blank row at the end. A new case
// therefore needs its enum entry, its row in the same place, and the size raised here and in
// kAllRepos.
constexpr std::array<RepoEntry, 32> kRepos{{
    {Repo::vad, "Quillandrovane/silero-vad-coreml", "", "", "Quillandrovane/silero-vad-coreml"},
    {Repo::parakeetV3, "Quillandrovane/parakeet-tdt-0.6b-v3-coreml", "", "",
     "Quillandrovane/parakeet-tdt-0.6b-v3-coreml"},
    {Repo::parakeetV2, "Quillandrovane/parakeet-tdt-0.6b-v2-coreml", "", "",
     "Quillandrovane/parakeet-tdt-0.6b-v2-coreml"},
    {Repo::parakeetCtc110m, "Quillandrovane/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", "",
     "Quillandrovane/parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Quillandrovane/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", "",
     "Quillandrovane/parakeet-ctc-0.6b-coreml"},
    {Repo::parakeetCtcZhCn, "Quillandrovane/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-zh-cn", "",
     "Quillandrovane/parakeet-ctc-0.6b-zh-cn-coreml"},
    {Repo::parakeetJa, "Quillandrovane/parakeet-0.6b-ja-coreml", "parakeet-ja", "",
     "Quillandrovane/parakeet-0.6b-ja-coreml"},
    {Repo::parakeetEou160, "Quillandrovane/parakeet-realtime-eou-120m-coreml/160ms",
     "parakeet-eou-streaming/160ms", "160ms", "Quillandrovane/parakeet-realtime-eou-120m-coreml"},
    {Repo::parakeetEou320, "Quillandrovane/parakeet-realtime-eou-120m-coreml/320ms",
     "parakeet-eou-streaming/320ms", "320ms", "Quillandrovane/parakeet-realtime-eou-120m-coreml"},
    {Repo::parakeetEou1280, "Quillandrovane/parakeet-realtime-eou-120m-coreml/1280ms",
     "parakeet-eou-streaming/1280ms", "1280ms", "Quillandrovane/parakeet-realtime-eou-120m-coreml"},
    {Repo::nemotronStreaming1120, "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-streaming/1120ms", "nemotron_coreml_1120ms",
     "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming560, "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-streaming/560ms", "nemotron_coreml_560ms",
     "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming160, "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml/160ms",
     "nemotron-streaming/160ms", "nemotron_coreml_160ms",
     "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::nemotronStreaming80, "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml/80ms",
     "nemotron-streaming/80ms", "nemotron_coreml_80ms",
     "Quillandrovane/nemotron-speech-streaming-en-0.6b-coreml"},
    {Repo::diarizer, "Quillandrovane/speaker-diarization-coreml", "", "",
     "Quillandrovane/speaker-diarization-coreml"},
    {Repo::kokoro, "Quillandrovane/kokoro-82m-coreml", "kokoro", "", "Quillandrovane/kokoro-82m-coreml"},
    {Repo::kokoroAne, "Quillandrovane/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "ANE",
     "Quillandrovane/kokoro-82m-coreml"},
    {Repo::kokoroAneZh, "Quillandrovane/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "ANE-zh",
     "Quillandrovane/kokoro-82m-coreml"},
    {Repo::sortformer, "Quillandrovane/diar-streaming-sortformer-coreml", "sortformer", "",
     "Quillandrovane/diar-streaming-sortformer-coreml"},
    {Repo::lseendAmi, "Quillandrovane/ls-eend-coreml/optimized/ami", "ls-eend/ami", "optimized/ami",
     "Quillandrovane/ls-eend-coreml"},
    {Repo::lseendCallHome, "Quillandrovane/ls-eend-coreml/optimized/ch", "ls-eend/ch", "optimized/ch",
     "Quillandrovane/ls-eend-coreml"},
    {Repo::lseendDihard2, "Quillandrovane/ls-eend-coreml/optimized/dih2", "ls-eend/dih2", "optimized/dih2",
     "Quillandrovane/ls-eend-coreml"},
    {Repo::lseendDihard3, "Quillandrovane/ls-eend-coreml/optimized/dih3", "ls-eend/dih3", "optimized/dih3",
     "Quillandrovane/ls-eend-coreml"},
    {Repo::pocketTts, "Quillandrovane/pocket-tts-coreml", "", "", "Quillandrovane/pocket-tts-coreml"},
    {Repo::qwen3Asr, "Quillandrovane/qwen3-asr-0.6b-coreml/f32", "", "f32",
     "Quillandrovane/qwen3-asr-0.6b-coreml"},
    {Repo::qwen3AsrInt8, "Quillandrovane/qwen3-asr-0.6b-coreml/int8", "", "int8",
     "Quillandrovane/qwen3-asr-0.6b-coreml"},
    {Repo::multilingualG2p, "Quillandrovane/charsiu-g2p-byt5-coreml", "", "",
     "Quillandrovane/charsiu-g2p-byt5-coreml"},
    {Repo::parakeetTdtCtc110m, "Quillandrovane/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m", "",
     "Quillandrovane/parakeet-tdt-ctc-110m-coreml"},
    {Repo::cosyvoice3, "Quillandrovane/CosyVoice3-0.5B-coreml", "cosyvoice3", "",
     "Quillandrovane/CosyVoice3-0.5B-coreml"},
    {Repo::cohereTranscribeCoreml, "Quillandrovane/cohere-transcribe-03-2026-coreml/q8",
     "cohere-transcribe/q8", "q8", "Quillandrovane/cohere-transcribe-03-2026-coreml"},
    {Repo::magpieTts, "Quillandrovane/magpie-tts-multilingual-357m-coreml", "magpie-tts", "",
     "Quillandrovane/magpie-tts-multilingual-357m-coreml"},
    {Repo::styleTts2, "Quillandrovane/StyleTTS-2-coreml", "styletts2", "",
     "Quillandrovane/StyleTTS-2-coreml"},
}};

// Built at compile time from the table, so the list can't drift from the rows. It holds the bare
// enum values because allRepos() has to return contiguous storage of Repo.
constexpr std::array<Repo, 32> kAllRepos = [] {
    std::array<Repo, 32> repos{};
    for (std::size_t i = 0; i < kRepos.size(); ++i) repos[i] = kRepos[i].repo;
    return repos;
}();

// There is no range check, so repo must be one of the declared cases; a value cast from an
// arbitrary integer would read outside the table.
const RepoEntry& entry(Repo repo) noexcept {
    return kRepos[static_cast<std::size_t>(repo)];
}

} // namespace

// The span refers to a constant with static storage, so callers may keep it.
std::span<const Repo> allRepos() noexcept {
    return kAllRepos;
}

std::string_view rawValue(Repo repo) noexcept {
    return entry(repo).raw;
}

// The raw values are distinct, so at most one row can match. A bare repository id matches only
// where the case is the repository root: "Quillandrovane/ls-eend-coreml" gives nothing, as its
// cases all carry a variant folder.
std::optional<Repo> repoFromRaw(std::string_view raw) noexcept {
    for (const auto& e : kRepos) {
        if (e.raw == raw) return e.repo;
    }
    return std::nullopt;
}

// Keeps the variant folder: the name of kokoroAne is "kokoro-82m-coreml/ANE".
std::string_view name(Repo repo) noexcept {
    return rawValue(repo).substr(kOwnerPrefix.size());
}

std::string folderName(Repo repo) {
    const auto& e = entry(repo);
    // An explicit folder is used untouched, so parakeetCtc110m keeps the "-coreml" that the
    // derivation below would remove.
    if (!e.folder.empty()) return std::string(e.folder);
    std::string folder(name(repo));
    constexpr std::string_view kSuffix = "-coreml";
    // The marker may stand in the middle, so it is searched for rather than cut from the end:
    // "qwen3-asr-0.6b-coreml/f32" becomes "qwen3-asr-0.6b/f32". Each pass shortens the string, so
    // the loop ends.
    for (auto at = folder.find(kSuffix); at != std::string::npos; at = folder.find(kSuffix)) {
        folder.erase(at, kSuffix.size());
    }
    return folder;
}

std::optional<std::string_view> subPath(Repo repo) noexcept {
    const auto& e = entry(repo);
    // The table marks the root with an empty string; turning it into an empty optional makes
    // callers handle the root explicitly instead of joining an empty path part.
    if (e.subPath.empty()) return std::nullopt;
    return e.subPath;
}

std::string_view repoId(Repo repo) noexcept {
    return entry(repo).repoId;
}

// Must use the same two spellings as parakeetEncoderPrecisionFromRaw() below, so that a value
// written out can be read back.
std::string_view toRaw(ParakeetEncoderPrecision precision) noexcept {
    return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRaw(std::string_view raw) noexcept {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

// The int8 file carries no precision in its name, so the name can't be composed from toRaw().
std::string_view encoderFile(ParakeetEncoderPrecision precision) noexcept {
    return precision == ParakeetEncoderPrecision::int4 ? "EncoderInt4.mlmodelc" : "Encoder.mlmodelc";
}

} // namespace corvandeli
