/*
 * Checks how the menu bar icon gets its state, when it is applied again, and what is drawn and
 * spoken for it. A state is worked out from the bundle's service address, the credentials file
 * under a temporary home, the store's projects and worker reachability, and the restart hook.
 * Table tests cover those inputs separately and then through a whole label, and one longer test
 * follows a single label through a series of publishes. The drawing tests render states at device
 * pixel ratios 1 and 2 and read pixels back through the small helpers below.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelDesign/OrvelColors.hpp"
#include "OrvelMenuBar/MenuBarIconLabel/MenuBarIconLabel.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace orvel::orvel_menu_bar::menu_bar_icon_label_tests {
namespace {

namespace sm = sync_model;
using platform::bundle::BundleInfo;
using test_support::StoreFixture;
using Label = MenuBarIconLabel;

// The two texts name the same coordinator and differ only in the token, so a different outcome
// between them is due to the empty token.
constexpr const char* signedIn =
    "ORVEL_COORDINATOR_URL=https://coordinator.example.com\nORVEL_COORDINATOR_TOKEN=tok-123\n";
constexpr const char* signedOut = "ORVEL_COORDINATOR_URL=https://coordinator.example.com\nORVEL_COORDINATOR_TOKEN=\n";

// Without a base the key is left out altogether, not set to an empty string.
BundleInfo bundleWithService(std::optional<std::string> base) {
    platform::json::Json values = platform::json::Json::object();
    if (base) values["ORVEL_API_BASE_URL"] = *base;
    return BundleInfo(std::move(values));
}
const std::optional<std::string> service = "https://drive.example.com";
const std::optional<std::string> noService = std::nullopt;

// What the credentials file is in a case.
enum class Credentials { none, signedIn, signedOut, notUtf8, directory };

// A temporary home holding (or not) the credentials file.
class Home {
public:
    // The path is derived from the same roots the code under test receives, so both look at one
    // place. The parent folders are made first, because opening a file for writing does not create
    // them.
    explicit Home(Credentials credentials) {
        const auto file = sm::DesktopCredentialStatus::defaultEnvFileURL(roots());
        std::filesystem::create_directories(file.parent_path());
        switch (credentials) {
            case Credentials::none: break;
            case Credentials::signedIn: write(file, signedIn); break;
            case Credentials::signedOut: write(file, signedOut); break;
            case Credentials::notUtf8:
                // The bytes ff and fe cannot occur in UTF-8. The token before them is intact, so
                // an expired result means that the file as a whole was not accepted.
                write(file, std::string(signedIn) + "ORVEL_ACCOUNT_ID=\xff\xfe\n");
                break;
            // The path exists but is a folder, which differs from a missing file: a mere check for
            // existence would succeed.
            case Credentials::directory: std::filesystem::create_directories(file); break;
        }
    }
    platform::system::SystemRoots roots() const { return {temp_.path(), "/"}; }
    // Replaces the whole file while a label is already using this home, for the test that signs
    // out midway.
    void write(const std::string& text) const { write(sm::DesktopCredentialStatus::defaultEnvFileURL(roots()), text); }

private:
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the function returns. Binary mode keeps the bytes as given.
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    sm::testing::TempDirectory temp_;
};

// Puts the launch hooks back as a fresh process has them.
struct HooksReset {
    // Done in a destructor so that it also runs when a failed ASSERT leaves the test early; the
    // hooks are static and would reach the next test.
    ~HooksReset() { OrvelMenuBarApp::reset(); }
};

// The id is copied, not moved, because the name and the path are built from it in the same
// expression.
sm::RepoStatus project(std::string id, sm::RepoSyncState state = sm::RepoSyncState::live(),
                       std::optional<sm::SyncActivity> activity = std::nullopt) {
    return sm::RepoStatus{id, "Project " + id, "/home/u/" + id, std::move(state), std::move(activity), false, false};
}

// The fraction the icon shows follows from these two counts: 4 files with 1 done is expected as
// 0.25.
sm::RepoStatus transferring(std::string id, sm::SyncDirection direction, std::int64_t files, std::int64_t done) {
    sm::SyncActivity activity;
    activity.direction = direction;
    activity.files = files;
    activity.filesDone = done;
    return project(std::move(id), sm::RepoSyncState::syncing(), activity);
}

// No fraction stands for a transfer whose extent is unknown, which is a state of its own and not
// the same as 0.
sm::MenuBarIconState transferState(std::optional<double> fraction) {
    return sm::MenuBarIconState::transfer(sm::SyncDirection::down,
                                          fraction ? sm::MenuBarTransferProgress::determinate(*fraction)
                                                   : sm::MenuBarTransferProgress::indeterminate());
}

const sm::MenuBarIconState signInExpired = sm::MenuBarIconState::attention("sign-in expired");
const sm::MenuBarIconState notRunning = sm::MenuBarIconState::attention("sync is not running");
const sm::MenuBarIconState restartPending =
    sm::MenuBarIconState::attention(std::string(sm::MenuBarIconReducer::restartToFinishUpdateReason));

// The pixel rows the progress bar covers, at a device pixel ratio.
int barMiddleRow(int ratio) { return (Label::barTop + 1) * ratio - 1; }

// Limits instead of an exact colour: more than half of full blue and less than a quarter of full
// red. The test so does not depend on the precise shade or on slight blending.
bool isFillPixel(QRgb premultiplied) { return qBlue(premultiplied) > 127 && qRed(premultiplied) < 64; }

// Pixels of the row that are mostly fill colour.
int fillPixels(const QImage& image, int row) {
    int count = 0;
    for (int x = 0; x < image.width(); ++x) count += isFillPixel(image.pixel(x, row)) ? 1 : 0;
    return count;
}

// The columns of the row with anything drawn, as [first, last]; {-1, -1} for none.
std::pair<int, int> paintedSpan(const QImage& image, int row) {
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
        if (qAlpha(image.pixel(x, row)) == 0) continue;
        if (first < 0) first = x;
        last = x;
    }
    return {first, last};
}

// Nearly transparent pixels are skipped, and each channel may differ by up to 23, so a slightly
// blended shade of the colour is still found.
bool anyPixelNear(const QImage& image, const QColor& color) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = QColor::fromRgba(image.pixel(x, y));
            if (pixel.alpha() > 200 && std::abs(pixel.red() - color.red()) < 24 &&
                std::abs(pixel.green() - color.green()) < 24 && std::abs(pixel.blue() - color.blue()) < 24) {
                return true;
            }
        }
    }
    return false;
}

// The colours of the fully opaque pixels above the bar: the symbol's.
std::set<QRgb> symbolColours(const QImage& image, int ratio) {
    std::set<QRgb> colours;
    for (int y = 0; y < Label::barTop * ratio; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 255) colours.insert(pixel);
        }
    }
    return colours;
}

TEST(MenuBarAuthExpired, ServiceAndCredentialsTable) {
    struct Case {
        std::string name;
        std::optional<std::string> base;
        Credentials credentials;
        bool expired;
    };
    // A sign-in counts as expired only with a usable service and no readable token. The
    // placeholder address and plain http to a public host do not count as a service, so even a
    // missing file is no problem there.
    const std::vector<Case> cases = {
        {"no service, no file", noService, Credentials::none, false},
        {"no service, signed out", noService, Credentials::signedOut, false},
        {"unconfigured placeholder service, no file", "https://quillbank-drive.local", Credentials::none, false},
        {"plain http to a public host is no service", "http://drive.example.com", Credentials::none, false},
        {"service, no file", service, Credentials::none, true},
        {"service, signed in", service, Credentials::signedIn, false},
        {"service, empty token", service, Credentials::signedOut, true},
        {"service, file not UTF-8", service, Credentials::notUtf8, true},
        {"service, a folder where the file belongs", service, Credentials::directory, true},
    };
    for (const auto& c : cases) {
        // A fresh home for each row, so no row sees the credentials file of the one before.
        const Home home(c.credentials);
        EXPECT_EQ(menuBarAuthExpired(bundleWithService(c.base), home.roots()), c.expired) << c.name;
    }
}

TEST(SyncStoreMenuBarIcon, AsksTheRestartHookOnlyWhileTheWorkerIsUnreachable) {
    enum class Hook { unset, yes, no };
    struct Case {
        std::string name;
        bool unreachable;
        Hook hook;
        bool authExpired;
        std::vector<sm::RepoStatus> repos;
        sm::MenuBarIconState expected;
        int hookCalls;
    };
    // Rows with an expired sign-in and an unreachable worker expect the worker's reason, so
    // reachability ranks first. The last column is the exact number of questions to the hook: one
    // for a computation while the worker is down, none while it is reachable.
    const std::vector<Case> cases = {
        {"reachable: hook never asked", false, Hook::yes, false, {project("a")}, sm::MenuBarIconState::idle(), 0},
        {"reachable and expired: hook never asked", false, Hook::yes, true, {project("a")}, signInExpired, 0},
        {"reachable transfer", false, Hook::yes, false, {transferring("a", sm::SyncDirection::up, 4, 1)},
         sm::MenuBarIconState::transfer(sm::SyncDirection::up, sm::MenuBarTransferProgress::determinate(0.25)), 0},
        {"unreachable, restart pending", true, Hook::yes, true, {project("a")}, restartPending, 1},
        {"unreachable, no restart pending", true, Hook::no, true, {project("a")}, notRunning, 1},
        {"unreachable, no hook installed", true, Hook::unset, false, {}, notRunning, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HooksReset reset;
        int calls = 0;
        if (c.hook != Hook::unset) {
            // The counter is captured by reference so the test sees the calls; the answer is fixed
            // when the hook is installed.
            OrvelMenuBarApp::upgradeRestartPending = [&calls, yes = c.hook == Hook::yes] {
                ++calls;
                return yes;
            };
        }
        StoreFixture f;
        // Plain writes with no settling: menuBarIconState computes from the stored values when
        // called and does not wait for a posted update.
        f.store->repos.set(c.repos);
        f.store->daemonUnreachable.set(c.unreachable);
        EXPECT_EQ(f.store->menuBarIconState(c.authExpired), c.expected);
        EXPECT_EQ(calls, c.hookCalls);
    }
}

TEST(MenuBarIconLabel, StateFromBundleCredentialsAndWorker) {
    test_support::offscreenApplication();
    struct Case {
        std::string name;
        std::optional<std::string> base;
        Credentials credentials;
        bool unreachable;
        std::optional<bool> restartHook;
        sm::MenuBarIconState expected;
    };
    // The same ranking as above, but with the expiry worked out by the label itself from the
    // bundle and the file, not passed in.
    const std::vector<Case> cases = {
        {"no service never expires, even without a file", noService, Credentials::none, false, std::nullopt,
         sm::MenuBarIconState::idle()},
        {"service without a file: expired sign-in", service, Credentials::none, false, std::nullopt, signInExpired},
        {"service, signed in", service, Credentials::signedIn, false, std::nullopt, sm::MenuBarIconState::idle()},
        {"unreachable worker ranks before the expired sign-in", service, Credentials::none, true, std::nullopt,
         notRunning},
        {"unreachable with an upgrade restart pending", service, Credentials::none, true, true, restartPending},
        {"unreachable, hook says no restart", noService, Credentials::none, true, false, notRunning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HooksReset reset;
        if (c.restartHook) OrvelMenuBarApp::upgradeRestartPending = [answer = *c.restartHook] { return answer; };
        const Home home(c.credentials);
        StoreFixture f;
        f.store->repos.set({project("a")});
        // Set before the label is built, since the label computes and applies its first state in
        // its constructor; nothing is settled here.
        f.store->daemonUnreachable.set(c.unreachable);
        std::vector<std::string> applied;
        const Label label(f.store, {bundleWithService(c.base), home.roots()},
                          [&](const QIcon&, const std::string& text) { applied.push_back(text); });
        EXPECT_EQ(label.state(), c.expected);
        // An assertion that stops the test, because front() on an empty vector is undefined.
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied.front(), Label::accessibilityLabel(c.expected));
    }
}

TEST(MenuBarIconLabel, AppliesAtStartAndThenOnlyWhenTheStateChanges) {
    test_support::offscreenApplication();
    const Home home(Credentials::signedIn);
    StoreFixture f;
    struct Applied {
        QIcon icon;
        std::string text;
    };
    // Declared before the label, whose callback writes to it, so the list outlives the label.
    std::vector<Applied> applied;
    // Held by pointer so that it can be destroyed in the middle of the test, with a recomputation
    // still waiting.
    auto label = std::make_unique<Label>(f.store, Label::Environment{bundleWithService(service), home.roots()},
                                         [&](const QIcon& icon, const std::string& text) {
                                             applied.push_back({icon, text});
                                         });
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_FALSE(applied.back().icon.isNull());
    EXPECT_EQ(label->state(), sm::MenuBarIconState::idle());

    // Publishes that leave the state as it is: other fields, equal values.
    f.store->lastError.set("Couldn\u2019t add project: boom");
    // The list goes from empty to one live project, a real change of value, yet both give the idle
    // state.
    f.store->repos.set({project("a")});
    f.store->daemonUnreachable.set(false);
    // Three writes and a single waiting task: the label notes that a recomputation is due and does
    // not post another until it has run.
    EXPECT_EQ(f.main->pendingCount(), 1u) << "a burst of writes posts one recomputation";
    f.settle();
    EXPECT_EQ(applied.size(), 1u);

    // A transfer starts: the new value is read after it was stored.
    f.store->repos.set({transferring("a", sm::SyncDirection::down, 4, 2)});
    f.settle();
    ASSERT_EQ(applied.size(), 2u);
    // 2 of 4 files done is 0.5. Had the label computed during the write and not afterwards, it
    // could still have seen the old list.
    EXPECT_EQ(label->state(), transferState(0.5));
    EXPECT_EQ(applied.back().text, Label::accessibilityLabel(transferState(0.5)));

    // The same transfer published again, then progress.
    f.store->repos.set({transferring("a", sm::SyncDirection::down, 4, 2)});
    f.settle();
    // The comparison is made on the resulting state, so an equal transfer does not redraw the
    // icon.
    EXPECT_EQ(applied.size(), 2u);
    f.store->repos.set({transferring("a", sm::SyncDirection::down, 4, 3)});
    f.settle();
    // 3 of 4 files moves the fraction to 0.75, and progress alone is enough to count as a new
    // state.
    EXPECT_EQ(applied.size(), 3u);
    EXPECT_EQ(label->state(), transferState(0.75));

    // The credentials file is read again at the next publish.
    home.write(signedOut);
    // Changing the file does not notify the label by itself; it takes this publish to make it
    // look. The transfer ends in the same step, and the empty token now shows as an expired
    // sign-in.
    f.store->repos.set({project("a")});
    f.settle();
    ASSERT_EQ(applied.size(), 4u);
    EXPECT_EQ(label->state(), signInExpired);

    // A recomputation still pending when the label goes does nothing.
    f.store->daemonUnreachable.set(true);
    // The write before this has already posted its task. Settling runs that task with the label
    // gone, so it must not touch the label or the callback; acting on it would add a fifth entry.
    label.reset();
    f.settle();
    EXPECT_EQ(applied.size(), 4u);
    f.store->daemonUnreachable.set(false);
    EXPECT_EQ(f.main->pendingCount(), 0u) << "a label that is gone no longer listens";
}

TEST(MenuBarIconLabel, ProgressFillWidth) {
    struct Case {
        std::string name;
        sm::MenuBarTransferProgress progress;
        double width;
    };
    // The bar is 16 points wide, so 0.5 gives 8 and 0.75 gives 12. 0.05 gives 0.8, which is raised
    // to the smallest width of 2, and 1.7 is cut to 16. Not a number needs its own row, because it
    // compares false with everything and would slip through an ordinary clamp.
    const std::vector<Case> cases = {
        {"indeterminate", sm::MenuBarTransferProgress::indeterminate(), 5},
        {"zero is a dot", sm::MenuBarTransferProgress::determinate(0), 2},
        {"below zero is a dot", sm::MenuBarTransferProgress::determinate(-0.4), 2},
        {"a sliver is still a dot", sm::MenuBarTransferProgress::determinate(0.05), 2},
        {"half", sm::MenuBarTransferProgress::determinate(0.5), 8},
        {"three quarters", sm::MenuBarTransferProgress::determinate(0.75), 12},
        {"whole", sm::MenuBarTransferProgress::determinate(1), 16},
        {"above one is full", sm::MenuBarTransferProgress::determinate(1.7), 16},
        {"infinity is full", sm::MenuBarTransferProgress::determinate(std::numeric_limits<double>::infinity()), 16},
        {"not a number is a dot",
         sm::MenuBarTransferProgress::determinate(std::numeric_limits<double>::quiet_NaN()), 2},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(progressFillWidth(c.progress), c.width) << c.name;
}

TEST(MenuBarIconLabel, RenderedBarShowsTheFillWidth) {
    test_support::offscreenApplication();
    struct Case {
        std::string name;
        std::optional<double> fraction;
        int fillPoints;
    };
    const std::vector<Case> cases = {
        {"determinate 0", 0.0, 2},
        {"determinate 0.5", 0.5, 8},
        {"determinate 1.7", 1.7, 16},
        {"indeterminate", std::nullopt, 5},
    };
    // Ratio 2 shows that widths are scaled from points to pixels: a fraction of 0.5 fills 8 pixels
    // at ratio 1 and 16 at ratio 2.
    for (const int ratio : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " at ratio " + std::to_string(ratio));
            const QImage image = Label::render(transferState(c.fraction), ratio);
            // Sizes are asserted first, because the pixel reads below are valid only inside the
            // image.
            ASSERT_EQ(image.width(), Label::canvasPoints * ratio);
            ASSERT_EQ(image.height(), Label::canvasPoints * ratio);
            const int row = barMiddleRow(ratio);
            EXPECT_EQ(fillPixels(image, row), c.fillPoints * ratio);
            // The fill starts at the bar's leading edge; the track spans the bar.
            EXPECT_TRUE(isFillPixel(image.pixel(Label::barLeft * ratio, row)));
            // The painted span must be the full bar whatever the fraction, so a fill of 2 points
            // still sits on a complete track.
            EXPECT_EQ(paintedSpan(image, row),
                      std::make_pair(Label::barLeft * ratio, (Label::barLeft + Label::barWidth) * ratio - 1));
        }
    }
}

TEST(MenuBarIconLabel, OnlyATransferDrawsTheBar) {
    test_support::offscreenApplication();
    struct Case {
        std::string name;
        sm::MenuBarIconState state;
        bool bar;
    };
    const std::vector<Case> cases = {
        {"idle", sm::MenuBarIconState::idle(), false},
        {"attention", signInExpired, false},
        {"transfer", transferState(0.5), true},
    };
    // The label has one foreground colour: every state's symbol is drawn in
    // the palette's text colour, never in a colour of its own.
    const std::set<QRgb> textColour{QApplication::palette().color(QPalette::WindowText).rgba()};
    for (const int ratio : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " at ratio " + std::to_string(ratio));
            const QImage image = Label::render(c.state, ratio);
            bool barRowsPainted = false;
            // All rows of the bar are looked at, since a state without a transfer must leave each
            // of them empty, not just the one the fill is measured on.
            for (int y = Label::barTop * ratio; y < (Label::barTop + Label::barHeight) * ratio; ++y) {
                barRowsPainted = barRowsPainted || paintedSpan(image, y).first >= 0;
            }
            EXPECT_EQ(barRowsPainted, c.bar);
            // Comparing whole sets asks for two things at once: at least one solid symbol pixel
            // was drawn, and no solid pixel has another colour.
            EXPECT_EQ(symbolColours(image, ratio), textColour);
            // Searches the whole image, the bar included, and also catches pixels that are not
            // quite opaque, which the set above leaves out.
            EXPECT_FALSE(anyPixelNear(image, orvel_design::OrvelColors::systemOrange()));
        }
    }
}

TEST(MenuBarIconLabel, AccessibilityLabelIsProductNameAndState) {
    // The spoken label begins with the bundle's display name, so the test puts its own bundle in
    // place for as long as this object lives.
    platform::bundle::ScopedMainBundle product(
        BundleInfo(platform::json::Json{{"CFBundleDisplayName", "Quillbank"}}));
    struct Case {
        sm::MenuBarIconState state;
        std::string label;
    };
    // With a known fraction the label gives a percentage, 0.5 becoming "50 percent"; without one
    // it says only that changes are being received now.
    const std::vector<Case> cases = {
        {sm::MenuBarIconState::idle(), "Quillbank: Synced. Nothing is transferring."},
        {signInExpired, "Quillbank: Needs attention: sign-in expired."},
        {transferState(0.5), "Quillbank: Receiving changes, 50 percent of files done."},
        {transferState(std::nullopt), "Quillbank: Receiving changes now."},
    };
    for (const auto& c : cases) EXPECT_EQ(Label::accessibilityLabel(c.state), c.label);
}

TEST(MenuBarIconLabel, Screenshots) {
    test_support::offscreenApplication();
    struct Case {
        std::string name;
        sm::MenuBarIconState state;
    };
    const std::vector<Case> cases = {
        {"menubar-icon-idle", sm::MenuBarIconState::idle()},
        {"menubar-icon-attention", signInExpired},
        {"menubar-icon-determinate", transferState(0.5)},
        {"menubar-icon-indeterminate", transferState(std::nullopt)},
    };
    for (const auto& c : cases) {
        const QImage image = Label::render(c.state, 1.0);
        // Enlarged without smoothing, so one pixel becomes a sharp block of 4 by 4 and the drawing
        // can be judged by eye.
        const QImage large = image.scaled(image.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        const auto path = test_support::saveTestArtifact(large, c.name);
        // Only the saving and the size are checked here; the look of the icon is left to whoever
        // opens the pictures.
        EXPECT_GT(std::filesystem::file_size(path), 0u) << c.name;
        EXPECT_EQ(large.width(), Label::canvasPoints * 4) << c.name;
    }
}

}  // namespace
}  // namespace orvel::orvel_menu_bar::menu_bar_icon_label_tests
