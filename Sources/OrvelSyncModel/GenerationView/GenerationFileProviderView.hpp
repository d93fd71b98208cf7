#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/GenerationView/GenerationEnumerationPage.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderConfiguration.hpp"
#include "OrvelSyncModel/GenerationView/GenerationOverlayMutationSink.hpp"
#include "OrvelSyncModel/GenerationView/GenerationRebindLedger.hpp"
#include "OrvelSyncModel/GenerationView/GenerationViewBacking.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// Serves a File Provider host from pinned generation views, one active view at
// a time: pages folder listings that stay consistent while they are read,
// hands out page tokens and one sync anchor per folder and view, answers item
// metadata, fetches content verified against the item's digest, passes
// overlay writes to the sink and rebinds through the ledger.
//
// Safe to call from several threads. The state lock is never held while a
// collaborator runs, so an operation works on the state it saw when it
// started and other operations may run while it waits on a collaborator.
//
// Open listings (enumeration sessions) each hold a pin on their view. They
// end with their last page, a matching cancel, eviction or the view's end:
// a session idle for longer than `Limits::sessionIdleMillis` (on the injected
// monotonic clock) is dropped, and opening a session beyond
// `Limits::maximumOpenSessions` drops the session idle the longest (a
// listing that fits its first page keeps no session and evicts none). Dropped
// sessions' pins are released on the release executor; destroying the view
// releases every open session's pin. Every pin is released exactly once.
class GenerationFileProviderView {
public:
    static constexpr std::size_t defaultMaximumOpenSessions = 64;
    static constexpr std::int64_t defaultSessionIdleMillis = 10 * 60 * 1000;

    struct Limits {
        std::size_t maximumOpenSessions = defaultMaximumOpenSessions;  // below 1 counts as 1
        std::int64_t sessionIdleMillis = defaultSessionIdleMillis;
    };

    struct Environment {
        // Runs the pin releases that an operation does not wait for.
        std::shared_ptr<BackgroundExecutor> releaseExecutor;
        // Monotonic time for the sessions' idle ages.
        std::shared_ptr<platform::system::Clock> clock;
        // Session identifiers (random UUIDs, lowercase).
        std::shared_ptr<platform::crypto::RandomSource> random;
        Limits limits;
    };

    GenerationFileProviderView(GenerationFileProviderConfiguration configuration,
                               std::shared_ptr<GenerationViewBacking> backing,
                               std::shared_ptr<GenerationRebindLedger> rebindLedger,
                               std::shared_ptr<GenerationOverlayMutationSink> overlaySink, Environment environment);
    // Releases the pin of every open session.
    ~GenerationFileProviderView();
    GenerationFileProviderView(const GenerationFileProviderView&) = delete;
    GenerationFileProviderView& operator=(const GenerationFileProviderView&) = delete;

    // Restores the active view from the ledger's latest record (none: no
    // active view).
    void recoverRebind();
    // Moves to `target` when it follows from the active view and the backing's
    // current view, and the ledger commits the record.
    void rebind(const std::string& callbackID, const std::optional<std::string>& expectedPreviousViewHash,
                const GenerationViewIdentity& target);
    // Without a token: the first page of a new listing of the folder in the
    // active view. With a token: the page it names (the folder argument is
    // not consulted).
    GenerationEnumerationPage enumerate(const std::string& containerLogicalID,
                                        const std::optional<std::string>& pageToken);
    // Ends the listing the token belongs to. A token whose view differs from
    // its session's fails with expiredPageToken and leaves the session open.
    void cancelEnumeration(const std::string& pageToken);
    // The anchor's view, when the anchor names this folder and the active view.
    GenerationViewIdentity validateCurrentAnchor(const std::string& anchor,
                                                 const std::string& containerLogicalID) const;
    GenerationBoundItem metadata(const std::string& logicalID);
    // The content of a file of the item's own view, verified against its
    // digest: the bytes as the backing returned them when they hash to the
    // digest, else the decoded bytes of a stored-string form
    // ("__ORVEL_BINARY_V1__:" and base64) when those do. The bytes returned
    // are always the bytes that were verified.
    platform::crypto::Bytes fetch(const GenerationBoundItem& item);
    GenerationOverlayWriteReceipt write(const std::string& callbackID, const GenerationViewIdentity& boundView,
                                        const std::string& logicalID,
                                        const std::optional<std::string>& expectedItemVersion,
                                        const GenerationOverlayWriteKind& operation);
    std::optional<GenerationViewIdentity> currentView() const;

    // How many listings are open.
    std::size_t openSessionCount() const;

private:
    struct EnumerationSession {
        std::string id;
        GenerationViewPin pin;
        std::string containerLogicalID;
        std::vector<GenerationViewItem> items;  // validated, as the backing listed them
        std::vector<std::size_t> order;         // positions in `items`, in session order
        std::string anchor;                     // the same on every page
        std::int64_t lastUsedMillis = 0;
    };
    using Sessions = std::map<std::string, EnumerationSession>;

    void requireEnabled() const;
    // Items per page: the page size, or 1 when it is below 1.
    std::int64_t pageLength() const;
    // Releases `pin` and fails with invalidIdentity unless it pins `expected`.
    void checkPin(const GenerationViewPin& pin, const GenerationViewIdentity& expected);
    void releaseLater(const GenerationViewPin& pin);
    void releaseLater(std::vector<GenerationViewPin> pins);
    std::optional<GenerationViewIdentity> activeViewNow() const;

    GenerationEnumerationPage startEnumeration(const std::string& containerLogicalID);
    GenerationEnumerationPage continueEnumeration(const std::string& pageToken);
    // The page of a session at `offset`; the last page ends the session and
    // adds its pin to `released`. Called with the lock held.
    GenerationEnumerationPage pageLocked(Sessions::iterator session, std::int64_t offset,
                                         std::vector<GenerationViewPin>& released);
    // Drops sessions idle beyond the limit, adding their pins to `released`.
    void dropIdleSessionsLocked(std::int64_t now, std::vector<GenerationViewPin>& released);

    const GenerationFileProviderConfiguration configuration_;
    const std::shared_ptr<GenerationViewBacking> backing_;
    const std::shared_ptr<GenerationRebindLedger> rebindLedger_;
    const std::shared_ptr<GenerationOverlayMutationSink> overlaySink_;
    const Environment environment_;

    mutable std::mutex mutex_;
    std::optional<GenerationViewIdentity> activeView_;
    Sessions sessions_;
};

}  // namespace orvel::sync_model
