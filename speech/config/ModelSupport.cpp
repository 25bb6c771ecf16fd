/*
 * Decides which models a device may use and which one is its default, from a table of device
 * entries. ModelSupportConfig can merge its entries with the fallback table, collects the known
 * models, derives each entry's disabled list from them, and answers lookups by the longest
 * matching identifier prefix. fetchModelSupportConfig obtains such a table from a hub repository
 * by glob, snapshot and JSON decoding, and returns the fallback config when no file matches or an
 * exception is caught. formatModelFiles stands apart and turns file paths into a sorted list of
 * model folder names. The functions in quorincore::ModelUtilities forward to those in velonskrit.
 */
#include "speech/config/ModelSupport.hpp"

#include "speech/config/ModelVariant.hpp"
#include "speech/core/Logging.hpp"
#include "speech/core/Utilities.hpp"

#include "platform/hub/HubApi.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

namespace velonskrit {

namespace {

using platform::system::decodeKey;
using platform::system::decodeKeyIfPresent;
using platform::system::JsonPath;

// A pattern that matches `name` alone: the snapshot selects by pattern, and a listed name may hold
// characters a pattern reads as wildcards.
std::string literalPattern(std::string_view name) {
    // A backslash goes before each character that could start a wildcard, a set or an escape:
    // a*[1].json becomes a\*\[1].json. The closing bracket can stay as it is, since no set is
    // open.
    std::string pattern;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// ["a", "b"]: how identifier and file lists appear in log lines.
std::string listLiteral(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) text += ", ";
        text += "\"" + items[index] + "\"";
    }
    return text + "]";
}

// Two entries match if they share at least one identifier, compared as whole strings and not as
// prefixes. A given entry keeps its chips, identifiers and default model and gains the models of
// its match; fallback entries that match no given entry follow at the end. If a given entry
// supports a and b and its match supports b and c, the merged entry supports a, b and c.
std::vector<DeviceSupport> mergedWithFallback(const std::vector<DeviceSupport>& given,
                                              const std::vector<DeviceSupport>& fallback) {
    const auto sharesIdentifier = [](const DeviceSupport& a, const DeviceSupport& b) {
        return std::any_of(a.identifiers.begin(), a.identifiers.end(), [&](const std::string& identifier) {
            return std::find(b.identifiers.begin(), b.identifiers.end(), identifier) != b.identifiers.end();
        });
    };
    std::vector<DeviceSupport> merged;
    for (const auto& entry : given) {
        // The search stops at the first fallback entry that shares an identifier, so the order of
        // the fallback table decides whose models are added.
        const auto match = std::find_if(fallback.begin(), fallback.end(), [&](const DeviceSupport& other) {
            return sharesIdentifier(entry, other);
        });
        if (match == fallback.end()) {
            merged.push_back(entry);
            continue;
        }
        std::vector<std::string> supported = entry.models.supported;
        supported.insert(supported.end(), match->models.supported.begin(), match->models.supported.end());
        // The disabled list is left out here because it depends on the whole merged table; the
        // constructor fills it in afterwards.
        merged.push_back(DeviceSupport{
            .chips = entry.chips,
            .identifiers = entry.identifiers,
            .models = ModelSupport{.defaultModel = entry.models.defaultModel,
                                   .supported = quorincore::removingDuplicates(supported)},
        });
    }
    // Compares with given and not with merged, so fallback entries are never tested against each
    // other.
    for (const auto& entry : fallback) {
        const bool usedByGiven = std::any_of(given.begin(), given.end(), [&](const DeviceSupport& other) {
            return sharesIdentifier(entry, other);
        });
        if (!usedByGiven) merged.push_back(entry);
    }
    return merged;
}

// The disabled list is not read from the JSON, since the constructor of ModelSupportConfig
// computes it.
ModelSupport modelSupportFromJson(const nlohmann::json& value, const JsonPath& path) {
    return {.defaultModel = decodeKey<std::string>(value, "default", path),
            .supported = decodeKey<std::vector<std::string>>(value, "supported", path)};
}

// The models value is first taken out as raw JSON and then decoded with the path extended by its
// key, so an error inside it names the full place. Of the three keys only chips may be absent.
DeviceSupport deviceSupportFromJson(const nlohmann::json& value, const JsonPath& path) {
    return {.chips = decodeKeyIfPresent<std::string>(value, "chips", path),
            .identifiers = decodeKey<std::vector<std::string>>(value, "identifiers", path),
            .models =
                modelSupportFromJson(decodeKey<nlohmann::json>(value, "models", path), path.key("models"))};
}

} // namespace

