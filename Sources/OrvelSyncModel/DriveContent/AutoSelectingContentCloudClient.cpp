#include "OrvelSyncModel/DriveContent/AutoSelectingContentCloudClient.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <utility>

namespace orvel::sync_model {

namespace {

constexpr std::string_view probeBadUrl = "bad url for encrypted head probe";
constexpr std::string_view probeNonHttp = "non-HTTP response for encrypted head probe";

// One worker thread that runs the client's probes, started on first use and
// joined when the client goes away. A probe belongs to the client, not to
// the operation that started it: that operation may end (or its caller give
// up) while the probe runs on, and every other waiter still gets its answer.
class ProbeWorker {
public:
    ProbeWorker() = default;
    ProbeWorker(const ProbeWorker&) = delete;
    ProbeWorker& operator=(const ProbeWorker&) = delete;
    ~ProbeWorker() { stop(); }

    void submit(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        // The thread first: when it cannot start, nothing is left queued.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        tasks_.push_back(std::move(task));
        wake_.notify_one();
    }

    // Runs what is queued, then ends the thread.
    void stop() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
            thread = std::move(thread_);
        }
        if (thread.joinable()) thread.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// What an operation needs while it waits for the probe and after it: kept
// alive by every operation that uses it, so an operation never touches the
// client again once it waits.
struct SelectionState {
    using Probe = std::shared_future<std::shared_ptr<ContentClient>>;

    SelectionState(DriveConnection connection_, std::shared_ptr<ContentClient> plaintext_,
                   std::shared_ptr<ContentClient> encrypted_)
        : connection(std::move(connection_)), plaintext(std::move(plaintext_)), encrypted(std::move(encrypted_)) {}

    const DriveConnection connection;
    const std::shared_ptr<ContentClient> plaintext;
    const std::shared_ptr<ContentClient> encrypted;  // null without a recipient key
    // Cancelled when the client goes away: a probe still waiting for the
    // service then ends at once instead of at its timeout.
    const std::shared_ptr<platform::http::HttpCancellation> cancellation =
        std::make_shared<platform::http::HttpCancellation>();

    // The remembered selection; set once, never cleared.
    std::mutex cachedLock;
    std::shared_ptr<ContentClient> cached;

    // The probe in progress, shared by every operation that starts while it
    // runs.
    std::mutex selectionInFlight;
    std::optional<Probe> inFlight;

    std::atomic<std::size_t> waiters{0};
    std::atomic<std::size_t> probesStarted{0};
};

// True when the drive has an encrypted head (2xx), false on 404; any other
// answer throws.
bool probeEncryptedHeadOf(const SelectionState& state) {
    const DriveConnection& connection = state.connection;
    // The transport abandons a reply past its limit without giving the
    // status, so the probe accepts a head as large as the encrypted client
    // would; only the status is looked at.
    platform::http::HttpResponse response;
    try {
        response = connection.requestResponse(drivePath(connection.repo, "/e2ee/head"), "application/json",
                                              DriveReplyLimits::encryptedHeadBytes, std::string(probeBadUrl),
                                              state.cancellation);
    } catch (const ContentCloudError& error) {
        if (error.errorCase() == ContentCloudError::Case::malformedResponse && error.text() != probeBadUrl) {
            throw ContentCloudError::malformedResponse(std::string(probeNonHttp));
        }
        throw;
    }
    const auto status = response.status;
    if (status >= 200 && status <= 299) return true;
    if (status == 404) return false;
    if (status == 401 || status == 403) throw ContentCloudError::unauthorized(status);
    throw ContentCloudError::http(status, driveErrorBodyText(response.body));
}

}  // namespace

struct AutoSelectingContentCloudClient::Selection {
    explicit Selection(std::shared_ptr<SelectionState> state_) : state(std::move(state_)) {}

