/*
 * Icon lookup goes from a symbol name through one fixed table to an address inside the program's
 * built-in resources. C++ callers get an optional and decide themselves what a missing symbol
 * means, while the QML entry point wraps the same lookup and turns a miss into a warning and an
 * empty address. A new icon therefore needs its row in the table as well as its file in the
 * resources.
 */
#include "app/core/SymbolIcons.hpp"

#include <QtGlobal>

namespace sorabeni {

const std::vector<std::pair<std::string_view, std::string_view>>& symbolIconTable() {
    // Built on the first call and kept until the program ends, so the returned reference and the
    // views into string literals stay valid. Several symbols may share a file: "plus" and
    // "plus.circle.fill" both give list-add-symbolic.svg.
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"waveform", "waveform-symbolic.svg"},
        {"arrow.clockwise", "view-refresh-symbolic.svg"},
        {"play.fill", "media-playback-start-symbolic.svg"},
        {"pause.fill", "media-playback-pause-symbolic.svg"},
        {"stop.fill", "media-playback-stop-symbolic.svg"},
        {"plus", "list-add-symbolic.svg"},
        {"sidebar.left", "sidebar-show-symbolic.svg"},
        {"bubble.left.and.text.bubble.right", "chat-message-new-symbolic.svg"},
        {"magnifyingglass", "system-search-symbolic.svg"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic.svg"},
        {"person.circle", "avatar-default-symbolic.svg"},
        {"person.circle.fill", "avatar-default-symbolic.svg"},
        {"plus.circle.fill", "list-add-symbolic.svg"},
        {"xmark", "window-close-symbolic.svg"},
        {"doc.text", "text-x-generic-symbolic.svg"},
        {"xmark.circle.fill", "window-close-symbolic.svg"},
        {"arrow.up.right", "go-jump-symbolic.svg"},
        {"chevron.right", "go-next-symbolic.svg"},
        {"play.circle.fill", "media-playback-start-symbolic.svg"},
        {"pause.circle.fill", "media-playback-pause-symbolic.svg"},
        {"gobackward.10", "media-seek-backward-symbolic.svg"},
        {"goforward.10", "media-seek-forward-symbolic.svg"},
        {"mic.fill", "audio-input-microphone-symbolic.svg"},
        {"mic.slash.fill", "microphone-disabled-symbolic.svg"},
        {"speaker.wave.2.fill", "audio-volume-high-symbolic.svg"},
        {"speaker.slash.fill", "audio-volume-muted-symbolic.svg"},
        {"arrow.up.right.square", "send-to-symbolic.svg"},
        {"bubble.left.fill", "user-available-symbolic.svg"},
        {"questionmark.bubble", "help-faq-symbolic.svg"},
        {"arrow.down", "go-down-symbolic.svg"},
    };
    return table;
}

std::optional<QUrl> symbolIconSource(std::string_view symbol) {
    // A linear search in table order; if a name were listed twice, the first row would win.
    for (const auto& [name, file] : symbolIconTable()) {
        if (name == symbol) {
            // "play.fill" gives qrc:/sorabeni/icons/media-playback-start-symbolic.svg. The length
            // is passed along because a string_view does not promise a terminating zero.
            return QUrl(QStringLiteral("qrc:/sorabeni/icons/") +
                        QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
        }
    }
    return std::nullopt;
}

QUrl SymbolIcons::source(const QString& symbol) const {
    // The UTF-8 bytes need a named owner: the view passed to the lookup and the warning's %s both
    // point into them.
    const QByteArray name = symbol.toUtf8();
    if (auto source = symbolIconSource(std::string_view(name.constData(), name.size()))) return *source;
    qWarning("no icon for the symbol \"%s\"", name.constData());
    return {};
}

} // namespace sorabeni
