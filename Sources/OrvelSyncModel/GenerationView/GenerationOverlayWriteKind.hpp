/*
 * Holds one overlay change as a variant, built through static factories because the constructor is
 * private. Callers read kindCase() to learn the case and value() to reach its payload. Payloads
 * are exposed as const, so a different change means building or assigning a whole new object.
 */
#pragma once

#include <map>
#include <string>
#include <variant>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The change an overlay write makes: one of five cases with their payloads.
class GenerationOverlayWriteKind {
public:
    struct Create {
        std::string parentLogicalID;
        std::string filename;
        platform::crypto::Bytes bytes;
    };
    struct Modify {
        platform::crypto::Bytes bytes;
    };
    struct Rename {
        std::string newParentLogicalID;
        std::string newFilename;
    };
    struct Metadata {
        std::map<std::string, std::string> values;
    };
    struct Delete {};

    // Keeps the order of the variant's alternatives, because kindCase() casts the index: a Rename
    // sits at index 2 and reads as Case::rename. Adding or moving a case means changing both lists
    // together.
    enum class Case { create, modify, rename, metadata, delete_ };

    // Takes its arguments by value and moves them in, so a caller that moves its buffer here
    // avoids copying the content.
    static GenerationOverlayWriteKind create(std::string parentLogicalID, std::string filename,
                                             platform::crypto::Bytes bytes) {
        return GenerationOverlayWriteKind(Create{std::move(parentLogicalID), std::move(filename), std::move(bytes)});
    }
    static GenerationOverlayWriteKind modify(platform::crypto::Bytes bytes) {
        return GenerationOverlayWriteKind(Modify{std::move(bytes)});
    }
    static GenerationOverlayWriteKind rename(std::string newParentLogicalID, std::string newFilename) {
        return GenerationOverlayWriteKind(Rename{std::move(newParentLogicalID), std::move(newFilename)});
    }
    static GenerationOverlayWriteKind metadata(std::map<std::string, std::string> values) {
        return GenerationOverlayWriteKind(Metadata{std::move(values)});
    }
    // There is no default constructor, so GenerationOverlayWriteRequest uses this payload-free
    // case as its initial operation.
    static GenerationOverlayWriteKind deletion() { return GenerationOverlayWriteKind(Delete{}); }

    Case kindCase() const noexcept { return static_cast<Case>(value_.index()); }
    // The reference points into this object and must not outlive it.
    const std::variant<Create, Modify, Rename, Metadata, Delete>& value() const noexcept { return value_; }

    // The same case with equal payloads (texts by canonical equivalence,
    // bytes by content).
    friend bool operator==(const GenerationOverlayWriteKind& a, const GenerationOverlayWriteKind& b);

private:
    template <typename Payload>
    explicit GenerationOverlayWriteKind(Payload payload) : value_(std::move(payload)) {}

    std::variant<Create, Modify, Rename, Metadata, Delete> value_;
};

}  // namespace orvel::sync_model
