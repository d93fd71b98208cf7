#pragma once

#include <set>
#include <string_view>

#include "OrvelTrustedCore/TrustedWriteAssemblyRecords.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The owner of staged write assemblies, in the view store's own form:
// "mountID", and "leaseID" only when present.
template <>
struct TrustedUnifiedCoding<trusted_core::TrustedProjectionWriteAssemblyOwner> {
    static Json encode(const trusted_core::TrustedProjectionWriteAssemblyOwner& owner) { return owner.toJson(); }
    static trusted_core::TrustedProjectionWriteAssemblyOwner decode(const JsonView& view) {
        unified_coding_detail::requireObject(view);
        return trusted_core::TrustedProjectionWriteAssemblyOwner::fromJson(view);
    }
};

// The written order of write-assembly owners: by `mountID`, then by
// `leaseID` with an absent lease ordering as the empty text; an absent lease
// comes before a present empty one, so that the order is total and no two
// owners fall together.
struct TrustedUnifiedWriteAssemblyOwnerOrder {
    bool operator()(const trusted_core::TrustedProjectionWriteAssemblyOwner& a,
                    const trusted_core::TrustedProjectionWriteAssemblyOwner& b) const {
        if (a.mountID != b.mountID) return a.mountID < b.mountID;
        const std::string_view leaseA = a.leaseID ? std::string_view(*a.leaseID) : std::string_view();
        const std::string_view leaseB = b.leaseID ? std::string_view(*b.leaseID) : std::string_view();
        if (leaseA != leaseB) return leaseA < leaseB;
        return !a.leaseID && b.leaseID;
    }
};

// A set of owners, iterated (and so written) in the order above: never the
// order of a hash table, which differs between runs.
using TrustedUnifiedWriteAssemblyOwnerSet =
    std::set<trusted_core::TrustedProjectionWriteAssemblyOwner, TrustedUnifiedWriteAssemblyOwnerOrder>;

// Written as a JSON array in the set's order; read back into the set, so a
// repeated owner is kept once.
template <>
struct TrustedUnifiedCoding<TrustedUnifiedWriteAssemblyOwnerSet> {
    static Json encode(const TrustedUnifiedWriteAssemblyOwnerSet& owners) {
        Json array = Json::array();
        for (const auto& owner : owners) {
            array.push_back(TrustedUnifiedCoding<trusted_core::TrustedProjectionWriteAssemblyOwner>::encode(owner));
        }
        return array;
    }
    static TrustedUnifiedWriteAssemblyOwnerSet decode(const JsonView& view) {
        if (!view.isArray()) view.fail(JsonError::Case::wrongType, "expected an array");
        TrustedUnifiedWriteAssemblyOwnerSet owners;
        for (const auto& element : view.elements()) {
            owners.insert(TrustedUnifiedCoding<trusted_core::TrustedProjectionWriteAssemblyOwner>::decode(element));
        }
        return owners;
    }
};

}  // namespace orvel::trusted_core_service
