/*
 * Resolves paths, rounds floats and cuts UTF-8 text for the speech package. The text cuts share
 * one route: cutAt repairs the input, endOfLastCharacter walks its character boundaries backwards
 * to the last mark, and the part before or through that mark comes back trimmed. The three detail
 * functions differ just in their marks and in whether the mark is kept. Path resolution expands a
 * leading tilde first and falls back to the working folder when the result is still relative. The
 * functions keep no state between calls.
 */
#include "speech/core/Utilities.hpp"

#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

namespace quorincore {

namespace {

// An empty name means the current user. An unknown user, a failed lookup or an entry without a
// folder gives an empty string, which expandingTilde takes as the sign to leave the path alone.
std::string homeFolderOf(std::string_view user) {
    if (user.empty())
        return platform::system::standardFolder(platform::system::StandardFolder::home).string();
    const std::string name(user);
    // getpwnam_r puts the entry's strings in this buffer, so pw_dir points into it and must be
    // copied into the returned string before the function ends.
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

// "~", "~/rest", "~user" and "~user/rest"; anything else, or an unknown user, stays as it is.
std::string expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    // For "~user/rest" the slash is at 5, so the name is the 4 bytes from offset 1. For "~/rest"
    // it is at 1, which gives an empty name and so the current user's home.
    const auto slash = path.find('/');
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string home = homeFolderOf(user);
    if (home.empty()) return std::string(path);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (slash == std::string_view::npos) return home;
    std::string rest(path.substr(slash));
    // A home of "/" would otherwise give "//rest", because rest still begins with its own slash.
    if (home == "/") return rest;
    return home + rest;
}

// The last character of `text` (as a whole user-perceived character) that `isMark` accepts:
// its end offset in bytes, or nullopt.
template <typename IsMark>
std::optional<std::size_t> endOfLastCharacter(const std::string& text, IsMark&& isMark, bool includeMark) {
    const auto boundaries = platform::text::characterBoundaries(text);
    // Neighbouring boundaries enclose one character, so the last pair starts at size - 2. The
    // signed size makes the index negative when there are fewer than two boundaries, and the loop
    // is skipped.
    for (auto index = std::ssize(boundaries) - 2; index >= 0; --index) {
        const auto start = static_cast<std::size_t>(boundaries[static_cast<std::size_t>(index)]);
        const auto end = static_cast<std::size_t>(boundaries[static_cast<std::size_t>(index) + 1]);
        if (isMark(std::string_view(text).substr(start, end - start))) return includeMark ? end : start;
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespacesAndNewlines());
}

bool isOneOf(std::string_view character, std::initializer_list<std::string_view> marks) {
    for (const auto mark : marks) {
        if (character == mark) return true;
    }
    return false;
}

std::optional<std::string> cutAt(std::string_view text, std::initializer_list<std::string_view> marks,
                                 bool includeMark) {
    // The offsets found below count bytes of the repaired copy, which can differ in length from
    // the input, so the cut must be taken from that copy too.
    const std::string valid = platform::text::repairingUtf8(text);
    const auto end = endOfLastCharacter(
        valid, [&](std::string_view character) { return isOneOf(character, marks); }, includeMark);
    if (!end) return std::nullopt;
    return trimmed(std::string_view(valid).substr(0, *end));
}

} // namespace

float roundToPlaces(float value, int64_t places) {
    // With places -2 the factor is 0.01, so 1250 becomes 12.5, rounds to 13 and is divided back to
    // 1300.
    const float factor = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * factor) / factor;
}

std::string resolveAbsolutePath(std::string_view path) {
    const std::string expanded = expandingTilde(path);
    // This return comes before the slash trimming below, so an absolute "/a/" keeps its last slash
    // while a relative "a/" loses it. An empty path falls through and yields the working folder.
    if (!expanded.empty() && expanded.front() == '/') return expanded;
    std::string absolute = std::filesystem::current_path().string();
    if (absolute.empty() || absolute.back() != '/') absolute += '/';
    absolute += expanded;
    // A file path never ends in "/" (except the root).
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    return absolute;
}

std::string dropTrailingCharacter(std::string_view text, std::string_view character, int64_t count) {
    std::string result = platform::text::repairingUtf8(text);
    for (int64_t removed = 0; removed < count && !result.empty(); ++removed) {
        const std::string last = platform::text::suffixCharacters(result, 1);
        // Whole characters are compared, so an "e" with a combining accent does not match a plain
        // "e". An empty `character` matches nothing and leaves the text as repaired.
        if (last != character) break;
        result.resize(result.size() - last.size());
    }
    return result;
}

std::vector<std::string> globFilter(std::string_view pattern, const std::vector<std::string>& names) {
    // fnmatch needs a zero-terminated pattern, which a string_view does not promise.
    const std::string terminatedPattern(pattern);
    std::vector<std::string> matching;
    for (const auto& name : names) {
        if (::fnmatch(terminatedPattern.c_str(), name.c_str(), 0) == 0) matching.push_back(name);
    }
    return matching;
}

namespace detail {

std::optional<std::string> cutAtLastSentenceMark(std::string_view text) {
    return cutAt(text, {".", "!", "?", "\n"}, true);
}

std::optional<std::string> cutAtLastClauseMark(std::string_view text) {
    return cutAt(text, {",", ";", ":", "-", "\u2013"}, true);
}

std::optional<std::string> cutBeforeLastSpace(std::string_view text) {
    return cutAt(text, {" "}, false);
}

} // namespace detail

std::string stringFromCBuffer(std::span<const char> buffer) {
    // The size is tested before the byte is read, so a buffer without a zero byte is not read past
    // its end.
    std::size_t length = 0;
    while (length < buffer.size() && buffer[length] != '\0') ++length;
    return platform::text::repairingUtf8(std::string_view(buffer.data(), length));
}

} // namespace quorincore
