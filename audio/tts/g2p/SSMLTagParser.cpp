#include "audio/tts/g2p/SSMLTagParser.hpp"

#include <algorithm>

#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

using platform::text::RegexOptions;
using platform::text::RegularExpression;

const RegexOptions kCaseInsensitive{.caseInsensitive = true};

const RegularExpression& elementPattern(int kind) {
    static const RegularExpression phoneme(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)", kCaseInsensitive);
    static const RegularExpression sub(R"(<sub\s+([^>]+)>([^<]*)</sub>)", kCaseInsensitive);
    static const RegularExpression sayAs(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)", kCaseInsensitive);
    return kind == 0 ? phoneme : kind == 1 ? sub : sayAs;
}

std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    static const auto pattern = [](std::string_view attributeName) {
        return RegularExpression("\\b" + std::string(attributeName) + R"(\s*=\s*["']([^"']*)["'])",
                                 kCaseInsensitive);
    };
    static const RegularExpression ph = pattern("ph");
    static const RegularExpression alphabet = pattern("alphabet");
    static const RegularExpression alias = pattern("alias");
    static const RegularExpression interpretAs = pattern("interpret-as");
    static const RegularExpression format = pattern("format");
    const RegularExpression& chosen = name == "ph"             ? ph
                                      : name == "alphabet"     ? alphabet
                                      : name == "alias"        ? alias
                                      : name == "interpret-as" ? interpretAs
                                                               : format;
    const auto match = chosen.firstMatch(attributes);
    if (!match) return std::nullopt;
    return match->group(1);
}

} // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view input) {
    const auto text = platform::text::repairingUtf8(input);
    std::vector<SSMLParsedTag> tags;
    for (int kind = 0; kind < 3; ++kind) {
        for (const auto& match : elementPattern(kind).matches(text)) {
            const auto attributes = match.group(1).value_or("");
            auto content = match.group(2).value_or("");
            if (kind == 0) {
                const auto ph = attribute(attributes, "ph");
                if (!ph) continue;
                tags.push_back(
                    SSMLParsedTag{SSMLParsedTag::Phoneme{attribute(attributes, "alphabet").value_or("ipa"),
                                                         *ph, std::move(content)},
                                  match.range()});
            } else if (kind == 1) {
                const auto alias = attribute(attributes, "alias");
                if (!alias) continue;
                tags.push_back(SSMLParsedTag{SSMLParsedTag::Sub{*alias, std::move(content)}, match.range()});
            } else {
                const auto interpretation = attribute(attributes, "interpret-as");
                if (!interpretation) continue;
                tags.push_back(
                    SSMLParsedTag{SSMLParsedTag::SayAs{*interpretation, attribute(attributes, "format"),
                                                       std::move(content)},
                                  match.range()});
            }
        }
    }
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
        return a.range.offset > b.range.offset;
    });
    return tags;
}

} // namespace corvandeli
