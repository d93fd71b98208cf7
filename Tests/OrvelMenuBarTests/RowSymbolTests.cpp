// The symbol at the start of a dropdown row: the label in the rows' icon
// column, hidden from accessibility, drawn again only when what it shows
// changes.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelMetrics.hpp"
#include "OrvelDesign/SymbolImages.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/HiddenFromAccessibility.hpp"
#include "OrvelMenuBar/RepoListView/RowSymbol.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace row_symbol_tests {

using orvel::orvel_menu_bar::makeRowSymbol;
using orvel::orvel_menu_bar::showRowSymbol;

class RowSymbolTest : public ::testing::Test {
protected:
    void SetUp() override { orvel::test_support::offscreenApplication(); }
};

TEST_F(RowSymbolTest, StandsInTheIconColumnHiddenFromAccessibility) {
    QWidget row;
    QLabel* symbol = makeRowSymbol(&row, "symbol", Qt::AlignHCenter | Qt::AlignTop);
    EXPECT_EQ(symbol->parentWidget(), &row);
    EXPECT_EQ(symbol->objectName().toStdString(), "symbol");
    EXPECT_EQ(symbol->minimumWidth(), orvel::orvel_design::OrvelMetrics::rowIconWidth);
    EXPECT_EQ(symbol->maximumWidth(), orvel::orvel_design::OrvelMetrics::rowIconWidth);
    EXPECT_EQ(symbol->alignment(), Qt::AlignHCenter | Qt::AlignTop);
    EXPECT_TRUE(orvel::orvel_menu_bar::isHiddenFromAccessibility(*symbol));
}

// From a label showing "folder" in red at 14 points: what each next call
// shows, and whether it drew a new image.
TEST_F(RowSymbolTest, DrawsAgainOnlyWhenSymbolColourOrSizeChanges) {
    struct Case {
        const char* name;
        std::string symbol;
        QColor color;
        int points;
        bool drawnAgain;
    };
    const QColor red(Qt::red);
    const std::vector<Case> cases{
        {"the same again", "folder", red, 14, false},
        {"another symbol", "clock", red, 14, true},
        {"another colour", "folder", QColor(Qt::blue), 14, true},
        {"another size", "folder", red, 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget row;
        QLabel* symbol = makeRowSymbol(&row);
        showRowSymbol(*symbol, "folder", red);
        const qint64 first = symbol->pixmap().cacheKey();
        showRowSymbol(*symbol, c.symbol, c.color, c.points);
        EXPECT_EQ(symbol->pixmap().cacheKey() != first, c.drawnAgain);
        EXPECT_EQ(symbol->property("symbolName").toString().toStdString(), c.symbol);
        const QImage expected = orvel::orvel_design::SymbolImages::image(c.symbol, c.points, c.color,
                                                                          symbol->devicePixelRatioF());
        EXPECT_EQ(symbol->pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  expected.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
}

}  // namespace row_symbol_tests
