#pragma once

// The assistant skill: a folder that a command-line coding assistant loads from
// "~/.claude/skills", through which it finds the newest transcript the application writes and
// answers questions about the running meeting. Three files: "SKILL.md" (the skill's text),
// "scripts/find-latest-transcript.sh" (prints the newest "*_transcript.md" of the configured
// folder) and "config.json" ({"output_directory": ...}, the folder the script reads).
// The skill counts as installed exactly when "SKILL.md" exists.

#include <filesystem>
#include <string>
#include <string_view>

namespace sorabeni {

// Where the skill's files go.
struct AssistantSkillLocation {
    std::filesystem::path skillDirectory;        // <home>/.claude/skills/sorabeni
    std::filesystem::path skillScriptsDirectory; // skillDirectory + "/scripts"
    std::filesystem::path skillConfigPath;       // skillDirectory + "/config.json"

    [[nodiscard]] static AssistantSkillLocation inHome(const std::filesystem::path& home);
    // The location in the user's home folder, computed on first use and then fixed for the
    // life of the process.
    [[nodiscard]] static const AssistantSkillLocation& current();

    bool operator==(const AssistantSkillLocation&) const = default;
};

// The content of "config.json" for an output folder: pretty-printed, "/" written as "\/", no
// final line break. Throws nlohmann's error for text that is not valid UTF-8.
[[nodiscard]] std::string assistantSkillConfigJson(std::string_view outputDirectory);

// Installs or reinstalls the skill: creates the folders, writes "SKILL.md" and the script
// (mode 0755), then "config.json" for `outputDirectory`; every file replaces the old one
// atomically. Stops at the first failing step and throws its error (platform::system::FileError
// for file operations); files written before it stay.
void installAssistantSkill(std::string_view outputDirectory,
                           const AssistantSkillLocation& location = AssistantSkillLocation::current());

// When the skill is installed, rewrites "config.json" for `outputDirectory` atomically, so the
// script never reads half a file. Creates nothing otherwise. Never fails: errors are dropped.
void updateAssistantSkillConfig(
    std::string_view outputDirectory,
    const AssistantSkillLocation& location = AssistantSkillLocation::current()) noexcept;

} // namespace sorabeni
