/*
 * Texts are looked up by id in a map filled from a flat JSON object, and placeholders in them are
 * then replaced with arguments. Loading reads the bytes and hands them to the parser, which either
 * returns a complete catalogue or throws. Once installed as a translator, the catalogue answers
 * Qt's id lookups, so the installation has to come before the first formatted text.
 */
#include "app/i18n/StringCatalogue.hpp"

#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace sorabeni {

namespace {

std::string errorText(StringCatalogueError::Kind kind, const std::string& source) {
    switch (kind) {
    case StringCatalogueError::Kind::unreadable:
        return "string catalogue cannot be read: " + source;
    case StringCatalogueError::Kind::malformed:
        return "string catalogue is not a JSON object of texts: " + source;
    }
    return source;
}

// The argument for a placeholder, as text.
QString argumentText(const QVariant& argument, QChar conversion) {
    // QString::number uses six significant digits here: 1.5 gives "1.5" and 0.1234567 gives
    // "0.123457".
    if (conversion == u'f') return QString::number(argument.toDouble());
    if (conversion == u'@' || conversion == u's') return argument.toString();
    return QString::number(argument.toLongLong());
}

} // namespace

StringCatalogueError::StringCatalogueError(Kind kind, const std::string& source)
    : std::runtime_error(errorText(kind, source)), kind_(kind) {}

std::unique_ptr<StringCatalogue> StringCatalogue::load(const QString& source) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StringCatalogueError(StringCatalogueError::Kind::unreadable, source.toStdString());
    }
    const QByteArray bytes = file.readAll();
    return parse(bytes.toStdString(), source);
}

std::unique_ptr<StringCatalogue> StringCatalogue::parse(const std::string& json, const QString& source) {
    const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error yields a discarded value, which is no object either, so
    // broken JSON and a top-level array fail alike.
    if (!document.is_object()) {
        throw StringCatalogueError(StringCatalogueError::Kind::malformed, source.toStdString());
    }
    auto catalogue = std::make_unique<StringCatalogue>();
    for (const auto& [id, text] : document.items()) {
        // One value that is not a text rejects the whole catalogue, nested objects included.
        if (!text.is_string()) {
            throw StringCatalogueError(StringCatalogueError::Kind::malformed, source.toStdString());
        }
        catalogue->texts_.emplace(id, QString::fromStdString(text.get<std::string>()));
    }
    return catalogue;
}

std::unique_ptr<StringCatalogue> StringCatalogue::japanese() {
    return load(QStringLiteral(":/sorabeni/i18n/ja.json"));
}

QString StringCatalogue::translate(const char* context, const char* sourceText, const char*, int) const {
    // Id-based lookups come without a context.
    if ((context != nullptr && *context != '\0') || sourceText == nullptr) return {};
    const auto found = texts_.find(sourceText);
    // A null string tells Qt that this translator has no text, and qtTrId then falls back to the
    // id itself.
    return found == texts_.end() ? QString() : found->second;
}

void installStringCatalogue(QCoreApplication& application) {
    auto catalogue = StringCatalogue::japanese();
    // The application becomes the owner before the smart pointer lets go, so the catalogue lives
    // as long as the application does.
    catalogue->setParent(&application);
    QCoreApplication::installTranslator(catalogue.release());
}

// Numbered and plain placeholders can be mixed: "%2$@: %1$d" with 3 and "A" gives "A: 3". Inserted
// text is not scanned again, so a percent sign in an argument stays as it is.
QString formatCatalogueText(const QString& format, std::initializer_list<QVariant> arguments) {
    const std::vector<QVariant> args(arguments);
    QString out;
    out.reserve(format.size());
    size_t next = 0;
    const auto size = format.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = format[i];
        // A lone percent sign at the very end is ordinary text.
        if (c != u'%' || i + 1 >= size) {
            out += c;
            continue;
        }
        if (format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        // %[N$][l|ll]<conversion>
        qsizetype j = i + 1;
        std::optional<size_t> position;
        qsizetype digitsEnd = j;
        while (digitsEnd < size && format[digitsEnd].isDigit()) ++digitsEnd;
        // Digits count as a position only when a dollar sign follows. In "%5d" they are not
        // skipped, the 5 is no known conversion, and the text stays "%5d".
        if (digitsEnd > j && digitsEnd < size && format[digitsEnd] == u'$') {
            // Positions start at 1. For "%0$d" the subtraction wraps to a huge index, which the
            // range check below turns away.
            position = format.mid(j, digitsEnd - j).toULongLong() - 1;
            j = digitsEnd + 1;
        }
        while (j < size && format[j] == u'l') ++j;
        const QChar conversion = j < size ? format[j] : QChar();
        const bool known = conversion == u'd' || conversion == u'i' || conversion == u'u' ||
                           conversion == u'f' || conversion == u'@' || conversion == u's';
        const size_t index = position.value_or(next);
        // Only the percent sign is written here; the loop then copies the rest, so a placeholder
        // without an argument stays visible.
        if (!known || index >= args.size()) {
            out += c;
            continue;
        }
        out += argumentText(args[index], conversion);
        // A numbered placeholder leaves the running index alone: "%2$@ %@" with "a" and "b" gives
        // "b a".
        if (!position) ++next;
        // Moves to the conversion letter, and the loop's own step passes it: for "%lld" at 0, j is
        // 3 and reading goes on at 4.
        i = j;
    }
    return out;
}

QString catalogueFormat(const char* id, std::initializer_list<QVariant> arguments) {
    // An unknown id comes back as itself and is formatted like any other text.
    return formatCatalogueText(qtTrId(id), arguments);
}

} // namespace sorabeni
