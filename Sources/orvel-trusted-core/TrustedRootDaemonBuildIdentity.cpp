/*
 * Ties the running process to the installed-state receipt and returns the receipt's build text.
 * The receipt is read first, because the signing identifier demanded of the code is computed from
 * the build it names. The process's own code is then checked against that identifier, and finally
 * the receipt's record of the daemon is compared with what the code reported. A failure at any
 * step reaches the caller as the same error, without its cause.
 */
#include "orvel-trusted-core/TrustedRootDaemonBuildIdentity.hpp"

#include <algorithm>
#include <optional>

#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/CodeSigning/CodeRequirement.hpp"
#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptReader.hpp"

namespace orvel::orvel_trusted_core {

namespace {

using platform::code_signing::CodeIdentity;
using platform::code_signing::CodeRequirement;
using trusted_ipc::TrustedXPC;

[[noreturn]] void fail() { throw TrustedRootDaemonBuildIdentityError::unavailable(); }

struct OwnCode {
    std::string identifier;
    std::string codeDirectoryHash;
};

TrustedRootDaemonInstalledReceiptProjection readSealedReceipt(const TrustedRootDaemonMachine& machine) {
    try {
        // Owner 0, group 0 and the production root are all required here; the reader refuses any
        // other combination while the last argument is true.
        const TrustedRootDaemonReceiptReaderConfiguration configuration(
            TrustedRootDaemonInstalledReceiptReader::productionRoot(), 0, 0, true);
        return TrustedRootDaemonInstalledReceiptReader::read(
            configuration, machine, TrustedXPC::teamIdentifier, TrustedRootDaemonBuildIdentity::expectedBundleIdentifier,
            TrustedRootDaemonBuildIdentity::expectedDestinationPath,
            TrustedRootDaemonBuildIdentity::helperIdentifierPrefix);
    } catch (...) {
        fail();
    }
}

// Yields the identifier and shortened hash of the running code, or throws. The team and identifier
// are compared again as reported fields, beyond the requirement that already names them, and an
// absent field refuses just as a wrong one does.
OwnCode authenticatedOwnCode(CodeIdentity& code, const std::string& expectedIdentifier) {
    const auto self = code.codeForSelf();
    if (!self) fail();
    const std::string requirement = TrustedRootDaemonBuildIdentity::requirement(expectedIdentifier);
    // A requirement text that does not parse refuses here and is not left to checkValidity to
    // interpret.
    if (!CodeRequirement::parse(requirement)) fail();
    if (!code.checkValidity(*self, requirement)) fail();
    const auto information = code.signingInformation(*self);
    if (!information) fail();
    if (!information->teamIdentifier || *information->teamIdentifier != TrustedXPC::teamIdentifier) fail();
    if (!information->identifier || *information->identifier != expectedIdentifier) fail();
    if (!information->uniqueCodeHash || information->uniqueCodeHash->empty()) fail();
    // Checked again now that the signing information is read: a code that
    // changed in between is not the code that was described.
    if (!code.checkValidity(*self, requirement)) fail();
    const auto& hash = *information->uniqueCodeHash;
    // A 32-byte hash is cut to its first 20 bytes, giving 40 hexadecimal digits, the length the
    // receipt records. A shorter hash is kept whole and so cannot equal a 40-digit record.
    const std::size_t kept = std::min(hash.size(), TrustedRootDaemonBuildIdentity::codeDirectoryHashBytes);
    return OwnCode{*information->identifier,
                   platform::encoding::hexLower(platform::crypto::ByteView(hash.data(), kept))};
}

}  // namespace

std::string TrustedRootDaemonBuildIdentity::requirement(std::string_view identifier) {
    return "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
           "leaf[subject.OU] = \"" +
           std::string(TrustedXPC::teamIdentifier) + "\" and identifier \"" + std::string(identifier) + "\"";
}

// Hashes the text and not the number: build "12" is hashed as the two characters 1 and 2, and 64
// hexadecimal digits follow the prefix.
std::string TrustedRootDaemonBuildIdentity::expectedIdentifier(std::string_view build) {
    return std::string(helperIdentifierPrefix) + platform::crypto::Sha256::hex(build);
}

std::string TrustedRootDaemonBuildIdentity::production() {
    platform::code_signing::LinuxCodeIdentity code;
    return production(TrustedRootDaemonMachine{}, code);
}

std::string TrustedRootDaemonBuildIdentity::production(const TrustedRootDaemonMachine& machine, CodeIdentity& code) {
    try {
        // Checked before the receipt or the code is looked at, so a process without root ends
        // here.
        if (machine.effectiveUser() != 0) fail();
        const TrustedRootDaemonInstalledReceiptProjection receipt = readSealedReceipt(machine);
        const std::string expected = expectedIdentifier(receipt.build);
        const OwnCode own = authenticatedOwnCode(code, expected);
        // Whole texts, byte for byte: a different case or a trailing line
        // feed is a different identity.
        if (own.identifier != expected || receipt.helperIdentifier != expected ||
            receipt.helperCodeDirectoryHash != own.codeDirectoryHash) {
            fail();
        }
        return receipt.build;
    } catch (...) {
        // Also catches the errors thrown by fail() above and throws an equal one in their place.
        fail();
    }
}

}  // namespace orvel::orvel_trusted_core