// The steps depend on each other: the merge settles the entries, the entries give the known
// models, and those give the disabled lists. With entries that support [a, b] and [b, c], the
// known models are a, b and c, so the first entry disables c and the second a. The fallback config
// must itself be built with includeFallback false, because this constructor asks for it when the
// flag is true.
ModelSupportConfig::ModelSupportConfig(std::string repoName, std::string repoVersion,
                                       std::vector<DeviceSupport> deviceSupports, bool includeFallback)
    : repoName_(std::move(repoName)), repoVersion_(std::move(repoVersion)) {
    if (includeFallback) {
        const auto& fallback = Constants::fallbackModelSupportConfig();
        // Tests whether repoName_ occurs inside the fallback's name, not whether they are equal. A
        // shorter piece of that name also leads to the merge, while the same name with a suffix
        // does not.
        if (fallback.repoName().find(repoName_) != std::string::npos) {
            deviceSupports = mergedWithFallback(deviceSupports, fallback.deviceSupports());
        }
    }
    deviceSupports_ = std::move(deviceSupports);

    std::vector<std::string> all;
    for (const auto& entry : deviceSupports_) {
        all.insert(all.end(), entry.models.supported.begin(), entry.models.supported.end());
    }
    knownModels_ = quorincore::removingDuplicates(all);

    for (auto& entry : deviceSupports_) {
        const std::unordered_set<std::string> supported(entry.models.supported.begin(),
                                                        entry.models.supported.end());
        // Entries handed in by a caller may already carry a disabled list, which would not fit
        // this table.
        entry.models.disabled.clear();
        for (const auto& name : knownModels_) {
            if (!supported.contains(name)) entry.models.disabled.push_back(name);
        }
    }
    // The answer for devices that match no entry. All known models are supported, so nothing is
    // left to disable; this needs knownModels_ to be complete by now.
    defaultSupport_ = DeviceSupport{
        .chips = std::nullopt,
        .identifiers = {},
        .models =
            ModelSupport{.defaultModel = "openai_whisper-base", .supported = knownModels_, .disabled = {}},
    };
}

// Picks the entry with the longest identifier that is a prefix of deviceIdentifier. With Dev1 and
// Dev14 in the table, the device Dev14,2 matches both and gets the entry of Dev14, 5 characters
// against 4. Between equal lengths the earlier entry wins, because the comparison is strict.
ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
    // Points into deviceSupports_, which does not change during the call, so it is valid until the
    // result is returned by value.
    const DeviceSupport* best = nullptr;
    // Starts below zero so that an identifier of length 0, a prefix of any text, can still win
    // when nothing longer matches.
    int64_t bestLength = -1;
    for (const auto& entry : deviceSupports_) {
        for (const auto& identifier : entry.identifiers) {
            if (!deviceIdentifier.starts_with(identifier)) continue;
            const int64_t length = platform::text::characterCount(identifier);
            if (length > bestLength) {
                best = &entry;
                bestLength = length;
            }
        }
    }
    if (best == nullptr) {
        quorincore::Logging::info("No device support found for " + std::string(deviceIdentifier) +
                                  ", using default");
        return defaultSupport_.models;
    }
    quorincore::Logging::debug("Matched " + std::string(deviceIdentifier) +
                               " to devices: " + listLiteral(best->identifiers));
    return best->models;
}

// The known models, the disabled lists and the default support are left out because the
// constructor rebuilds them from the entries. The entries are written as they stand after the
// merge, so models gained from the fallback appear too.
nlohmann::json ModelSupportConfig::toJson() const {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : deviceSupports_) {
        nlohmann::json object = {
            {"identifiers", entry.identifiers},
            {"models", {{"default", entry.models.defaultModel}, {"supported", entry.models.supported}}},
        };
        if (entry.chips) object["chips"] = *entry.chips;
        entries.push_back(std::move(object));
    }
    return {{"name", repoName_}, {"version", repoVersion_}, {"device_support", std::move(entries)}};
}

// The first part that fails to decode throws, and no config is built. The final true allows the
// merge with the fallback, so the result can hold more entries and models than the JSON.
ModelSupportConfig ModelSupportConfig::fromJson(const nlohmann::json& value, const JsonPath& path) {
    std::string name = decodeKey<std::string>(value, "name", path);
    std::string version = decodeKey<std::string>(value, "version", path);
    const auto list = decodeKey<std::vector<nlohmann::json>>(value, "device_support", path);
    std::vector<DeviceSupport> entries;
    entries.reserve(list.size());
    const JsonPath listPath = path.key("device_support");
    for (std::size_t index = 0; index < list.size(); ++index) {
        // The index becomes part of the path, so an error points to the entry that caused it.
        entries.push_back(deviceSupportFromJson(list[index], listPath.index(static_cast<int64_t>(index))));
    }
    return ModelSupportConfig(std::move(name), std::move(version), std::move(entries), true);
}

// An absent config selects the fallback one, so a caller that has fetched nothing still gets an
// answer.
ModelSupport modelSupport(std::string_view deviceIdentifier,
                          const std::optional<ModelSupportConfig>& config) {
    const ModelSupportConfig& chosen = config ? *config : Constants::fallbackModelSupportConfig();
    return chosen.modelSupport(deviceIdentifier);
}

