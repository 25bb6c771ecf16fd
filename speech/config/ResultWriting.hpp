#pragma once

// Writers that save a finished TranscriptionResult as a file in an output folder: the result's
// JSON form, SRT subtitles or WebVTT subtitles.
//
//   const WriteSRT writer("/tmp/out");
//   const std::string url = writer.write(result, "meeting");   // "file:///tmp/out/meeting.srt"
//
// The folder is not created; an existing file of the same name is replaced, atomically (a reader
// never sees half a file). Subtitle cues come from the words of a segment when it has any, else
// from the segment itself, numbered by one counter across the whole file.

#include "speech/config/TranscriptionResult.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velonskrit {

class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    // The folder written into, as a file-system path.
    [[nodiscard]] virtual const std::string& outputDir() const = 0;

    // Writes "<outputDir>/<file><extension>" and returns its absolute file URL. Throws what the
    // encoder (platform::system::JsonEncodingError for a non-finite number) or the file system
    // (platform::system::FileError) reported; nothing is logged.
    virtual std::string write(const TranscriptionResult& result, const std::string& file) const = 0;

    // "HH:MM:SS<marker>mmm" when `alwaysIncludeHours` or the time reaches an hour, else
    // "MM:SS<marker>mmm". Computed in single precision with every part truncated, so 2.3 s gives
    // 299 ms. Negative, not-a-number and infinite times give no meaningful text.
    [[nodiscard]] static std::string formatTime(float seconds, bool alwaysIncludeHours,
                                                std::string_view decimalMarker);
    // One numbered SRT cue: the index, the times with hours and ",", the text, an empty line.
    [[nodiscard]] static std::string formatSegment(int64_t index, float start, float end,
                                                   std::string_view text);
    // One WebVTT cue: the times (hours only when reached) with ".", the text, an empty line.
    [[nodiscard]] static std::string formatTiming(float start, float end, std::string_view text);

protected:
    ResultWriting() = default;
    ResultWriting(const ResultWriting&) = default;
    ResultWriting& operator=(const ResultWriting&) = default;
    ResultWriting(ResultWriting&&) = default;
    ResultWriting& operator=(ResultWriting&&) = default;
};

// The result's JSON form, pretty-printed, to ".json".
class WriteJSON final : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    [[nodiscard]] const std::string& outputDir() const override { return outputDir_; }
    std::string write(const TranscriptionResult& result, const std::string& file) const override;

private:
    std::string outputDir_;
};

// Numbered SRT cues to ".srt"; a result without segments gives an empty file.
class WriteSRT final : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    [[nodiscard]] const std::string& outputDir() const override { return outputDir_; }
    std::string write(const TranscriptionResult& result, const std::string& file) const override;

private:
    std::string outputDir_;
};

// "WEBVTT", an empty line, then unnumbered cues, to ".vtt".
class WriteVTT final : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    [[nodiscard]] const std::string& outputDir() const override { return outputDir_; }
    std::string write(const TranscriptionResult& result, const std::string& file) const override;

private:
    std::string outputDir_;
};

} // namespace velonskrit
