// Presence capture, the root inventory, directory scans, bounded leaf reads and
// the leaf checks every reader and writer shares.

#include <stdexcept>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"

namespace orvel::trusted_core_service {

std::optional<TrustedActivationAtomicStateCore::Presence> TrustedActivationAtomicStateCore::capturePresence(const std::string&) {
    throw std::logic_error("activation store: capturePresence is not built yet");
}

std::vector<std::string> TrustedActivationAtomicStateCore::presentStateSlotNames() {
    throw std::logic_error("activation store: presentStateSlotNames is not built yet");
}

std::vector<std::string> TrustedActivationAtomicStateCore::pendingStateNames(const std::string&) {
    throw std::logic_error("activation store: pendingStateNames is not built yet");
}

std::vector<TrustedActivationAtomicStateCore::NamedPresence> TrustedActivationAtomicStateCore::capturePendingPresence() {
    throw std::logic_error("activation store: capturePendingPresence is not built yet");
}

TrustedActivationAtomicStateCore::StateInventory TrustedActivationAtomicStateCore::captureInventory() {
    throw std::logic_error("activation store: captureInventory is not built yet");
}

TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::captureStateParent() {
    throw std::logic_error("activation store: captureStateParent is not built yet");
}

void TrustedActivationAtomicStateCore::validateInventory() {
    throw std::logic_error("activation store: validateInventory is not built yet");
}

TrustedActivationAtomicStateCore::Snapshot TrustedActivationAtomicStateCore::descriptorBoundRead(int, const std::string&, std::uint16_t, std::int64_t) {
    throw std::logic_error("activation store: descriptorBoundRead is not built yet");
}

void TrustedActivationAtomicStateCore::revalidateDescriptorBoundRead(int, const Snapshot&, const std::string&, std::uint16_t, std::int64_t) {
    throw std::logic_error("activation store: revalidateDescriptorBoundRead is not built yet");
}

void TrustedActivationAtomicStateCore::validateNamedLeafBinding(int, const FileStat&, const std::string&) {
    throw std::logic_error("activation store: validateNamedLeafBinding is not built yet");
}

TrustedActivationAtomicStateCore::FileStat TrustedActivationAtomicStateCore::validateLockBoundaryLeaf() {
    throw std::logic_error("activation store: validateLockBoundaryLeaf is not built yet");
}

void TrustedActivationAtomicStateCore::writeAll(int, std::string_view, const std::string&) {
    throw std::logic_error("activation store: writeAll is not built yet");
}

void TrustedActivationAtomicStateCore::validateStateLeaf(int, const std::string&) {
    throw std::logic_error("activation store: validateStateLeaf is not built yet");
}

}  // namespace orvel::trusted_core_service
