// Any bytes parse; writing an unchanged document back gives the same bytes, and a rename, a
// relabelling (also of the lines without a speaker) or a summary changes only the lines and the
// front-matter entry it names.

#include "app/transcripts/TranscriptDocument.hpp"

#include "app/transcripts/TranscriptClock.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sorabeni::TranscriptDocument;

void check(bool condition) {
    if (!condition) std::abort();
}

// Every byte that is not a transcript line or a changed front-matter entry.
void checkKept(const TranscriptDocument& before, const TranscriptDocument& after) {
    check(after.frontmatterOpening == before.frontmatterOpening);
    check(after.frontmatterClosing == before.frontmatterClosing);
    check(after.prelude == before.prelude);
    check(after.trailing == before.trailing);
    check(after.lines.size() == before.lines.size());
    for (std::size_t i = 0; i < before.lines.size(); ++i) {
        check(after.lines[i].following == before.lines[i].following);
        check(after.lines[i].timestamp == before.lines[i].timestamp);
        check(after.lines[i].text == before.lines[i].text);
    }
}

// The written text reads back as the changed document, and writes back unchanged.
void checkWritten(const TranscriptDocument& changed) {
    const std::string text = changed.serialize();
    const auto reread = TranscriptDocument::parse(text);
    check(reread.serialize() == text);
    checkKept(changed, reread);
    for (std::size_t i = 0; i < changed.lines.size(); ++i)
        check(reread.lines[i].label == changed.lines[i].label);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = TranscriptDocument::parse(text);
    check(document.serialize() == text);

    if (!document.lines.empty()) {
        auto renamed = document;
        renamed.renameAll(document.lines.front().label, "佐藤");
        checkKept(document, renamed);
        checkWritten(renamed);

        auto relabelled = document;
        const std::vector<sorabeni::DiarizationSegment> segments = {
            {.speakerId = "x", .start = 0, .end = 40'000},
            {.speakerId = "y", .start = 40'000, .end = 90'000}};
        const sorabeni::TranscriptClock clock(std::chrono::system_clock::time_point{});
        relabelled.applyDiarizationSegments(clock, document.lines.back().label, segments);
        checkKept(document, relabelled);
        checkWritten(relabelled);
        // Then the lines without a speaker, as after a transcription from the recording.
        relabelled.labelUnlabelledLines(clock, document.lines.back().label, segments);
        checkKept(document, relabelled);
        checkWritten(relabelled);
    }

    auto summarised = document;
    if (summarised.setSummary("要約 \"q\"\nnext")) {
        const auto reread = TranscriptDocument::parse(summarised.serialize());
        check(reread.prelude == document.prelude && reread.trailing == document.trailing);
        check(reread.lines == document.lines);
    }
    return 0;
}
