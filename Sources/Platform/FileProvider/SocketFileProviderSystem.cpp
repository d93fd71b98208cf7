#include "Platform/FileProvider/SocketFileProviderSystem.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <utility>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::file_provider {
namespace {

std::string identifierKey(std::string_view identifier) {
    try {
        return unicode::toNFC(identifier);
    } catch (const unicode::UnicodeError&) {
        return std::string(identifier);
    }
}

DriveControlResponse exchange(const DriveControlSocketContext& context, std::chrono::milliseconds timeout,
                              const DriveControlRequest& request) {
    files::UniqueFd socket;
    try {
        socket = connectControlSocket(context);
    } catch (const DriveControlSocketError& error) {
        throw FileProviderError::hostUnavailable(error.what());
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(micros / 1'000'000);
    limit.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    try {
        writeControlLine(socket.get(), encodeRequest(request));
        return decodeResponse(readControlLine(socket.get()));
    } catch (const DriveControlProtocolError& error) {
        throw FileProviderError::operationFailed(std::string("no readable answer from the drive host: ") +
                                                 error.what());
    }
}

class SocketManager final : public FileProviderManager {
public:
    SocketManager(const SocketFileProviderSystem& system, std::string identifier)
        : system_(system), identifier_(std::move(identifier)) {}

    void signalEnumerator(std::string_view containerIdentifier, Completion completion) override {
        run(DriveControlRequest::signal(identifier_, std::string(containerIdentifier)), std::move(completion));
    }
    void evictItem(std::string_view itemIdentifier, Completion completion) override {
        run(DriveControlRequest::evict(identifier_, std::string(itemIdentifier)), std::move(completion));
    }

private:
    void run(const DriveControlRequest& request, Completion completion) {
        std::optional<FileProviderError> error;
        try {
            error = system_.send(request).error;
        } catch (const FileProviderError& failure) {
            error = failure;
        }
        if (completion) completion(std::move(error));
    }

    // A copy: the manager may outlive the system object it came from.
    SocketFileProviderSystem system_;
    std::string identifier_;
};

}  // namespace

SocketFileProviderSystem::SocketFileProviderSystem(DriveControlSocketContext context)
    : SocketFileProviderSystem(std::move(context), Options{}) {}

SocketFileProviderSystem::SocketFileProviderSystem(DriveControlSocketContext context, Options options)
    : context_(std::make_shared<const DriveControlSocketContext>(std::move(context))), options_(options) {}

DriveControlResponse SocketFileProviderSystem::send(const DriveControlRequest& request) const {
    return exchange(*context_, options_.answerTimeout, request);
}

void SocketFileProviderSystem::getDomains(ListingCompletion completion) {
    DomainListingResult result;
    try {
        auto response = send(DriveControlRequest::list());
        result.error = std::move(response.error);
        result.domains = std::move(response.domains);
    } catch (const FileProviderError& error) {
        result.error = error;
    }
    if (completion) completion(std::move(result));
}

void SocketFileProviderSystem::addDomain(const FileProviderDomain& domain) {
    auto response = send(DriveControlRequest::add(domain));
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
    const auto key = identifierKey(domain.identifier);
    for (const auto& registered : domains) {
        if (identifierKey(registered.identifier) == key) {
            return std::make_shared<SocketManager>(*this, registered.identifier);
        }
    }
    return nullptr;
}

}  // namespace orvel::platform::file_provider
