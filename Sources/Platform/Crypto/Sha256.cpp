#include "Platform/Crypto/Sha256.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto {

using detail::check;
using detail::checkNotNull;

std::string Sha256Digest::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

struct Sha256::State {
    detail::MdCtxPtr context;
    bool finalized = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(checkNotNull(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView bytes) {
    if (!state_ || state_->finalized) {
        throw std::logic_error("Sha256::update after finalize or move");
    }
    while (!bytes.empty()) {
        ByteView chunk = bytes.first(std::min(bytes.size(), detail::maxChunk));
        check(EVP_DigestUpdate(state_->context.get(), chunk.data(), chunk.size()), "EVP_DigestUpdate");
        bytes = bytes.subspan(chunk.size());
    }
    return *this;
}

Sha256Digest Sha256::finalize() {
    if (!state_ || state_->finalized) {
        throw std::logic_error("Sha256::finalize called twice or after move");
    }
    Sha256Digest digest;
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(state_->context.get(), digest.bytes.data(), &length), "EVP_DigestFinal_ex");
    state_->finalized = true;
    if (length != Sha256Digest::size) {
        detail::fail(CryptoError::Case::backendFailure, "unexpected SHA-256 digest length");
    }
    return digest;
}

Sha256Digest Sha256::hash(ByteView bytes) {
    if (bytes.size() > detail::maxChunk) {
        return Sha256().update(bytes).finalize();
    }
    Sha256Digest digest;
    unsigned int length = 0;
    check(EVP_Digest(detail::dataOrEmpty(bytes), bytes.size(), digest.bytes.data(), &length, EVP_sha256(), nullptr),
          "EVP_Digest");
    if (length != Sha256Digest::size) {
        detail::fail(CryptoError::Case::backendFailure, "unexpected SHA-256 digest length");
    }
    return digest;
}

}  // namespace orvel::platform::crypto
