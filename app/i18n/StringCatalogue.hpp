#pragma once

// The application's string catalogue: visible texts are ids ("capture.start") looked up with
// qtTrId / qsTrId. The catalogue is one JSON object per language (id → text) built into the
// program; an id without an entry shows as it stands. Formats use printf-style placeholders
// ("%d%%", "%@") filled by `formatCatalogueText`.

#include <QString>
#include <QTranslator>
#include <QVariant>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

class QCoreApplication;

namespace sorabeni {

class StringCatalogueError : public std::runtime_error {
public:
    enum class Kind { unreadable, malformed };
    StringCatalogueError(Kind kind, const std::string& source);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

// A translator that answers id-based lookups from one catalogue. Other lookups (with a context)
// get no answer, so Qt's own texts are untouched.
class StringCatalogue : public QTranslator {
    Q_OBJECT

public:
    // Reads a catalogue: a JSON object whose members are id → text. Throws StringCatalogueError.
    // `source` is a file path or a Qt resource path (":/...").
    [[nodiscard]] static std::unique_ptr<StringCatalogue> load(const QString& source);
    // Parses catalogue text. Throws StringCatalogueError (kind malformed, naming `source`).
    [[nodiscard]] static std::unique_ptr<StringCatalogue> parse(const std::string& json,
                                                                const QString& source);

    // The Japanese catalogue built into the program.
    [[nodiscard]] static std::unique_ptr<StringCatalogue> japanese();

    [[nodiscard]] QString translate(const char* context, const char* sourceText, const char* disambiguation,
                                    int n) const override;
    [[nodiscard]] bool isEmpty() const override { return texts_.empty(); }

private:
    std::unordered_map<std::string, QString> texts_;
};

// Installs the built-in Japanese catalogue on `application`, which owns it from then on.
void installStringCatalogue(QCoreApplication& application);

// Fills the printf-style placeholders of `format` in order: "%d", "%ld", "%lld", "%i", "%u"
// (an integer argument), "%f" (a number), "%@" and "%s" (text); "%N$d" / "%N$@" take the N-th
// argument. "%%" is a percent sign. A placeholder without its argument stays as written.
[[nodiscard]] QString formatCatalogueText(const QString& format, std::initializer_list<QVariant> arguments);

// The catalogue text of `id` with its placeholders filled.
[[nodiscard]] QString catalogueFormat(const char* id, std::initializer_list<QVariant> arguments);

} // namespace sorabeni
