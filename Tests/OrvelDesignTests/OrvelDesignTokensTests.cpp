#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>

#include <string>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelDesign/OrvelSymbols.hpp"
#include "OrvelDesign/OrvelType.hpp"
#include "OrvelSyncModel/MenuBarReducer.hpp"
#include "TestSupport/QtTestApplication.hpp"

namespace orvel::orvel_design {
namespace orvel_design_tokens_tests {

using sync_model::MenuBarIconState;
using sync_model::MenuBarTransferProgress;
using sync_model::StatusColorHint;
using sync_model::SyncDirection;

TEST(OrvelSymbols, MenuBarIconFollowsTheState) {
    const struct {
        MenuBarIconState state;
        std::string_view symbol;
    } cases[] = {
        {MenuBarIconState::transfer(SyncDirection::down, MenuBarTransferProgress::determinate(0.5)),
         "arrow.down.circle"},
        {MenuBarIconState::transfer(SyncDirection::up, MenuBarTransferProgress::indeterminate()), "arrow.up.circle"},
        {MenuBarIconState::attention("Sign-in expired"), "exclamationmark.triangle.fill"},
        {MenuBarIconState::idle(), "checkmark.circle"},
    };
    for (const auto& c : cases) EXPECT_EQ(OrvelSymbols::menuBarIcon(c.state), c.symbol) << c.symbol;
}

TEST(OrvelSymbols, TokensNameTheirSymbols) {
    const struct {
        std::string_view token;
        std::string_view name;
    } cases[] = {
        {OrvelSymbols::search, "magnifyingglass"},
        {OrvelSymbols::folder, "folder"},
        {OrvelSymbols::restore, "arrow.uturn.backward.circle"},
        {OrvelSymbols::history, "clock.arrow.circlepath"},
        {OrvelSymbols::upload, "arrow.up.circle"},
        {OrvelSymbols::download, "arrow.down.circle"},
        {OrvelSymbols::warning, "exclamationmark.triangle.fill"},
        {OrvelSymbols::restored, "clock.badge.checkmark"},
        {OrvelSymbols::settings, "slider.horizontal.3"},
        {OrvelSymbols::info, "info.circle"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.token, c.name);
}

class OrvelColorsTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::offscreenApplication(); }
};

// The hue family of a system colour, so a swapped or mistyped colour shows.
int hueOf(const QColor& colour) { return colour.toHsv().hue(); }

TEST_F(OrvelColorsTest, SystemColoursHaveTheirHues) {
    const struct {
        QColor colour;
        int hueFrom;
        int hueTo;
        const char* name;
    } cases[] = {
        {OrvelColors::systemGreen(), 100, 150, "green"}, {OrvelColors::systemBlue(), 200, 225, "blue"},
        {OrvelColors::systemTeal(), 180, 199, "teal"},   {OrvelColors::systemOrange(), 25, 45, "orange"},
        {OrvelColors::systemRed(), 0, 10, "red"},
    };
    for (const auto& c : cases) {
        EXPECT_GE(hueOf(c.colour), c.hueFrom) << c.name;
        EXPECT_LE(hueOf(c.colour), c.hueTo) << c.name;
        EXPECT_EQ(c.colour.alpha(), 255) << c.name;
    }
}

TEST_F(OrvelColorsTest, StatusAndDirectionColours) {
    const struct {
        StatusColorHint hint;
        QColor colour;
    } statuses[] = {
        {StatusColorHint::neutral, OrvelColors::systemGreen()},   {StatusColorHint::info, OrvelColors::systemBlue()},
        {StatusColorHint::warning, OrvelColors::systemOrange()},  {StatusColorHint::critical, OrvelColors::systemRed()},
        {StatusColorHint::muted, OrvelColors::secondaryLabel()},
    };
    for (const auto& c : statuses) {
        EXPECT_EQ(OrvelColors::status(c.hint), c.colour) << sync_model::rawValue(c.hint);
    }
    EXPECT_EQ(OrvelColors::direction(SyncDirection::up), OrvelColors::systemTeal());
    EXPECT_EQ(OrvelColors::direction(SyncDirection::down), OrvelColors::systemBlue());
    EXPECT_EQ(OrvelColors::conflict(), OrvelColors::systemRed());
    EXPECT_EQ(OrvelColors::onboardingDone(), OrvelColors::systemGreen());
    EXPECT_EQ(OrvelColors::menuBarFill(), OrvelColors::systemBlue());
}

TEST_F(OrvelColorsTest, SecondaryLabelIsTheTextColourSoftenedAndTheTrackFainterStill) {
    const QColor text = QApplication::palette().color(QPalette::WindowText);
    const QColor secondary = OrvelColors::secondaryLabel();
    EXPECT_EQ(secondary.rgb(), text.rgb());
    EXPECT_GT(secondary.alphaF(), 0.3);
    EXPECT_LT(secondary.alphaF(), 0.8);

    const QColor track = OrvelColors::menuBarTrack();
    EXPECT_EQ(track.rgb(), secondary.rgb());
    EXPECT_NEAR(track.alphaF(), secondary.alphaF() * 0.35, 1.0 / 255);
}

class OrvelTypeTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::offscreenApplication(); }
};

TEST_F(OrvelTypeTest, EachStyleIsMadeOnceAndKept) {
    EXPECT_EQ(&OrvelType::headline(), &OrvelType::headline());
    EXPECT_EQ(&OrvelType::body(), &OrvelType::body());
    EXPECT_EQ(&OrvelType::caption(), &OrvelType::caption());
    EXPECT_EQ(&OrvelType::caption2(), &OrvelType::caption2());
    EXPECT_EQ(&OrvelType::monospacedCaption(), &OrvelType::monospacedCaption());
}

TEST_F(OrvelTypeTest, StylesRankBySizeAndWeight) {
    const QFont& body = OrvelType::body();
    EXPECT_EQ(body.family(), QApplication::font().family());
    EXPECT_EQ(OrvelType::headline().pointSizeF(), body.pointSizeF());
    EXPECT_GT(OrvelType::headline().weight(), body.weight());
    EXPECT_LT(OrvelType::caption().pointSizeF(), body.pointSizeF());
    EXPECT_LT(OrvelType::caption2().pointSizeF(), OrvelType::caption().pointSizeF());
    EXPECT_EQ(OrvelType::monospacedCaption().pointSizeF(), OrvelType::caption().pointSizeF());
    EXPECT_TRUE(OrvelType::monospacedCaption().fixedPitch() ||
                OrvelType::monospacedCaption().styleHint() == QFont::Monospace ||
                OrvelType::monospacedCaption().styleHint() == QFont::TypeWriter);
}

}  // namespace orvel_design_tokens_tests
}  // namespace orvel::orvel_design
