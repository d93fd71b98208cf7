/*
 * Builds a file provider view over in-memory collaborators that tests can script before a call and
 * inspect after it. The fixture holds the backing, ledger and sink by shared pointer and passes
 * the same objects to each view it makes, so their records outlive a view. Binding a view goes
 * through the ledger's latest record and a pin from the backing, as a real recovery does. Releases
 * go to a manually run executor, so tests run it before they count them.
 */
#pragma once

// What the generation file provider view's tests share: a view over a
// backing of tables that counts the release of every pin it hands out, a
// rebind ledger and an overlay sink that record what they are given, and
// items, views and errors as the tests name them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderView.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderViewError.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model::generation_file_provider_view_tests {

using ViewError = GenerationFileProviderViewError;
using platform::crypto::Bytes;

// Two identities made with different characters differ in viewHash alone; checkout, generation and
// overlay are equal. A test that tells viewA from viewB therefore rests on that hash.
inline GenerationViewIdentity viewTestIdentity(char hash) {
    GenerationViewIdentity identity;
    identity.checkoutID = "checkout-1";
    identity.viewHash = std::string(64, hash);
    identity.generationID = std::string(64, '1');
    identity.overlay = {"overlay-1", std::string(64, '1'), 0, 0, std::string(64, '2')};
    return identity;
}

// The default digest is a fixed filler and is not computed from any content.
inline GenerationViewItem viewTestFile(const std::string& id, const std::string& parent, const std::string& name,
                                const std::string& digest = std::string(64, 'e')) {
    return {id, parent, name, false, 3, digest, "v1"};
}

// A directory carries no digest at all, where a file always has one.
inline GenerationViewItem viewTestDirectory(const std::string& id, const std::string& parent, const std::string& name) {
    return {id, parent, name, true, 0, std::nullopt, "v1"};
}

// A backing over tables. Every pin it hands out gets its own token; releases
// are counted per token.
class ScriptedGenerationBacking final : public GenerationViewBacking {
public:
    std::optional<GenerationViewIdentity> current;                 // pinCurrentView; none throws
    // Lets pin answer with a different identity than it was asked for: with viewA's hash mapped to
    // viewB, pin(viewA) returns a pin that carries viewB.
    std::map<std::string, GenerationViewIdentity> pinnedAs;        // view hash -> identity pinned instead
    std::map<std::string, std::vector<GenerationViewItem>> folders;
    std::map<std::string, GenerationViewItem> items;
    std::map<std::string, Bytes> contents;
    // Keys are the names the methods pass to failIfScripted, and any other key has no effect. An
    // entry stays in force for every later call until the test removes it.
    std::map<std::string, std::string> failures;  // operation -> error text thrown

    GenerationViewPin pinCurrentView() override {
        std::lock_guard lock(mutex_);
        // Counted before the failure check, so failed attempts are included.
        ++pinCurrentViewCalls;
        failIfScripted("pinCurrentView");
        if (!current) throw std::runtime_error("no current view");
        return issueLocked(*current);
    }
    GenerationViewPin pin(const GenerationViewIdentity& identity) override {
        std::lock_guard lock(mutex_);
        failIfScripted("pin");
        const auto replaced = pinnedAs.find(identity.viewHash);
        return issueLocked(replaced == pinnedAs.end() ? identity : replaced->second);
    }
    // Has no scripted failure because it is noexcept. A token that was never issued also gets an
    // entry, which everyPinReleasedOnce relies on to notice it.
    void release(const GenerationViewPin& pin) noexcept override {
        std::lock_guard lock(mutex_);
        ++releases[pin.token];
    }
    std::vector<GenerationViewItem> children(const GenerationViewPin&, const std::string& container) override {
        std::lock_guard lock(mutex_);
        failIfScripted("children");
        // Items come back in table order, unsorted. A folder missing from the table throws
        // std::out_of_range, so an empty folder needs an entry with an empty list.
        return folders.at(container);
    }
    GenerationViewItem item(const GenerationViewPin&, const std::string& logicalID) override {
        std::lock_guard lock(mutex_);
        failIfScripted("item");
        return items.at(logicalID);
    }
    Bytes content(const GenerationViewPin&, const std::string& logicalID, const std::string&) override {
        std::lock_guard lock(mutex_);
        failIfScripted("content");
        return contents.at(logicalID);
    }

    // Pins issued so far and how often each was released.
    std::vector<std::string> issued;
    std::map<std::string, int> releases;
    int pinCurrentViewCalls = 0;

    int releaseCount(const std::string& token) {
        std::lock_guard lock(mutex_);
        const auto found = releases.find(token);
        return found == releases.end() ? 0 : found->second;
    }
    // Every pin handed out was released exactly once, and nothing else was.
    bool everyPinReleasedOnce() {
        std::lock_guard lock(mutex_);
        // The size comparison catches releases of unknown tokens, and the loop catches missing or
        // repeated ones. With pin-1 and pin-2 issued, counts of 2 and 1 pass the size check but
        // fail in the loop.
        if (releases.size() != issued.size()) return false;
        for (const auto& token : issued) {
            const auto found = releases.find(token);
            if (found == releases.end() || found->second != 1) return false;
        }
        return true;
    }
    std::size_t unreleasedCount() {
        std::lock_guard lock(mutex_);
        std::size_t open = 0;
        // Looks only for tokens with no release at all; one released twice counts as released
        // here.
        for (const auto& token : issued) open += releases.count(token) == 0 ? 1 : 0;
        return open;
    }

private:
    // Callers already hold mutex_, which is not recursive, so this must not lock it again. When it
    // throws, the caller's lock_guard frees the mutex.
    void failIfScripted(const std::string& operation) {
        const auto failure = failures.find(operation);
        if (failure != failures.end()) throw std::runtime_error(failure->second);
    }
    GenerationViewPin issueLocked(const GenerationViewIdentity& identity) {
        // Tokens follow the order of issue: the first is pin-1, the next pin-2. Pinning the same
        // identity twice gives two tokens, so each release can be told apart.
        issued.push_back("pin-" + std::to_string(issued.size() + 1));
        return {issued.back(), identity};
    }
    std::mutex mutex_;
};

