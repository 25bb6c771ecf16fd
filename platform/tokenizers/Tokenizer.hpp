#pragma once

// A tokenizer built from the model hub's tokenizer files: "tokenizer.json" (the data: BPE model,
// added tokens, pre-tokenizer, decoder, post-processor) and optionally "tokenizer_config.json"
// (the configuration: tokenizer class, bos/eos/unk tokens). Byte-level BPE is supported.
//
//   auto tokenizer = Tokenizer::fromFiles(folder / "tokenizer.json", folder / "tokenizer_config.json");
//   auto ids = tokenizer.encode(" hello");
//   auto text = tokenizer.decode(ids);
//
// A Tokenizer is immutable and cheap to copy (copies share one loaded tokenizer); one object may
// be used from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::tokenizers {

class Tokenizer {
public:
    // Builds from the parsed files. `config` is the parsed "tokenizer_config.json", or nullptr
    // when there is none. In strict mode a configuration that names a tokenizer class this
    // library does not implement is refused (TokenizerError unsupportedTokenizer); otherwise the
    // data alone decides. Throws TokenizerError, naming "tokenizer.json" or
    // "tokenizer_config.json" and the key concerned.
    [[nodiscard]] static Tokenizer fromConfigAndData(const nlohmann::json* config, const nlohmann::json& data,
                                                     bool strict = true);

    // Reads and builds from the files; errors name the file's path. Throws TokenizerError
    // (unreadableFile, invalidJson and the kinds above).
    [[nodiscard]] static Tokenizer fromFiles(const std::filesystem::path& tokenizerData,
                                             const std::optional<std::filesystem::path>& tokenizerConfig,
                                             bool strict = true);

    // Token ids of `text` (UTF-8; invalid sequences are read as U+FFFD). Added tokens are found
    // first, the longest at each position; the rest is pre-tokenized and merged. With
    // `addSpecialTokens`, the post-processor's template adds its special tokens around them.
    // Throws platform::text::TextError (matchFailed) only if a pre-tokenizer pattern gives up: the
    // engine's stack runs out, or a split pattern of the file needs more than about a second's work.
    [[nodiscard]] std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;

    // The text of `ids`. Special tokens stay in the text unless `skipSpecialTokens`; added tokens
    // appear as written; other tokens are mapped back to their bytes. Bytes that do not form
    // UTF-8 (a character cut between tokens) become U+FFFD. Ids outside the vocabulary give no
    // text.
    [[nodiscard]] std::string decode(std::span<const int64_t> ids, bool skipSpecialTokens = false) const;

    // Vocabulary lookups, added tokens included: nullopt when absent.
    [[nodiscard]] std::optional<int64_t> convertTokenToId(std::string_view token) const;
    [[nodiscard]] std::optional<std::string> convertIdToToken(int64_t id) const;

    // The texts of the added tokens marked special, in ascending id order.
    [[nodiscard]] std::vector<std::string> specialTokens() const;
    [[nodiscard]] bool isSpecialToken(int64_t id) const;

    // From the configuration; the unknown token falls back to the BPE model's.
    [[nodiscard]] std::optional<std::string> bosToken() const;
    [[nodiscard]] std::optional<std::string> eosToken() const;
    [[nodiscard]] std::optional<std::string> unkToken() const;

    struct Impl;

private:
    explicit Tokenizer(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

} // namespace platform::tokenizers
