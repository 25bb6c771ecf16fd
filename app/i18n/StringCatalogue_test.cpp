/*
 * Checks placeholder filling against a table, the errors for input that cannot be used, and id
 * lookups through Qt itself. The last test installs the built-in catalogue on the running
 * application, which keeps it from then on, so its first expectation holds only while nothing else
 * in the process has installed one.
 */
#include "app/i18n/StringCatalogue.hpp"

#include "app/testing/QtTesting.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

TEST(StringCatalogue, FormatsFillPlaceholdersInOrder) {
    const struct {
        const char* format;
        std::initializer_list<QVariant> arguments;
        const char* expected;
    } cases[] = {
        {"%d%%", {42}, "42%"},
        {"%lld%%", {qlonglong(100)}, "100%"},
        {"%@ / %@", {QStringLiteral("a"), QStringLiteral("b")}, "a / b"},
        {"%2$@ %1$@", {QStringLiteral("a"), QStringLiteral("b")}, "b a"},
        {"%d of %d", {3}, "3 of %d"},             // missing argument stays
        {"100%", {}, "100%"},                     // a lone sign at the end
        {"%x %d", {7}, "%x 7"},                   // unknown conversion stays
        {"%@", {QStringLiteral("%d%%")}, "%d%%"}, // arguments are not reformatted
        {"進捗 %d%%", {-3}, "進捗 -3%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(formatCatalogueText(QString::fromUtf8(c.format), c.arguments),
                  QString::fromUtf8(c.expected));
    }
}

TEST(StringCatalogue, RejectsWhatIsNotAnObjectOfTexts) {
    // An array, a member whose value is a number, broken syntax and empty input must end in the
    // same error, so one kind and one message serve for the four.
    for (const char* json : {"[]", "{\"a\": 1}", "not json", ""}) {
        SCOPED_TRACE(json);
        try {
            static_cast<void>(StringCatalogue::parse(json, QStringLiteral("x.json")));
            // Reached only when parse() returns: without it, input accepted by mistake would pass
            // the test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const StringCatalogueError& error) {
            EXPECT_EQ(error.kind(), StringCatalogueError::Kind::malformed);
            EXPECT_EQ(error.description(), "string catalogue is not a JSON object of texts: x.json");
        }
    }
    try {
        static_cast<void>(StringCatalogue::load(QStringLiteral("/nonexistent/ja.json")));
        ADD_FAILURE() << "loaded";
    } catch (const StringCatalogueError& error) {
        // The kind tells a file that cannot be read from one whose content is wrong.
        EXPECT_EQ(error.kind(), StringCatalogueError::Kind::unreadable);
    }
}

TEST(StringCatalogue, InstalledCatalogueAnswersIdsAndLeavesUnknownIdsAsTheyStand) {
    EXPECT_EQ(qtTrId("capture.start"), QStringLiteral("capture.start"));
    installStringCatalogue(*QCoreApplication::instance());
    EXPECT_EQ(qtTrId("capture.start"), QStringLiteral("開始"));
    EXPECT_EQ(qtTrId("source.others"), QStringLiteral("相手"));
    EXPECT_EQ(qtTrId("no.such.id"), QStringLiteral("no.such.id"));
    // An id outside ASCII must also come back unchanged, character for character.
    EXPECT_EQ(qtTrId("再試行"), QStringLiteral("再試行"));
    // The format has no entry, so the lookup returns it as it stands and the placeholders are
    // filled afterwards: 42 gives "42%".
    EXPECT_EQ(catalogueFormat("%d%%", {42}), QStringLiteral("42%"));
    // Lookups with a context (Qt's own texts) are not answered by the catalogue.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "capture.start"),
              QStringLiteral("capture.start"));
}

} // namespace
} // namespace sorabeni
