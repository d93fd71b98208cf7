/*
 * Builds one matching set of trusted volume values for tests to share. The node repeats the
 * identifiers of the access value, and the session, handle and receipt are built on these, so a
 * changed identifier must be changed in both access() and node() to keep the set consistent.
 */
#pragma once

#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDurableWriteReceipt.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenHandle.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"

namespace orvel::trusted_ipc::volume_testing {

inline std::string hashOf(char digit) { return std::string(64, digit); }

inline TrustedVolumeAccess access() {
    return TrustedVolumeAccess{"session-1", hashOf('1'), "3f2504e0-4f89-41d3-9a0c-0305e82c3301", hashOf('2'),
                               hashOf('3')};
}

// The handle follows the inode: node(2, "") gets "handle-2", and the default gets "handle-7", the
// one openHandle() refers to.
inline TrustedVolumeNode node(std::uint64_t inode = 7, std::string name = "notes.txt") {
    TrustedVolumeNode value;
    value.inode = inode;
    value.sessionID = "session-1";
    value.mountID = hashOf('1');
    value.handleID = "handle-" + std::to_string(inode);
    value.leaseID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    value.viewHash = hashOf('2');
    value.generationID = hashOf('3');
    value.parentInode = 2;
    value.name = std::move(name);
    value.kind = TrustedVolumeNodeKind::file;
    value.size = 12;
    value.itemVersion = "v1";
    value.mode = 0600;
    value.createdMilliseconds = 1700000000000;
    value.modifiedMilliseconds = 1700000000500;
    return value;
}

inline TrustedVolumeSession session() {
    // With inode 2 the root is its own parent, because node() fixes parentInode at 2.
    TrustedVolumeNode root = node(2, "");
    root.kind = TrustedVolumeNodeKind::directory;
    root.mode = 0700;
    return TrustedVolumeSession{access(), *platform::crypto::Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
                                hashOf('4'), root, false};
}

inline TrustedVolumeOpenHandle openHandle() {
    return TrustedVolumeOpenHandle{"open-1", access(), 7, "handle-7", TrustedVolumeOpenMode::write};
}

// Embeds a full session, and leaves both optionals and the last member empty for tests to fill in.
inline TrustedDurableMutationReceipt mutationReceipt() {
    return TrustedDurableMutationReceipt{"mutation-1", 42, hashOf('e'), session(), std::nullopt, std::nullopt, {}};
}

}  // namespace orvel::trusted_ipc::volume_testing
