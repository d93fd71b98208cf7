#pragma once

#include <chrono>
#include <memory>

#include "Platform/FileProvider/DriveControlProtocol.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "Platform/FileProvider/FileProviderSystem.hpp"

namespace orvel::platform::file_provider {

// The drive host process (orvel-file-provider) reached over its control
// socket: each call is one connection carrying one request line and one
// answer line. Domains keep their user information. A host that does not
// run (no socket, or nothing answering on it) fails every call with
// FileProviderError::hostUnavailable; a host that answers with something
// unreadable, or not within the answer time-out, with operationFailed.
// Listings and manager calls return at once and complete on a thread of
// their own (one per call, joined when the object that started it is
// destroyed, which therefore waits for calls still out); additions and
// removals block until answered. Thread-safe.
class SocketFileProviderSystem final : public FileProviderSystem {
public:
    struct Options {
        // How long connecting, sending the request and each wait for the
        // answer may take. A removal unmounts the drive before answering:
        // the unmount is bounded by the mount's own unmount time-out (a
        // program still in the drive at its end loses access), which this
        // outlasts.
        std::chrono::milliseconds answerTimeout{120'000};
    };

    explicit SocketFileProviderSystem(DriveControlSocketContext context);
    SocketFileProviderSystem(DriveControlSocketContext context, Options options);
    ~SocketFileProviderSystem() override;
    SocketFileProviderSystem(const SocketFileProviderSystem&) = delete;
    SocketFileProviderSystem& operator=(const SocketFileProviderSystem&) = delete;

    bool supportsDomainUserInfo() const override { return true; }
    void getDomains(ListingCompletion completion) override;
    void addDomain(const FileProviderDomain& domain) override;
    std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                      DomainRemovalMode mode) override;
    // A manager when the host has the domain registered; null when it does
    // not or cannot be reached.
    std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

    // One request and its answer. Throws FileProviderError (hostUnavailable,
    // operationFailed) when no answer arrives; an answer that is an error is
    // returned as it is.
    DriveControlResponse send(const DriveControlRequest& request) const;

    struct Connection;
    class CallThreads;

private:
    std::shared_ptr<const Connection> connection_;
    std::unique_ptr<CallThreads> calls_;
};

}  // namespace orvel::platform::file_provider
