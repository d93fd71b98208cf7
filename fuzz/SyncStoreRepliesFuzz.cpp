// Feeds worker replies, decoded as the socket client decodes them, into the
// tray's sync store in an order the input chooses: status lines through the
// live subscription, listings and listing failures through a start, lists
// applied directly, interleaved with the store's main and background tasks,
// stops, reconnects and an open timeline panel. After every step the
// published list keeps one entry per project and the aggregate counts exactly
// that list; any sanitizer report is a finding.
//
// Input: records of one selector byte, a two-byte big-endian length and that
// many bytes of reply line (cut short at the end of the input).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/DaemonError.hpp"
#include "OrvelSyncModel/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/DaemonProtocolError.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;

void check(bool holds) {
    if (!holds) std::abort();
}

// Answers each listing with the next queued outcome (unreachable when none
// is queued) and hands the store's subscriptions to the input.
class FeedClient final : public sm::DaemonClient {
public:
    struct Listing {
        std::vector<sm::RepoStatus> repos;
        std::exception_ptr error;
    };

    std::vector<sm::RepoStatus> currentRepos() override {
        if (listings.empty()) throw sm::DaemonError::daemonUnreachable();
        Listing next = std::move(listings.front());
        listings.pop_front();
        if (next.error) std::rethrow_exception(next.error);
        return next.repos;
    }
    sm::RepoSyncState pull(const std::string&) override { throw sm::DaemonError::unsupported(); }
    std::shared_ptr<sm::SubscriptionToken> subscribe(sm::StatusCallback onChange) override {
        auto token = std::make_shared<sm::SubscriptionToken>(nullptr);
        subscriptions.emplace_back(std::move(onChange), token);
        return token;
    }

    void push(const std::vector<sm::RepoStatus>& snapshot) {
        for (const auto& [onChange, token] : subscriptions) {
            if (!token->isCancelled()) onChange(snapshot);
        }
    }
    std::size_t live() const {
        std::size_t count = 0;
        for (const auto& subscription : subscriptions) count += subscription.second->isCancelled() ? 0 : 1;
        return count;
    }

    std::deque<Listing> listings;
    std::vector<std::pair<sm::StatusCallback, std::shared_ptr<sm::SubscriptionToken>>> subscriptions;
};

void checkPublished(const SyncStore& store) {
    std::set<std::string> ids;
    for (const auto& repo : *store.repos) check(ids.insert(repo.repoID).second);
    check(store.aggregate->total == static_cast<std::int64_t>(store.repos->size()));
    check(*store.aggregate == sm::MenuBarReducer::aggregate(*store.repos));
    // At most one live subscription, and only while live.
    check(store.token == nullptr || !store.isStarting);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto client = std::make_shared<FeedClient>();
    auto main = std::make_shared<sm::ManualMainExecutor>();
    auto background = std::make_shared<sm::ManualExecutor>();
    auto store = SyncStore::make(client, false,
                                 StoreRuntime{main, background, std::make_shared<orvel::platform::system::ManualScheduler>(),
                                              std::make_shared<orvel::platform::system::ManualClock>(), nullptr});
    const auto runOne = [&](bool onMain) {
        if (onMain ? main->runNext() : background->runNext()) checkPublished(*store);
    };

    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t selector = data[at++];
        std::size_t length = 0;
        for (int i = 0; i < 2 && at < size; ++i) length = (length << 8) | data[at++];
        length = std::min(length, size - at);
        const std::string_view line(reinterpret_cast<const char*>(data + at), length);
        at += length;

        switch (selector % 9) {
            case 0:  // a status line of the subscription
            case 1:  // a listing reply, then a start
            case 2:  // a project list the store applies directly
                try {
                    auto repos = selector % 9 == 2 ? sm::DaemonLineDecoder::decodeRepoList(line)
                                                   : sm::DaemonLineDecoder::decodeStatus(line);
                    if (selector % 9 == 0) {
                        client->push(repos);
                    } else if (selector % 9 == 1) {
                        client->listings.push_back({std::move(repos), nullptr});
                        store->start();
                    } else {
                        store->applyRepoSnapshot(repos);
                    }
                } catch (const sm::DaemonProtocolError&) {
                    // A line the client cannot decode: the listing fails with it.
                    client->listings.push_back({{}, std::current_exception()});
                    store->start();
                }
                break;
            case 3: runOne(true); break;
            case 4: runOne(false); break;
            case 5: store->stopLiveUpdates(); break;
            case 6: store->reconnect(); break;
            case 7: store->reconnectIfNeeded(); break;
            case 8:
                // The timeline panel of the line's project (or the first
                // listed one) opens, with its window cached.
                if (!store->repos->empty()) {
                    const auto& repoID = line.empty() ? store->repos->front().repoID : std::string(line);
                    store->overlay.set(SyncStore::Overlay::timeTravel(repoID));
                    store->timelineCache.store(sm::MilestoneWindow(repoID, "", {}, 0, std::nullopt));
                }
                break;
        }
        checkPublished(*store);
        check(client->live() <= 1);
    }
    for (int round = 0; round < 64 && (main->pendingCount() > 0 || background->pendingCount() > 0); ++round) {
        while (background->runNext()) checkPublished(*store);
        while (main->runNext()) checkPublished(*store);
    }
    store.reset();
    check(client->live() == 0);
    return 0;
}
