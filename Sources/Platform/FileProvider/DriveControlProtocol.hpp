#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/System/Clock.hpp"

namespace orvel::platform::file_provider {

// Why a line of the drive host's control socket could not be read.
class DriveControlProtocolError : public std::runtime_error {
public:
    enum class Code {
        // The line grew past maximumLineBytes before its end.
        lineTooLong,
        // Not a JSON object of the expected shape (the detail says where).
        malformed,
        // A request naming a method the host does not know.
        unknownMethod,
        // The connection ended before a whole line arrived.
        truncated,
        // Reading from or writing to the connection failed.
        connectionFailed,
    };

    DriveControlProtocolError(Code code, std::string detail);

    Code code() const noexcept { return code_; }
    static std::string_view codeText(Code code) noexcept;

private:
    Code code_;
};

// One request to the drive host, sent as one line of canonical JSON:
//   {"domain":{"displayName","identifier","userInfo"?},"method":"add"}
//   {"identifier","method":"remove","mode":"removeAll"|"preserveDirtyUserData"}
//   {"method":"list"}
//   {"container","identifier","method":"signal"}
//   {"identifier","item","method":"evict"}
struct DriveControlRequest {
    enum class Method { add, remove, list, signal, evict };

    Method method = Method::list;
    // add: the whole domain; every other method but list: its identifier.
    FileProviderDomain domain;
    // remove only.
    DomainRemovalMode mode = DomainRemovalMode::removeAll;
    // signal: the container; evict: the item.
    std::string itemIdentifier;

    static DriveControlRequest add(FileProviderDomain domain);
    static DriveControlRequest remove(std::string identifier, DomainRemovalMode mode);
    static DriveControlRequest list();
    static DriveControlRequest signal(std::string identifier, std::string containerIdentifier);
    static DriveControlRequest evict(std::string identifier, std::string itemIdentifier);

    friend bool operator==(const DriveControlRequest&, const DriveControlRequest&) = default;
};

std::string_view methodText(DriveControlRequest::Method method) noexcept;

// The host's answer: {"ok":true} with "domains" for a listing and
// "preserved" for a removal that kept files somewhere; or
// {"error":{"case","detail","text"},"ok":false} with the case's name
// ("hostUnavailable", "noSuchDomain", "listingAbandoned", "operationFailed"),
// its detail and the error's whole text.
struct DriveControlResponse {
    std::optional<FileProviderError> error;
    std::vector<FileProviderDomain> domains;
    std::optional<std::filesystem::path> preservedPath;

    static DriveControlResponse failure(FileProviderError error);

    friend bool operator==(const DriveControlResponse&, const DriveControlResponse&) = default;
};

// The longest line either side accepts, its newline not counted.
inline constexpr std::size_t maximumControlLineBytes = 64 * 1024;

// One line each, without the newline. Throws DriveControlProtocolError
// (malformed) when a text is not UTF-8.
std::string encodeRequest(const DriveControlRequest& request);
std::string encodeResponse(const DriveControlResponse& response);
// Throws DriveControlProtocolError: malformed, unknownMethod (the detail is
// the method's name), lineTooLong.
DriveControlRequest decodeRequest(std::string_view line);
DriveControlResponse decodeResponse(std::string_view line);

// Reads one line from a stream descriptor that carries one line per
// connection (bytes after the newline are dropped), refusing a line longer
// than `maximum` as soon as it gets longer: nothing more is read. Throws DriveControlProtocolError
// (lineTooLong, truncated, connectionFailed). A receive time-out of the
// descriptor ends the read as connectionFailed.
std::string readControlLine(int descriptor, std::size_t maximum = maximumControlLineBytes);
// readControlLine, and the whole line must have arrived by `deadlineMillis`
// on the clock's monotonic time: a peer sending it a byte at a time cannot
// hold the reader longer. Past the deadline: connectionFailed.
std::string readControlLineBy(int descriptor, const system::Clock& clock, std::int64_t deadlineMillis,
                              std::size_t maximum = maximumControlLineBytes);
// Writes the line and its newline whole. Throws DriveControlProtocolError
// (connectionFailed).
void writeControlLine(int descriptor, std::string_view line);

}  // namespace orvel::platform::file_provider