    std::shared_ptr<SelectionState> state;
    // Declared last: destroyed (and joined) first, while the rest is alive.
    ProbeWorker worker;
};

AutoSelectingContentCloudClient::AutoSelectingContentCloudClient(
    platform::url::Url endpoint, std::string repo, std::string token,
    std::optional<platform::crypto::Bytes> recipientPrivateRaw, std::vector<std::string> pinnedSignerPublicDers,
    std::shared_ptr<platform::http::HttpSession> session,
    std::shared_ptr<platform::settings::SettingsStore> newestVerifiedHeads)
    : connection_{std::move(endpoint), std::move(repo), std::move(token),
                  session ? std::move(session) : platform::http::makeDefaultHttpSession()} {
    plaintext_ = std::make_shared<ContentCloudClient>(connection_.endpoint, connection_.repo, connection_.token,
                                                      connection_.session);
    if (recipientPrivateRaw) {
        encrypted_ = std::make_shared<EncryptedContentCloudClient>(
            connection_.endpoint, connection_.repo, connection_.token, std::move(*recipientPrivateRaw),
            std::move(pinnedSignerPublicDers), connection_.session, std::move(newestVerifiedHeads));
    }
    selection_ = std::make_unique<Selection>(std::make_shared<SelectionState>(connection_, plaintext_, encrypted_));
}

AutoSelectingContentCloudClient::~AutoSelectingContentCloudClient() {
    // A probe still waiting for the service is cancelled, so the worker ends
    // at once rather than at the request's timeout; whoever still waits for
    // it gets HttpError::cancelled.
    selection_->state->cancellation->cancel();
    selection_->worker.stop();
}

std::size_t AutoSelectingContentCloudClient::operationsAwaitingProbe() const noexcept {
    return selection_->state->waiters.load();
}

std::size_t AutoSelectingContentCloudClient::probesStarted() const noexcept {
    return selection_->state->probesStarted.load();
}

std::shared_ptr<ContentClient> AutoSelectingContentCloudClient::resolveSelectedClient() {
    // From here on only the shared state is used, never the client itself.
    const std::shared_ptr<SelectionState> state = selection_->state;
    {
        std::lock_guard lock(state->cachedLock);
        if (state->cached) return state->cached;
    }
    if (!state->encrypted) {
        std::lock_guard lock(state->cachedLock);
        if (!state->cached) state->cached = state->plaintext;
        return state->cached;
    }

    SelectionState::Probe probe;
    std::shared_ptr<std::promise<std::shared_ptr<ContentClient>>> promise;
    {
        std::lock_guard lock(state->selectionInFlight);
        if (state->inFlight) {
            probe = *state->inFlight;
        } else {
            promise = std::make_shared<std::promise<std::shared_ptr<ContentClient>>>();
            probe = promise->get_future().share();
            state->inFlight = probe;
        }
    }
    if (promise) {
        state->probesStarted.fetch_add(1);
        try {
            selection_->worker.submit([state, promise] {
                try {
                    promise->set_value(probeEncryptedHeadOf(*state) ? state->encrypted : state->plaintext);
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
        } catch (...) {
            // No worker to run it (no thread could be started): the probe
            // fails for everyone waiting on it, and the slot is emptied below.
            promise->set_exception(std::current_exception());
        }
    }

    state->waiters.fetch_add(1);
    probe.wait();
    state->waiters.fetch_sub(1);

    std::shared_ptr<ContentClient> chosen;
    try {
        chosen = probe.get();
    } catch (...) {
        std::lock_guard lock(state->selectionInFlight);
        state->inFlight.reset();
        throw;
    }
    // The encrypted answer is remembered before the slot is emptied, so an
    // operation arriving in between finds it and sends no second probe.
    if (chosen == state->encrypted) {
        std::lock_guard lock(state->cachedLock);
        state->cached = chosen;
    }
    {
        std::lock_guard lock(state->selectionInFlight);
        state->inFlight.reset();
    }
    return chosen;
}

ContentPage AutoSelectingContentCloudClient::enumerate(const std::string& container, const OptionalText& page) {
    return resolveSelectedClient()->enumerate(container, page);
}

ContentChanges AutoSelectingContentCloudClient::changesSince(const std::string& since) {
    return resolveSelectedClient()->changesSince(since);
}

ContentItem AutoSelectingContentCloudClient::item(const std::string& id) { return resolveSelectedClient()->item(id); }

ContentBytes AutoSelectingContentCloudClient::fetch(const std::string& id) {
    return resolveSelectedClient()->fetch(id);
}

ContentBytes AutoSelectingContentCloudClient::fetch(const std::string& id, const std::string& version) {
    // Never bound to a version here, so never worth a probe.
    return ContentClient::fetch(id, version);
}

ContentItem AutoSelectingContentCloudClient::create(const std::string& parent, const std::string& filename,
                                                    const Bytes& bytes) {
    return resolveSelectedClient()->create(parent, filename, bytes);
}

ContentItem AutoSelectingContentCloudClient::modify(const std::string& id, const std::string& baseVersion,
                                                    const Bytes& bytes) {
    return resolveSelectedClient()->modify(id, baseVersion, bytes);
}

ContentItem AutoSelectingContentCloudClient::rename(const std::string& id, const std::string& baseVersion,
                                                    const std::string& newParent, const std::string& newFilename) {
    return resolveSelectedClient()->rename(id, baseVersion, newParent, newFilename);
}

std::string AutoSelectingContentCloudClient::deleteItem(const std::string& id, const std::string& baseVersion) {
    return resolveSelectedClient()->deleteItem(id, baseVersion);
}

ContentDeleteReceipt AutoSelectingContentCloudClient::deleteReceipt(const std::string& id,
                                                                    const std::string& baseVersion, bool recursive) {
    return resolveSelectedClient()->deleteReceipt(id, baseVersion, recursive);
}

ContentDeleteReceipt AutoSelectingContentCloudClient::deleteReceipt(const std::string& id,
                                                                    const std::string& baseVersion,
                                                                    const OptionalText& historicalBaseVersion,
                                                                    bool recursive) {
    return resolveSelectedClient()->deleteReceipt(id, baseVersion, historicalBaseVersion, recursive);
}

std::shared_ptr<ContentClient> ContentCloudClient::selectedFromAppGroup(
    const platform::settings::SettingsStore& settings, const platform::keychain::SecretStore& secrets,
    std::shared_ptr<platform::http::HttpSession> session) {
    // The same reading as fromAppGroup (endpoint, token, repo); the raw
    // recipient key is never read, so the client never probes.
    auto plain = fromAppGroup(settings, secrets, std::move(session));
    if (!plain) return nullptr;
    const auto& connection = plain->connection();
    return std::make_shared<AutoSelectingContentCloudClient>(connection.endpoint, connection.repo, connection.token,
                                                             std::nullopt, std::vector<std::string>{},
                                                             connection.session);
}

}  // namespace orvel::sync_model
