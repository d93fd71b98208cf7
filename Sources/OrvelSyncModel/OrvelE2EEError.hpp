#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::sync_model {

// The error of the drive's encrypted storage format and of its canonical
// JSON writer. The payload texts are the whole message.
class OrvelE2EEError : public std::runtime_error {
public:
    enum class Case {
        malformed,          // text
        signerMismatch,     // the record's signer key id, the key id of the given key
        manifestBinding,    // text
        notRecipient,       // the caller's own recipient key id
        decryptFailed,      // text
        contentIdMismatch,  // expected id, computed id
        signatureInvalid,
        cryptoShredded,
        untrustedSigner,    // the record's signer key id: a key this device does not trust
        staleHead,          // the head's authority id, the newest head this device verified before
    };

    static OrvelE2EEError malformed(std::string text) { return {Case::malformed, std::move(text), {}}; }
    static OrvelE2EEError signerMismatch(std::string recordKeyId, std::string givenKeyId) {
        return {Case::signerMismatch, std::move(recordKeyId), std::move(givenKeyId)};
    }
    static OrvelE2EEError manifestBinding(std::string text) { return {Case::manifestBinding, std::move(text), {}}; }
    static OrvelE2EEError notRecipient(std::string keyId) { return {Case::notRecipient, std::move(keyId), {}}; }
    static OrvelE2EEError decryptFailed(std::string text) { return {Case::decryptFailed, std::move(text), {}}; }
    static OrvelE2EEError contentIdMismatch(std::string expected, std::string computed) {
        return {Case::contentIdMismatch, std::move(expected), std::move(computed)};
    }
    static OrvelE2EEError signatureInvalid() { return {Case::signatureInvalid, {}, {}}; }
    static OrvelE2EEError cryptoShredded() { return {Case::cryptoShredded, {}, {}}; }
    // A record signed under a key that none of the trusted signer keys is:
    // not a mismatch between records, but a signer this device does not
    // trust. The text says so; the second text is the signer's key id.
    static OrvelE2EEError untrustedSigner(std::string signerKeyId) {
        return {Case::untrustedSigner, std::string(untrustedSignerText), std::move(signerKeyId)};
    }
    static constexpr std::string_view untrustedSignerText = "signer key not pinned";
    // A head that is neither the newest one this device verified for the
    // drive nor descends from it: the server sent an older version. The
    // texts are the head's authority object id and the newest verified one.
    static OrvelE2EEError staleHead(std::string headAuthorityId, std::string newestVerifiedId) {
        return {Case::staleHead, std::move(headAuthorityId), std::move(newestVerifiedId)};
    }

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return first_; }
    // The second text; for untrustedSigner the signer's key id.
    const std::string& secondText() const noexcept { return second_; }

    friend bool operator==(const OrvelE2EEError& a, const OrvelE2EEError& b) {
        return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    OrvelE2EEError(Case c, std::string first, std::string second);

    Case case_;
    std::string first_;
    std::string second_;
};

}  // namespace orvel::sync_model
