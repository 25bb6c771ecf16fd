#pragma once

// The texts of a saved transcript's row, shared by the history sidebar and the search overlay.

#include "app/transcripts/TranscriptHistory.hpp"

#include <QString>

#include <string_view>

namespace sorabeni {

// The file name with every "_transcript.md" removed (case-sensitive).
[[nodiscard]] QString transcriptTitle(std::string_view fileName);

// The summary when present and not empty, else the preview; empty means no detail line.
[[nodiscard]] QString transcriptDetailText(const TranscriptFile& file);

} // namespace sorabeni