// Reduces each path to its first component, keeps those that name a model variant, drops repeats
// and sorts the rest by variant. If base is the text of a variant, x-base/a and x-base/b/c
// together give the single name x-base.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& filePaths) {
    std::vector<std::string> markers;
    for (const ModelVariant variant : allModelVariants) {
        std::string marker(description(variant));
        // The slash ties a marker to the end of the folder name: base/ is found in x-base/ but not
        // in x-base.en/. Texts that contain large go without it, so they also match folder names
        // that continue after them.
        if (marker.find("large") == std::string::npos) marker += "/";
        markers.push_back(std::move(marker));
    }

    std::vector<std::string> folders;
    for (const auto& path : filePaths) {
        // The slash is put back so that markers ending in one can match. In a path without a slash
        // find returns npos, and substr then takes the whole path.
        const std::string folder = path.substr(0, path.find('/')) + "/";
        const bool namesModel = std::any_of(markers.begin(), markers.end(), [&](const std::string& marker) {
            return folder.find(marker) != std::string::npos;
        });
        if (namesModel) folders.push_back(folder);
    }
    std::vector<std::string> names = quorincore::removingDuplicates(folders);
    // Each name ends with the slash added above, so this removes that one character and never
    // meets an empty string.
    for (auto& name : names) name.pop_back();

    // The rank is the index of the first variant whose text occurs in the name. The order of
    // allModelVariants thus sets the sort order and also decides which text counts when a name
    // contains several. A name without one would rank last.
    const auto sizeRank = [](const std::string& name) {
        for (std::size_t index = 0; index < allModelVariants.size(); ++index) {
            if (name.find(description(allModelVariants[index])) != std::string::npos) return index;
        }
        return allModelVariants.size();
    };
    // Equal ranks are settled by plain text order, so the result does not depend on the order of
    // the input paths.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto rankA = sizeRank(a);
        const auto rankB = sizeRank(b);
        return rankA != rankB ? rankA < rankB : a < b;
    });
    return names;
}

// remoteConfigName is a pattern, not a fixed file name. A std::exception from any step is logged
// and answered with the fallback config, so a caller learns of the failure from the log and not
// from the result.
ModelSupportConfig fetchModelSupportConfig(std::string_view repo,
                                           const std::optional<std::filesystem::path>& downloadBase,
                                           const std::optional<std::string>& token,
                                           std::string_view remoteConfigName, std::string_view endpoint,
                                           std::stop_token stop) {
    const std::string repoText(repo);
    const std::string pattern(remoteConfigName);
    try {
        const platform::hub::HubApi hub(platform::hub::HubConfig{.downloadBase = downloadBase,
                                                                 .hfToken = token,
                                                                 .endpoint = std::string(endpoint),
                                                                 .useBackgroundSession = false,
                                                                 .useOfflineMode = std::nullopt});
        quorincore::Logging::debug("Searching for config file matching \"" + pattern + "\" in " + repoText);
        const std::vector<std::string> names = hub.glob(repoText, {pattern}, "main", stop);
        if (names.empty()) {
            quorincore::Logging::info("No config files found matching \"" + pattern + "\" in " + repoText +
                                      ", using fallback");
            return Constants::fallbackModelSupportConfig();
        }
        // Several matches are no error. The first name in the order returned by glob is used.
        if (names.size() > 1) {
            quorincore::Logging::info("Multiple config files found (" + std::to_string(names.size()) + "): " +
                                      listLiteral(names) + ". Using first matching file: " + names.front());
        }
        // The chosen name is escaped and passed as the only pattern, so the snapshot is asked for
        // that one file and not for everything the original pattern matches.
        const std::filesystem::path folder =
            hub.snapshot(repoText, {literalPattern(names.front())}, "main", {}, stop);
        const std::string text = platform::system::readFile(folder / names.front());
        return ModelSupportConfig::fromJson(platform::system::parseJson(text));
    } catch (const std::exception& error) {
        // Every error type of the hub, the files and the decoder carries its description as what().
        quorincore::Logging::error(std::string("Fetch model support config failed with error: ") +
                                   error.what());
        return Constants::fallbackModelSupportConfig();
    }
}

} // namespace velonskrit

namespace quorincore::ModelUtilities {

velonskrit::ModelSupport modelSupport(std::string_view deviceIdentifier,
                                      const std::optional<velonskrit::ModelSupportConfig>& config) {
    return velonskrit::modelSupport(deviceIdentifier, config);
}

std::vector<std::string> formatModelFiles(const std::vector<std::string>& filePaths) {
    // The qualifier is needed: without it the name would refer to this very function, which would
    // call itself without end.
    return velonskrit::formatModelFiles(filePaths);
}

} // namespace quorincore::ModelUtilities
