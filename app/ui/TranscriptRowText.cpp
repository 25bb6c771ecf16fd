/*
 * Builds a transcript row's title and detail line from its file name and stored texts.
 */
#include "app/ui/TranscriptRowText.hpp"

namespace sorabeni {

QString transcriptTitle(std::string_view fileName) {
    // The size is passed because a string_view need not end in a null character.
    return QString::fromUtf8(fileName.data(), static_cast<qsizetype>(fileName.size()))
        .remove(QStringLiteral("_transcript.md"), Qt::CaseSensitive);
}

QString transcriptDetailText(const TranscriptFile& file) {
    const std::string& text = file.summary && !file.summary->empty() ? *file.summary : file.preview;
    return QString::fromStdString(text);
}

} // namespace sorabeni
