#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvel::trusted_ipc_client {

// Why one frame exchange failed. The reason keeps at most its first 512
// user-perceived characters (extended grapheme clusters); a longer text is cut,
// never refused.
class TrustedXPCTransportFailure : public std::exception {
public:
    static constexpr std::size_t maximumReasonCharacters = 512;

    explicit TrustedXPCTransportFailure(std::string_view reason);

    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return reason_.c_str(); }

    friend bool operator==(const TrustedXPCTransportFailure& a, const TrustedXPCTransportFailure& b) {
        return a.reason_ == b.reason_;
    }

private:
    std::string reason_;
};

}  // namespace orvel::trusted_ipc_client
