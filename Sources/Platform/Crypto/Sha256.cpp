#include "Platform/Crypto/Sha256.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto {

using detail::check;
using detail::checkNotNull;

namespace {

// The SHA-256 implementation, looked up once. Handing EVP_sha256() to an
// initialisation instead makes libcrypto look it up in the provider store on
// every call, which dominates the cost of hashing many small inputs. Never
// freed, on purpose: a thread may still hash while the process exits, and one
// lookup kept for the life of the process does not grow.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* const algorithm =
        checkNotNull(EVP_MD_fetch(nullptr, "SHA256", nullptr), "EVP_MD_fetch(SHA256)");
    return algorithm;
}

// One digest context per thread for the one-shot hashes, reinitialised for
// each; freed when its thread ends.
EVP_MD_CTX* threadContext() {
    thread_local const detail::MdCtxPtr context(checkNotNull(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    return context.get();
}

// Feeds `bytes` to `context` in pieces libcrypto's `int` lengths can carry.
void updateInChunks(EVP_MD_CTX* context, ByteView bytes) {
    while (!bytes.empty()) {
        ByteView chunk = bytes.first(std::min(bytes.size(), detail::maxChunk));
        check(EVP_DigestUpdate(context, chunk.data(), chunk.size()), "EVP_DigestUpdate");
        bytes = bytes.subspan(chunk.size());
    }
}

// Ends the hash in `context`; `onFinal` runs once libcrypto has produced it.
template <typename OnFinal>
Sha256Digest finalDigest(EVP_MD_CTX* context, OnFinal onFinal) {
    Sha256Digest digest;
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context, digest.bytes.data(), &length), "EVP_DigestFinal_ex");
    onFinal();
    if (length != Sha256Digest::size) {
        detail::fail(CryptoError::Case::backendFailure, "unexpected SHA-256 digest length");
    }
    return digest;
}

}  // namespace

std::string Sha256Digest::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    char* out = text.data();
    for (std::uint8_t byte : bytes) {
        *out++ = digits[byte >> 4];
        *out++ = digits[byte & 0x0f];
    }
    return text;
}

struct Sha256::State {
    detail::MdCtxPtr context;
    bool finalized = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(checkNotNull(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    check(EVP_DigestInit_ex2(state_->context.get(), sha256Algorithm(), nullptr), "EVP_DigestInit_ex2");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256 Sha256::copy() const {
    if (!state_ || state_->finalized) {
        throw std::logic_error("Sha256::copy after finalize or move");
    }
    Sha256 copied;
    check(EVP_MD_CTX_copy_ex(copied.state_->context.get(), state_->context.get()), "EVP_MD_CTX_copy_ex");
    return copied;
}

Sha256& Sha256::update(ByteView bytes) {
    if (!state_ || state_->finalized) {
        throw std::logic_error("Sha256::update after finalize or move");
    }
    updateInChunks(state_->context.get(), bytes);
    return *this;
}

Sha256Digest Sha256::finalize() {
    if (!state_ || state_->finalized) {
        throw std::logic_error("Sha256::finalize called twice or after move");
    }
    return finalDigest(state_->context.get(), [&] { state_->finalized = true; });
}

Sha256Digest Sha256::hash(ByteView bytes) { return hashParts({bytes}); }

Sha256Digest Sha256::hashParts(std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* context = threadContext();
    check(EVP_DigestInit_ex2(context, sha256Algorithm(), nullptr), "EVP_DigestInit_ex2");
    for (ByteView part : parts) updateInChunks(context, part);
    return finalDigest(context, [] {});
}

}  // namespace orvel::platform::crypto