class ScriptedGenerationLedger final : public GenerationRebindLedger {
public:
    std::optional<GenerationRebindRecord> latest;
    std::optional<GenerationRebindRecord> answer;  // returned instead of the record passed
    std::vector<GenerationRebindRecord> recorded;
    std::map<std::string, std::string> failures;  // operation -> error text thrown

    GenerationRebindRecord record(const GenerationRebindRecord& record) override {
        // Stored before the failure check, so a record that is then refused still appears in the
        // list. latest is left alone: latestRecord returns only what the test has set.
        recorded.push_back(record);
        if (const auto failure = failures.find("record"); failure != failures.end())
            throw std::runtime_error(failure->second);
        return answer ? *answer : record;
    }
    std::optional<GenerationRebindRecord> latestRecord() override {
        if (const auto failure = failures.find("latestRecord"); failure != failures.end())
            throw std::runtime_error(failure->second);
        return latest;
    }
};

class ScriptedGenerationSink final : public GenerationOverlayMutationSink {
public:
    std::vector<GenerationOverlayWriteRequest> requests;
    GenerationOverlayWriteReceipt apply(const GenerationOverlayWriteRequest& request) override {
        requests.push_back(request);
        // The receipt's number is the count of requests including this one, so the first write
        // gets 1 and the second 2.
        return {request.callbackID, "overlay-1", static_cast<std::int64_t>(requests.size()), "v2", false};
    }
};

// GoogleTest constructs a new fixture for each test, so scripted failures and recorded calls never
// carry over between tests.
class GenerationFileProviderViewTest : public ::testing::Test {
protected:
    using Case = ViewError::Case;

    std::shared_ptr<ScriptedGenerationBacking> backing = std::make_shared<ScriptedGenerationBacking>();
    std::shared_ptr<ScriptedGenerationLedger> ledger = std::make_shared<ScriptedGenerationLedger>();
    std::shared_ptr<ScriptedGenerationSink> sink = std::make_shared<ScriptedGenerationSink>();
    std::shared_ptr<ManualExecutor> releases = std::make_shared<ManualExecutor>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    const GenerationViewIdentity viewA = viewTestIdentity('a');
    const GenerationViewIdentity viewB = viewTestIdentity('b');

    void SetUp() override {
        // Files and directories are mixed and follow neither id nor name order, so a sorted
        // listing cannot come from the table itself.
        backing->folders["root"] = {
            viewTestFile("f-2", "root", "b.txt"), viewTestDirectory("d-1", "root", "zeta"),
            viewTestFile("f-1", "root", "a.txt"), viewTestDirectory("d-2", "root", "alpha"),
            viewTestFile("f-3", "root", "c.txt"),
        };
        backing->folders["empty"] = {};
        backing->folders["other"] = {viewTestFile("o-1", "other", "x"), viewTestFile("o-2", "other", "y")};
    }

    std::unique_ptr<GenerationFileProviderView> makeView(std::int64_t pageSize = 2, bool enabled = true,
                                                         GenerationFileProviderView::Limits limits = {}) {
        GenerationFileProviderView::Environment environment{
            releases, clock, std::make_shared<platform::crypto::SeededRandomSource>(19), limits};
        return std::make_unique<GenerationFileProviderView>(GenerationFileProviderConfiguration{enabled, pageSize},
                                                            backing, ledger, sink, environment);
    }

    // A view whose active view is `viewA`, recovered from the ledger.
    std::unique_ptr<GenerationFileProviderView> boundView(std::int64_t pageSize = 2,
                                                          GenerationFileProviderView::Limits limits = {}) {
        // Overwrites whatever latest held, so a test that wants another record sets it after this
        // call. Failures scripted for latestRecord or pin must also wait, or the recovery below
        // would throw.
        ledger->latest = GenerationRebindRecord{"callback-0", std::nullopt, viewA};
        auto view = makeView(pageSize, true, limits);
        view->recoverRebind();
        return view;
    }

    // Other exception types pass through and fail the test. When nothing is thrown, the returned
    // disabled is only a placeholder, and the recorded failure is what fails a test that expected
    // that very case.
    static Case errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const ViewError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no GenerationFileProviderViewError";
        return Case::disabled;
    }

    // Keeps the order of the page, so comparing the result checks sorting as well as membership.
    static std::vector<std::string> ids(const GenerationEnumerationPage& page) {
        std::vector<std::string> result;
        for (const auto& bound : page.items) result.push_back(bound.item.logicalID);
        return result;
    }
};

}  // namespace orvel::sync_model::generation_file_provider_view_tests
