#pragma once

// The speech package's shared values. The tables are built once, on first use, safely under
// concurrent first use, and never change afterwards.

#include "platform/hub/HubApi.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velonskrit {

class ModelSupportConfig;

namespace Constants {

inline constexpr int64_t maxTokenContext = 224;
inline constexpr std::string_view defaultLanguageCode = "en";
inline constexpr uint32_t defaultAudioReadFrameSize = 1'323'000;
inline constexpr int64_t defaultWindowSamples = 480'000; // 30 s at 16,000 samples per second
// " ' “ ¡ ¿ ( [ { -
inline constexpr std::string_view defaultPrependPunctuations = "\"'\u201c\u00a1\u00bf([{-";
// " ' . 。 , ， ! ！ ? ？ : ： ” ) ] } 、
inline constexpr std::string_view defaultAppendPunctuations =
    "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";
inline constexpr std::string_view defaultRemoteConfigName = "config.json";
inline constexpr std::string_view defaultRemoteEndpoint = platform::hub::kDefaultEndpoint;

// The built-in device-support configuration, used whenever none can be fetched.
[[nodiscard]] const ModelSupportConfig& fallbackModelSupportConfig();
// Every model name of the built-in configuration, first occurrence first.
[[nodiscard]] const std::vector<std::string>& knownModels();
// Lower-case language name to language code ("japanese" -> "ja").
[[nodiscard]] const std::map<std::string, std::string>& languages();
// The codes of languages().
[[nodiscard]] const std::set<std::string>& languageCodes();

} // namespace Constants

} // namespace velonskrit
