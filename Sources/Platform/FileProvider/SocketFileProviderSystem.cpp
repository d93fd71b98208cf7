/*
 * Turns calls on the drive host into request and answer pairs, with transport failures turned into
 * FileProviderError. Adding and removing run the exchange on the caller's thread and throw the
 * error an answer carries, while listings and manager calls run it on a thread from CallThreads
 * and hand the error to the completion. The system and its managers share one immutable Connection
 * but own separate CallThreads, so a manager can outlive the system, and destroying it waits only
 * for calls it started itself.
 */
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace orvel::platform::file_provider {
// Holds no open socket, only what is needed to make one. send changes no member, so calls on
// several threads share one object.
struct SocketFileProviderSystem::Connection {
    DriveControlSocketContext context;
    Options options;

    DriveControlResponse send(const DriveControlRequest& request) const {
        // Declared outside both try blocks so the descriptor lasts from connecting to the answer
        // and is closed when send returns or throws. The first block covers a host that is not
        // reached, the second one that is reached but gives no usable answer.
        files::UniqueFd socket;
        try {
            // The time-out is given here only; the write and the read below take none of their
            // own.
            socket = connectControlSocket(context, options.answerTimeout);
        } catch (const DriveControlSocketError& error) {
            throw FileProviderError::hostUnavailable(error.what());
        }
        try {
            writeControlLine(socket.get(), encodeRequest(request));
            return decodeResponse(readControlLine(socket.get()));
        } catch (const DriveControlProtocolError& error) {
            throw FileProviderError::operationFailed(std::string("no readable answer from the drive host: ") +
                                                     error.what());
        }
    }

    // The answer's error, or the failure to get one.
    std::optional<FileProviderError> errorOf(const DriveControlRequest& request) const {
        // Both outcomes become a value because the manager runs this on a separate thread, where
        // an escaping exception would end the process.
        try {
            return send(request).error;
        } catch (const FileProviderError& failure) {
            return failure;
        }
    }
};

// One thread per call that returns at once; every one joined at destruction,
// except the calling thread itself when a completion drops the last owner.
class SocketFileProviderSystem::CallThreads {
public:
    ~CallThreads() {
        std::list<Call> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(calls_);
        }
        for (auto& call : all) {
            // A thread cannot join itself. This is reached when a completion running on this
            // thread releases the last owner, so the thread is let go and finishes alone.
            if (call.thread.get_id() == std::this_thread::get_id()) {
                call.thread.detach();
            } else {
                call.thread.join();
            }
        }
    }

    void run(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        // Finished threads are joined on the next call, so the list does not grow with every call
        // made. With three entries of which one is done, the list drops to two and then holds
        // three again with the new one.
        for (auto call = calls_.begin(); call != calls_.end();) {
            if (call->done->load()) {
                call->thread.join();
                call = calls_.erase(call);
            } else {
                ++call;
            }
        }
        // Shared by the list entry and the thread: after a detach the entry is gone while the
        // thread still has to set the flag.
        auto done = std::make_shared<std::atomic<bool>>(false);
        calls_.push_back(Call{std::thread([work = std::move(work), done] {
                                  // The flag is set only after the work has returned, so the join
                                  // in a later run has next to nothing to wait for.
                                  work();
                                  done->store(true);
                              }),
                              done});
    }

private:
    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Call> calls_;
};

namespace {

class SocketManager final : public FileProviderManager {
public:
    SocketManager(std::shared_ptr<const SocketFileProviderSystem::Connection> connection, std::string identifier)
        : connection_(std::move(connection)), identifier_(std::move(identifier)),
          calls_(std::make_unique<SocketFileProviderSystem::CallThreads>()) {}

    void signalEnumerator(std::string_view containerIdentifier, Completion completion) override {
        run(DriveControlRequest::signal(identifier_, std::string(containerIdentifier)), std::move(completion));
    }
    void evictItem(std::string_view itemIdentifier, Completion completion) override {
        run(DriveControlRequest::evict(identifier_, std::string(itemIdentifier)), std::move(completion));
    }

private:
    void run(DriveControlRequest request, Completion completion) {
        // Captures everything by value and never the manager itself, so the work stays valid if
        // the completion destroys the manager.
        calls_->run([connection = connection_, request = std::move(request), completion = std::move(completion)] {
            auto error = connection->errorOf(request);
            if (completion) completion(std::move(error));
        });
    }

    std::shared_ptr<const SocketFileProviderSystem::Connection> connection_;
    std::string identifier_;
    std::unique_ptr<SocketFileProviderSystem::CallThreads> calls_;
};

}  // namespace

SocketFileProviderSystem::SocketFileProviderSystem(DriveControlSocketContext context)
    : SocketFileProviderSystem(std::move(context), Options{}) {}

SocketFileProviderSystem::SocketFileProviderSystem(DriveControlSocketContext context, Options options)
    : connection_(std::make_shared<const Connection>(Connection{std::move(context), options})),
      calls_(std::make_unique<CallThreads>()) {}

// Defined here, where CallThreads is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
SocketFileProviderSystem::~SocketFileProviderSystem() = default;

DriveControlResponse SocketFileProviderSystem::send(const DriveControlRequest& request) const {
    return connection_->send(request);
}

void SocketFileProviderSystem::getDomains(ListingCompletion completion) {
    calls_->run([connection = connection_, completion = std::move(completion)] {
        DomainListingResult result;
        try {
            auto response = connection->send(DriveControlRequest::list());
            // An error the host answered with and a failure to get an answer both end up in the
            // result, so the completion has one place to look.
            result.error = std::move(response.error);
            result.domains = std::move(response.domains);
        } catch (const FileProviderError& error) {
            result.error = error;
        }
        if (completion) completion(std::move(result));
    });
}

void SocketFileProviderSystem::addDomain(const FileProviderDomain& domain) {
    auto response = send(DriveControlRequest::add(domain));
    // send returns an answered error as data; callers of the blocking methods get it as an
    // exception instead.
    if (response.error) throw *response.error;
}

std::optional<std::filesystem::path> SocketFileProviderSystem::removeDomain(const FileProviderDomain& domain,
                                                                            DomainRemovalMode mode) {
    auto response = send(DriveControlRequest::remove(domain.identifier, mode));
    if (response.error) throw *response.error;
    return response.preservedPath;
}

std::shared_ptr<FileProviderManager> SocketFileProviderSystem::manager(const FileProviderDomain& domain) {
    std::vector<FileProviderDomain> domains;
    try {
        domains = listDomains();
    } catch (const FileProviderError&) {
        return nullptr;
    }
    // Identifiers are compared by key, not by their text. The manager then gets the identifier
    // from the host's list rather than the caller's, so its requests name the domain as the host
    // does.
    const auto key = domainIdentifierKey(domain.identifier);
    for (const auto& registered : domains) {
        if (domainIdentifierKey(registered.identifier) == key) {
            return std::make_shared<SocketManager>(connection_, registered.identifier);
        }
    }
    return nullptr;
}

}  // namespace orvel::platform::file_provider
