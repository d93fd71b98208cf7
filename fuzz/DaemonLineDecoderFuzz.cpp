// Feeds arbitrary lines to every worker reply decoder and to the request
// line reader. Every failure must be a typed DaemonProtocolError; anything
// else escaping (or any sanitizer report) is a finding. Whatever a status
// list, milestone page or line diff decodes to is then presented the way the
// app presents it: the menu-bar aggregate and icon, the head-change anchor,
// the milestone window with its scrubber motion, and the diff pane's rows.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/Presentation/LineDiffRenderer.hpp"
#include "OrvelSyncModel/Presentation/MenuBarReducer.hpp"
#include "OrvelSyncModel/Presentation/MilestoneWindow.hpp"
#include "OrvelSyncModel/SignalOnHeadChange.hpp"
#include "OrvelSyncModel/Presentation/TimelineScrubberViewModel.hpp"

namespace {

using orvel::sync_model::DaemonLineDecoder;
using orvel::sync_model::DaemonProtocolError;
using orvel::sync_model::DaemonRequest;

// Runs one decode and accepts only a normal return or a DaemonProtocolError. Any other exception
// leaves the fuzz entry point and ends the run as a crash.
template <class Decode>
void expectTyped(Decode decode) {
    try {
        decode();
    } catch (const DaemonProtocolError& e) {
        // Every error has a user text.
        (void)orvel::sync_model::DaemonErrorMessage::describe(e);
    }
}

// Aborts instead of throwing, so a failed check inside expectTyped cannot be mistaken for a typed
// refusal.
void check(bool holds) {
    if (!holds) std::abort();
}

// Bar positions, steps and times the user (or a clock) can produce,
// including the awkward ones.
constexpr double kFractions[] = {0.0,
                                 1.0,
                                 0.5,
                                 -0.0,
                                 -1.0,
                                 2.0,
                                 1e308,
                                 -1e308,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::denorm_min()};
// The two extremes would overflow if a step were simply added to a selected index, so the reducer
// has to clamp without that sum.
constexpr std::int64_t kSteps[] = {0,  1, -1, 2, -3, 1000, -1000, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
constexpr double kElapsed[] = {0.0, 1.0 / 60, 0.25, 10.0, -1.0, 1e308, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};

// The remainder makes any seed a valid index. For example, seed 12 with the nine entries of kSteps
// gives index 3, which is the step 2.
template <class T, std::size_t N>
T pick(const T (&values)[N], std::size_t seed) {
    return values[seed % N];
}

// A short mix of the line, so one line gives one fixed set of arguments.
std::size_t mix(std::string_view line) {
    std::size_t h = 1469598103934665603ull;
    // The cast keeps bytes from 0x80 upwards from being sign-extended, and the unsigned product
    // wraps by definition. The result depends on the line alone, so a saved input replays with the
    // same arguments.
    for (const char c : line) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Checks the aggregate, the icon and the head-change decision for one list of repositories, which
// may be empty.
void presentStatusList(const std::vector<orvel::sync_model::RepoStatus>& repos, std::size_t seed) {
    using namespace orvel::sync_model;
    const MenuBarAggregate aggregate = MenuBarReducer::aggregate(repos);
    check(aggregate.total == static_cast<std::int64_t>(repos.size()));
    std::int64_t counted = 0;
    for (const auto& [tag, count] : aggregate.counts) {
        // A tag with no repositories must be absent from the counts, not listed with zero.
        check(count > 0);
        counted += count;
    }
    // The sum may stay below the total, so a repository need not be counted under a tag, but none
    // may be counted twice.
    check(counted <= aggregate.total);
    check(!aggregate.summaryLine().empty());
    (void)aggregate.presentation();

    // The values 0 to 7 cover each combination of the three flags. For example, 5 sets the first
    // and third and leaves the second clear.
    for (unsigned flags = 0; flags < 8; ++flags) {
        const MenuBarIconState icon = MenuBarIconReducer::state(repos, (flags & 1) != 0, (flags & 2) != 0,
                                                                (flags & 4) != 0);
        // The icon may have no fraction at all. One that exists must lie in 0 to 1, and NaN fails
        // both comparisons.
        if (const auto fraction = icon.progress().fraction()) check(*fraction >= 0 && *fraction <= 1);
        (void)icon.accessibilityLabel();
    }

    const std::optional<std::string> anchor = SignalOnHeadChange::anchor(repos);
    check(anchor.has_value() == !repos.empty());
    // An odd seed starts from the sentinel, an even one from the list's own anchor, or from empty
    // text when there are no repositories.
    const std::string last = (seed & 1) != 0 ? std::string(SignalOnHeadChange::seenSentinel) : anchor.value_or("");
    const SignalOnHeadChange::Decision decision = SignalOnHeadChange::decide(last, repos);
    // A list with repositories must signal from either starting point and move the anchor to the
    // sentinel. An empty list must not signal and must leave the previous anchor as it was.
    check(decision.shouldSignal == !repos.empty());
    check(decision.nextAnchor == (repos.empty() ? last : std::string(SignalOnHeadChange::seenSentinel)));
}

// Holds the rules that each reducer result must keep. An empty window has index 0 and no selected
// milestone; any other has an index below the loaded count and a selected milestone. The total may
// exceed the loaded count, since later pages can still be outstanding.
void checkWindow(const orvel::sync_model::MilestoneWindow& window) {
    const auto count = static_cast<std::int64_t>(window.loaded().size());
    check(window.total() >= count);
    check(window.selectedIndex() >= 0);
    check(count == 0 ? window.selectedIndex() == 0 : window.selectedIndex() < count);
    check(count == 0 ? window.selected() == nullptr : window.selected() != nullptr);
    const double fraction = window.selectedFraction();
    check(fraction >= 0 && fraction <= 1);
    (void)window.isAtPresent();
    (void)window.shouldPrefetch(3);
}

// Applies the window rules to a motion result as well. The velocity may be any finite number, so
// an infinite or NaN input must not survive in it.
void checkMotion(const orvel::sync_model::TimelineScrubUpdate& update) {
    checkWindow(update.window);
    check(update.motion.fraction >= 0 && update.motion.fraction <= 1);
    check(std::isfinite(update.motion.velocity));
}

// The scrubber's rows, restore texts and diff pane over a window, for a
// presentation of each kind.
void presentScrubber(const orvel::sync_model::MilestoneWindow& window,
                     const orvel::sync_model::TimelineLineDiffPresentation& presentation, std::size_t seed) {
    using namespace orvel::sync_model;
    const TimelineScrubberViewModel model(window, presentation);
    const UnixTime now{pick(kFractions, seed) * 1e9};
    const auto rows = model.rows(now);
    // Each loaded milestone gives exactly one row, even for a clock value that is infinite or NaN.
    check(static_cast<std::int64_t>(rows.size()) == model.loadedCount());
    const auto selected = model.selectedRow(now);
    check(selected.has_value() == !model.isEmpty());
    const TimelineScrubberViewModel::Clock clock = [](UnixTime) { return std::string("then"); };
    (void)model.restoreButtonTitle();
    (void)model.restoreButtonAccessibilityLabel(clock);
    (void)model.restoreDialogTitle(clock);
    (void)model.restoreDialogMessage(clock);
    (void)model.restoreConfirmation(clock);
    (void)model.selectedPreview();
    (void)model.selectedContentDiff();
    // These indexes lie before the first row, on it, one past the last and far beyond; with
    // nothing loaded, the second and third coincide. The fraction must stay within 0 to 1 for all
    // of them.
    for (std::int64_t index : {std::int64_t{-1}, std::int64_t{0}, model.loadedCount(),
                               std::numeric_limits<std::int64_t>::max()}) {
        const double fraction = model.fraction(index);
        check(fraction >= 0 && fraction <= 1);
    }
    (void)model.diffRender({});
    // The shifts take the fraction and the step from different parts of the seed, so the two
    // choices vary separately.
    checkWindow(model.scrubbed(pick(kFractions, seed >> 4)).window());
    checkWindow(model.stepped(pick(kSteps, seed >> 12)).window());
}

// Takes one decoded page through loading, paging, scrubbing, stepping and coasting, checking the
// window after each change. The window left by the scrub loop feeds the drag and the four
// presentations at the end.
void presentMilestonePage(const orvel::sync_model::MilestonePage& page, std::size_t seed) {
    using namespace orvel::sync_model;
    using Motion = TimelineScrubMotionReducer;
    MilestoneWindow window = MilestoneWindowReducer::initial("r", "Project", page);
    checkWindow(window);

    // The page's first half as a first load, then the whole page after it:
    // the milestones already loaded must not come twice.
    MilestonePage head = page;
    // Integer division rounds down: a page of five keeps two milestones, a page of one keeps none,
    // and an empty page erases an empty range.
    head.items.erase(head.items.begin() + static_cast<std::ptrdiff_t>(page.items.size() / 2), head.items.end());
    // A next-page marker makes this head look like a list with more to come, whatever the decoded
    // page said.
    head.nextPage = std::string("next");
    MilestoneWindow grown = MilestoneWindowReducer::initial("r", "Project", head);
    checkWindow(grown);
    // After a head of two from a page of five, the first append overlaps in two milestones and the
    // second in all five. Repeats that pushed the loaded count above the total would fail
    // checkWindow.
    grown = MilestoneWindowReducer::appendPage(grown, page);
    checkWindow(grown);
    grown = MilestoneWindowReducer::appendPage(grown, page);
    checkWindow(grown);

    // Each round starts from the window the previous one left, so extreme fractions and steps act
    // on positions other than the initial one.
    for (std::size_t i = 0; i < 4; ++i) {
        window = MilestoneWindowReducer::scrub(window, pick(kFractions, seed + i));
        checkWindow(window);
        window = MilestoneWindowReducer::step(window, pick(kSteps, (seed >> 8) + i));
        checkWindow(window);
        (void)window.indexForFraction(pick(kFractions, (seed >> 16) + i));
    }

    TimelineScrubUpdate update = Motion::drag(window, pick(kFractions, seed >> 24));
    checkMotion(update);
    // Multiplying by 3 takes 1e308 past the largest double, so this start value can be infinite
    // even when the table entry is finite.
    update = Motion::startMomentum(update.window, update.motion, pick(kFractions, seed >> 28) * 3);
    checkMotion(update);
    // The limit of six is needed because some elapsed times, such as zero, need not bring the
    // motion closer to rest. The loop ends earlier once the phase is no longer coasting.
    for (std::size_t i = 0; i < 6 && update.motion.phase == TimelineScrubMotion::Phase::coasting; ++i) {
        update = Motion::advance(update, pick(kElapsed, (seed >> 32) + i));
        checkMotion(update);
    }
    // Snapping must work from whatever phase the loop ended in, including one that is still
    // coasting.
    checkMotion(Motion::snap(update));

    // The ready presentation is missing here because it needs a decoded diff; presentLineDiff
    // builds that one.
    for (const auto& presentation :
         {TimelineLineDiffPresentation::legacy(), TimelineLineDiffPresentation::waiting(),
          TimelineLineDiffPresentation::loading(), TimelineLineDiffPresentation::failed()}) {
        presentScrubber(window, presentation, seed);
    }
}

// Renders one diff fully open, then with some files folded, and finally through the scrubber
// model.
void presentLineDiff(const orvel::sync_model::MilestoneLineDiff& diff, std::size_t seed) {
    using namespace orvel::sync_model;
    const LineDiffDocumentRender open = LineDiffRenderer::render(diff, {});
    check(open.files.size() == diff.files.size());
    // A second rendering must equal the first, so the result may depend only on the diff and the
    // set of collapsed paths.
    check(LineDiffRenderer::render(diff, {}) == open);
    std::set<std::string> collapsed;
    for (std::size_t i = 0; i < diff.files.size(); ++i) {
        // Bit i of the seed folds file i: a seed ending in binary 101 folds files 0 and 2 but not
        // 1. From file 64 on the bits repeat. The set holds paths, so files that share a path
        // share one entry.
        if (((seed >> (i % 64)) & 1) != 0) collapsed.insert(diff.files[i].path);
    }
    // Folding hides rows but keeps the file itself, so the file count must match the diff again.
    const LineDiffDocumentRender folded = LineDiffRenderer::render(diff, collapsed);
    check(folded.files.size() == diff.files.size());
    for (const LineDiffFileRender& file : folded.files) {
        if (!file.expanded) check(file.rows.empty());
    }

    // The same diff in the scrubber's diff pane, ready for a window that
    // has no milestone selected.
    const TimelineScrubberViewModel model(MilestoneWindowReducer::initial("r", "Project", MilestonePage{}),
                                          TimelineLineDiffPresentation::ready(diff));
    (void)model.diffRender(collapsed);
}

}  // namespace

// Routes one input to one decoder, and for status lists, milestone pages and line diffs on to the
// presentation checks. The mix of the line supplies their arguments, so the selector byte does not
// influence them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using D = DaemonLineDecoder;
    if (size == 0) return 0;
    // The first byte picks the decoder, the rest is the line: every decoder
    // sees arbitrary lines, and the fuzzer learns which bytes reach which.
    const std::uint8_t selector = data[0];
    // For an input of one byte the line is empty, and the pointer just past the data is valid for
    // a length of zero.
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

    // The remainders 33 and 34 have no case of their own, so both reach the request reader. As an
    // example, first byte 45 leaves 10 and selects the status list. Renumbering the cases changes
    // what existing corpus files exercise.
    switch (selector % 35) {
        case 0: expectTyped([&] { (void)D::unwrapResult(line); }); break;
        case 1: expectTyped([&] { (void)D::decodeRuntimeInfo(line); }); break;
        case 2: expectTyped([&] { (void)D::decodeEnumerate(line); }); break;
        case 3: expectTyped([&] { (void)D::decodeContentChanges(line); }); break;
        case 4: expectTyped([&] { (void)D::decodeItem(line); }); break;
        case 5: expectTyped([&] { (void)D::decodeFetch(line); }); break;
        case 6: expectTyped([&] { (void)D::decodeCreateReceipt(line); }); break;
        case 7: expectTyped([&] { (void)D::decodeMutationItem(line); }); break;
        // This case and the next run the same decoder with both values of its last argument, under
        // the fixed identifier "i".
        case 8: expectTyped([&] { (void)D::decodeDeleteReceipt(line, "i", false); }); break;
        case 9: expectTyped([&] { (void)D::decodeDeleteReceipt(line, "i", true); }); break;
        // The presentation runs only when decoding returned; a refused line leaves the lambda
        // before it.
        case 10: expectTyped([&] { presentStatusList(D::decodeStatus(line), mix(line)); }); break;
        case 11: expectTyped([&] { presentStatusList(D::decodeRepoList(line), mix(line)); }); break;
        case 12: expectTyped([&] { (void)D::decodeRepoAdd(line); }); break;
        case 13: expectTyped([&] { (void)D::decodePull(line); }); break;
        case 14: expectTyped([&] { (void)D::decodeRepoRemove(line); }); break;
        case 15: expectTyped([&] { (void)D::decodeSettings(line); }); break;
        case 16: expectTyped([&] { (void)D::decodeDelete(line); }); break;
        case 17: expectTyped([&] { presentMilestonePage(D::decodeMilestones(line), mix(line)); }); break;
        case 18: expectTyped([&] { presentLineDiff(D::decodeLineDiff(line), mix(line)); }); break;
        case 19: expectTyped([&] { (void)D::decodeRestore(line); }); break;
        case 20: expectTyped([&] { (void)D::decodeGhosts(line); }); break;
        case 21: expectTyped([&] { (void)D::decodeReviews(line); }); break;
        case 22: expectTyped([&] { (void)D::decodeReview(line); }); break;
        case 23: expectTyped([&] { (void)D::decodeOmniHits(line); }); break;
        case 24: expectTyped([&] { (void)D::decodeBroker(line); }); break;
        case 25: expectTyped([&] { (void)D::decodeProvision(line); }); break;
        case 26: expectTyped([&] { (void)D::decodeRecoveryPrepare(line); }); break;
        case 27: expectTyped([&] { D::decodeRecoveryDiscard(line); }); break;
        case 28: expectTyped([&] { (void)D::decodeRecoverScope(line); }); break;
        case 29: expectTyped([&] { (void)D::decodeEnrollRequest(line); }); break;
        case 30: expectTyped([&] { (void)D::decodeEnrollDevice(line); }); break;
        case 31: expectTyped([&] { (void)D::decodeEnrollFinish(line); }); break;
        case 32: expectTyped([&] { (void)D::decodeActivityHistory(line); }); break;
        default:
            // A request line the worker side accepts renders back to a line
            // that reads as the same request.
            try {
                const DaemonRequest request = DaemonRequest::parseLine(line);
                // The comparison is between parsed requests, not texts, so the rendered line may
                // differ from the input in its spelling.
                if (!(DaemonRequest::parseLine(request.encodedLine()) == request)) std::abort();
            } catch (const DaemonProtocolError&) {
            }
            break;
    }
    return 0;
}
