#pragma once

// The small volume of the trusted-core suites and of the test deployment: the
// genesis generation of checkout "checkout-1".
//
//   /              root        inode 2
//   /docs          directory   inode 3
//   /docs/alpha.txt file       inode 4  "alpha contents"
//   /docs/beta.txt  file       inode 5  "beta"
//   /readme.txt     file       inode 6  "read me"
//
// with, on request, further files "/docs/file-00000.txt", ... (inodes from 100).

#include <cstdint>
#include <cstdio>
#include <string>

#include "OrvelTrustedCoreTests/ProtectedViewStoreProjectionTestSupport.hpp"
#include "OrvelTrustedCoreTests/ProtectedViewStoreTestSupport.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::test_support::trusted_core_test_volume {

using trusted_core::protected_view_store_projection_test_support::kCheckout;
using trusted_core::protected_view_store_projection_test_support::kRootID;

// Logical identifiers and inodes of the volume.
inline const std::string kDocsID = trusted_core::protected_view_store_test_support::idOf("docs");
inline const std::string kAlphaID = trusted_core::protected_view_store_test_support::idOf("alpha");
inline const std::string kBetaID = trusted_core::protected_view_store_test_support::idOf("beta");
inline const std::string kReadmeID = trusted_core::protected_view_store_test_support::idOf("readme");
inline constexpr std::uint64_t kRootInode = 2;
inline constexpr std::uint64_t kDocsInode = 3;
inline constexpr std::uint64_t kAlphaInode = 4;
inline constexpr std::uint64_t kBetaInode = 5;
inline constexpr std::uint64_t kReadmeInode = 6;

inline platform::crypto::Bytes volumeBytesOf(const std::string& text) {
    return platform::crypto::Bytes(text.begin(), text.end());
}

// The volume's generation, with `alpha` as the content of /docs/alpha.txt
// and `extra` further files in /docs ("file-00000.txt", ...; inodes from 100).
inline trusted_core::TrustedGenerationInput volumeInput(const std::string& alpha = "alpha contents", int extra = 0) {
    using trusted_core::protected_view_store_test_support::hashOf;
    using trusted_core::protected_view_store_test_support::idOf;
    using trusted_core::protected_view_store_test_support::meta;
    using Entry = trusted_core::TrustedGenerationEntryInput;
    trusted_core::TrustedGenerationInput input;
    input.sourceRef = "refs/heads/main";
    input.sourceEpoch = 1;
    input.semanticCommitID = hashOf("volume/" + alpha + "/" + std::to_string(extra));
    input.entries = {Entry::directory(kRootID, std::nullopt, "", meta(kRootInode)),
                     Entry::directory(kDocsID, kRootID, "docs", meta(kDocsInode)),
                     Entry::file(kAlphaID, kDocsID, "alpha.txt", volumeBytesOf(alpha), meta(kAlphaInode, 0644)),
                     Entry::file(kBetaID, kDocsID, "beta.txt", volumeBytesOf("beta"), meta(kBetaInode, 0644)),
                     Entry::file(kReadmeID, kRootID, "readme.txt", volumeBytesOf("read me"), meta(kReadmeInode, 0644))};
    for (int i = 0; i < extra; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%05d.txt", i);
        input.entries.push_back(Entry::file(idOf(name), kDocsID, name, volumeBytesOf(name),
                                            meta(100 + static_cast<std::uint64_t>(i), 0644)));
    }
    return input;
}

}  // namespace orvel::test_support::trusted_core_test_volume
