#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "OrvelTrustedCore/TrustedContentReference.hpp"
#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The contents a content store proved complete during one span of checks
// (the start of the daemon, where the authority's recovery proves the
// published view's files and the activation readiness every content), each
// remembered with the identities of its manifest file and of every chunk file
// the proof read, so that a later check of the same span can take the
// content as proved instead of reading and hashing it again.
//
// A proof is used only for exactly the reference it was made for (all its
// fields) and only while its manifest and every one of its chunks still have
// the identity they had before they were read: a change during or after a
// read moves one of them. A change keeps the change time only within the
// file system's clock granularity, so a proof is remembered only when all its
// files were last changed at least the settled margin before the moment the
// proof began; a content just written is read and hashed again.
//
// Remembers nothing until a span is opened, and forgets everything when the
// last open span closes. Shared by every thread, under one mutex.
class TrustedVerifiedContentMemo {
public:
    // What one proof read: the manifest's identity, then each chunk's digest
    // and identity in manifest order.
    struct Proof {
        TrustedContentReference reference;
        TrustedStoredFileIdentity manifest;
        std::vector<std::string> chunkDigests;
        std::vector<TrustedStoredFileIdentity> chunks;
    };

    TrustedVerifiedContentMemo() = default;
    TrustedVerifiedContentMemo(const TrustedVerifiedContentMemo&) = delete;
    TrustedVerifiedContentMemo& operator=(const TrustedVerifiedContentMemo&) = delete;

    // A span of checks: proofs are remembered while at least one is open.
    class Span {
    public:
        explicit Span(std::shared_ptr<TrustedVerifiedContentMemo> memo);
        Span(const Span&) = delete;
        Span& operator=(const Span&) = delete;
        ~Span();

    private:
        std::shared_ptr<TrustedVerifiedContentMemo> memo_;
    };

    // Whether a span is open.
    bool remembering() const;
    // The proof made for `reference` (equal in every field), if any; the
    // caller still compares its files' identities.
    std::shared_ptr<const Proof> proofOf(const TrustedContentReference& reference) const;
    // Kept only inside a span and when every file the proof read was settled
    // by `observedAt`, the moment before its first identity was taken.
    void remember(Proof proof, platform::files::FileTime observedAt);
    // How many proofs are remembered.
    std::size_t size() const;

private:
    void open();
    void close();

    mutable std::mutex lock_;
    std::size_t openSpans_ = 0;
    // By manifest digest.
    std::unordered_map<std::string, std::shared_ptr<const Proof>> proofs_;
};

}  // namespace orvel::trusted_core
