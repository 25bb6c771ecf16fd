/*
 * Builds two lists side by side to check that every row is filled in and that no id occurs twice,
 * within a list or across both.
 */
#include "app/core/Acknowledgements.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sorabeni {
namespace {

TEST(Acknowledgements, EveryRowIsCompleteAndEachListHasItsOwnIds) {
    const Acknowledgements first;
    const Acknowledgements second;
    // Fatal checks, because an empty list would let the loop pass without testing a row, and the
    // loop indexes the second list by the size of the first.
    ASSERT_FALSE(first.licenses().empty());
    ASSERT_EQ(first.licenses().size(), second.licenses().size());
    std::set<QString> ids;
    for (std::size_t i = 0; i < first.licenses().size(); ++i) {
        const auto& row = first.licenses()[i];
        SCOPED_TRACE(row.name.toStdString());
        EXPECT_FALSE(row.name.isEmpty());
        EXPECT_FALSE(row.copyright.isEmpty());
        EXPECT_FALSE(row.licenseName.isEmpty());
        EXPECT_TRUE(row.url.isValid());
        EXPECT_EQ(row.url.scheme(), QStringLiteral("https"));
        EXPECT_FALSE(row.url.host().isEmpty());
        ids.insert(row.id);
        ids.insert(second.licenses()[i].id);
        // The rows QML reads carry the same texts.
        const auto shown = first.licenseRows()[static_cast<qsizetype>(i)].toMap();
        EXPECT_EQ(shown.value(QStringLiteral("name")).toString(), row.name);
        EXPECT_EQ(shown.value(QStringLiteral("url")).toUrl(), row.url);
    }
    // The set drops duplicates: with 3 rows per list, one repeated id would leave 5 entries, not
    // 6.
    EXPECT_EQ(ids.size(), 2 * first.licenses().size());
}

} // namespace
} // namespace sorabeni
