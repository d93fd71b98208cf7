#include <gtest/gtest.h>

#include <QLabel>
#include <QTextLayout>

#include <algorithm>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelType.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptionDriveRow.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OutsideText.hpp"
#include "OrvelMenuBar/RepoListView/ElidedLabel.hpp"
#include "OrvelMenuBar/RepoListView/RepoRow.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/DirectionalIsolation.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace orvel::orvel_menu_bar::directional_isolation_tests {
namespace {

using sync_model::DirectionalIsolation;

const std::string fsi = "\u2068";
const std::string pdi = "\u2069";

// Names that would reorder what is drawn around them: a right-to-left
// override, a right-to-left embedding, a left-to-right isolate left open.
struct Hostile {
    const char* what;
    std::string name;
    std::string isolated;  // what is drawn of it
};
const std::vector<Hostile> hostileNames = {
    {"right-to-left override", "abc\u202E" "fdp.exe", fsi + "abc\u202E" "fdp.exe" + pdi},
    {"right-to-left embedding", "notes\u202B.txt", fsi + "notes\u202B.txt" + pdi},
    {"isolate left open", "a\u2066b", fsi + "a\u2066b" + pdi + pdi},
    {"a pop that would close the isolate", "x\u2069\u202Eyz", fsi + "x\u202Eyz" + pdi},
};

QString q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The conversion every label, button and painted text of outside text goes
// through sets such a name apart; the program's own texts and plain names
// stay as they are.
TEST(DirectionalIsolation, TheOneConversionSetsApartWhatCouldReorderItsSurroundings) {
    for (const auto& hostile : hostileNames) {
        SCOPED_TRACE(hostile.what);
        EXPECT_EQ(DirectionalIsolation::isolated(hostile.name), hostile.isolated);
        EXPECT_EQ(utf8(hostile.name), q(hostile.isolated));
        EXPECT_EQ(utf8ForEditing(hostile.name), q(hostile.name));  // a field reads back its own text
    }
    for (const std::string plain : {"quillbank-web", "Restore files to 10:42?", "", "caf\xC3\xA9 \xF0\x9F\x98\x80"}) {
        EXPECT_EQ(DirectionalIsolation::isolated(plain), plain);
        EXPECT_EQ(utf8(plain), q(plain));
    }
    const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
    EXPECT_EQ(utf8(hebrew), q(fsi + hebrew + pdi));
    EXPECT_EQ(DirectionalIsolation::isolated("a\xFF\u202E"), fsi + "a\xFF\u202E" + pdi);  // ill-formed bytes kept
}

// Where each character of `text` is drawn, laid out as a label lays it out.
std::vector<qreal> drawnPositions(const QString& text) {
    QTextLayout layout(text, orvel_design::OrvelType::body());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    std::vector<qreal> positions;
    for (int i = 0; i < text.size(); ++i) positions.push_back(line.cursorToX(i));
    return positions;
}

// The restore confirmation's title keeps its own words in their order
// around the name, whatever the name holds: " to how it was at 10:42?" is
// drawn left to right after the name, not reversed into it.
TEST(DirectionalIsolation, TheRestoreConfirmationKeepsItsWordsInOrderAroundTheName) {
    test_support::offscreenApplication();
    const std::string tail = " to how it was at 10:42?";
    for (const auto& hostile : hostileNames) {
        SCOPED_TRACE(hostile.what);
        sync_model::RestoreIntent intent;
        intent.selection = sync_model::RestoreSelection::file("docs/" + hostile.name);
        intent.confirmationName = hostile.name;
        const std::string title = sync_model::RestoreCopy::confirmationTitle(intent, "10:42");
        EXPECT_EQ(title, "Restore " + hostile.isolated + tail);

        const QString drawn = utf8(title);
        const std::vector<qreal> x = drawnPositions(drawn);
        const int tailStart = static_cast<int>(drawn.size() - q(tail).size());
        for (int i = tailStart + 1; i < drawn.size(); ++i) EXPECT_GT(x[i], x[i - 1]) << "character " << i;
        for (int i = 0; i < static_cast<int>(q("Restore ").size()); ++i) EXPECT_LT(x[i], x[tailStart]);
    }
}

// A live project of that name.
sync_model::RepoStatus projectNamed(const std::string& name) {
    sync_model::RepoStatus repo;
    repo.repoID = "repo-1";
    repo.name = name;
    repo.localPath = "/home/ada/project";
    repo.state = sync_model::RepoSyncState::live();
    return repo;
}

// The dropdown's project row draws the name set apart.
TEST(DirectionalIsolation, TheDropdownRowDrawsTheNameSetApart) {
    test_support::offscreenApplication();
    for (const auto& hostile : hostileNames) {
        SCOPED_TRACE(hostile.what);
        RepoRow row(projectNamed(hostile.name), {}, {}, {}, {}, sync_model::UnixTime{1'000'000.0}, nullptr);
        bool found = false;
        for (const QLabel* label : row.findChildren<QLabel*>()) found = found || label->text() == q(hostile.isolated);
        EXPECT_TRUE(found);
        for (const QLabel* label : row.findChildren<QLabel*>()) {
            EXPECT_FALSE(label->text().contains(q(hostile.name)) && !label->text().contains(QChar(0x2068)))
                << label->text().toStdString();
        }
    }
}

// What a label draws: an eliding label's whole text, else its text.
QString drawnText(const QLabel& label) {
    if (const auto* elided = dynamic_cast<const ElidedLabel*>(&label)) return elided->fullText();
    return label.text();
}

// Whether `drawn` keeps the words `after` in their order after the rest.
void expectDrawnInOrderAtTheEnd(const QString& drawn, const std::string& after) {
    const std::vector<qreal> x = drawnPositions(drawn);
    const int start = static_cast<int>(drawn.size() - q(after).size());
    ASSERT_GE(start, 1);
    for (int i = start + 1; i < drawn.size(); ++i) EXPECT_GT(x[i], x[i - 1]) << "character " << i;
    EXPECT_LT(x[0], x[start]);
}

// The drive rows draw the project's name set apart, and an encrypted drive's
// " unlocks automatically on this Mac" keeps its order after it.
TEST(DirectionalIsolation, TheDriveRowDrawsTheNameSetApart) {
    test_support::offscreenApplication();
    using Tier = EncryptionDriveRow::Tier;
    for (const auto& hostile : hostileNames) {
        SCOPED_TRACE(hostile.what);
        const sync_model::RepoStatus repo = projectNamed(hostile.name);
        const EncryptionDriveRow plain(repo, Tier::plaintext, {}, {}, {});
        EXPECT_TRUE(plain.subtitleLabel()->text().contains(q(hostile.isolated)))
            << plain.subtitleLabel()->text().toStdString();
        const EncryptionDriveRow encrypted(repo, Tier::ciphertext, {}, {}, {});
        const QString drawn = encrypted.subtitleLabel()->text();
        EXPECT_TRUE(drawn.contains(q(hostile.isolated + std::string(EncryptionDriveRow::encryptedSuffix))))
            << drawn.toStdString();
        expectDrawnInOrderAtTheEnd(drawn, std::string(EncryptionDriveRow::encryptedSuffix));
    }
}

// The timeline draws the project's name in its title and a changed file's
// path on its card set apart.
TEST(DirectionalIsolation, TheTimelineDrawsNamesAndPathsSetApart) {
    test_support::offscreenApplication();
    for (const auto& hostile : hostileNames) {
        SCOPED_TRACE(hostile.what);
        test_support::TimelineScrubberFixture t;
        t.f.store->repos.set({test_support::scrubberProject("atlas", hostile.name)});
        const std::string path = "docs/" + hostile.name;
        t.showWindow("atlas",
                     {test_support::scrubberMilestone("m0", 120, std::vector<std::string>{path},
                                                      std::vector<sync_model::MilestonePathChange>{
                                                          {path, sync_model::MilestoneChangeStatus::modified}}),
                      test_support::scrubberMilestone("m1", 5)},
                     2, std::nullopt, 0);
        t.open("atlas");
        std::vector<QString> drawn;
        for (const QLabel* label : t.host->widget.findChildren<QLabel*>()) drawn.push_back(drawnText(*label));
        const auto shows = [&](const QString& text) { return std::find(drawn.begin(), drawn.end(), text) != drawn.end(); };
        EXPECT_TRUE(shows(utf8("Timeline \u2014 " + hostile.isolated)));
        EXPECT_TRUE(shows(q(DirectionalIsolation::isolated(path))));
        for (const QString& text : drawn) {
            EXPECT_FALSE(text.contains(q(hostile.name)) && !text.contains(QChar(0x2068))) << text.toStdString();
        }
    }
}

}  // namespace
}  // namespace orvel::orvel_menu_bar::directional_isolation_tests
