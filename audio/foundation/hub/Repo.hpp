#pragma once

// The model repositories of the package on the model hub: one case per repository or per variant
// folder of a repository. Pure data; nothing here touches the network or the disk.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvandeli {

enum class Repo {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetCtcZhCn,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming1120,
    nemotronStreaming560,
    nemotronStreaming160,
    nemotronStreaming80,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    qwen3Asr,
    qwen3AsrInt8,
    multilingualG2p,
    parakeetTdtCtc110m,
    cosyvoice3,
    cohereTranscribeCoreml,
    magpieTts,
    styleTts2,
};

// Every case, in declaration order.
[[nodiscard]] std::span<const Repo> allRepos() noexcept;
// "Quillandrovane/<name>", possibly followed by a variant folder.
[[nodiscard]] std::string_view rawValue(Repo repo) noexcept;
// Exact, case-sensitive match of a raw value.
[[nodiscard]] std::optional<Repo> repoFromRaw(std::string_view raw) noexcept;
// The raw value without the owner.
[[nodiscard]] std::string_view name(Repo repo) noexcept;
// The local folder below the models directory; may hold "/".
[[nodiscard]] std::string folderName(Repo repo);
// The folder inside the hub repository that holds this case's files; none for the root.
[[nodiscard]] std::optional<std::string_view> subPath(Repo repo) noexcept;
// The hub identifier ("owner/repository") that listings and file addresses are built from.
[[nodiscard]] std::string_view repoId(Repo repo) noexcept;

enum class ParakeetEncoderPrecision { int8, int4 };

[[nodiscard]] std::string_view toRaw(ParakeetEncoderPrecision precision) noexcept;
[[nodiscard]] std::optional<ParakeetEncoderPrecision>
parakeetEncoderPrecisionFromRaw(std::string_view raw) noexcept;
// "Encoder.mlmodelc" (int8) or "EncoderInt4.mlmodelc" (int4).
[[nodiscard]] std::string_view encoderFile(ParakeetEncoderPrecision precision) noexcept;

} // namespace corvandeli
