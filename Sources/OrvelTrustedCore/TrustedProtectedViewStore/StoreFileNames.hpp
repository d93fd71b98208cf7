#pragma once

// The fixed names of the store's files and markers, shared by the store's
// source files (never by its callers): one spelling for every file that
// writes, reads or removes them.
//
//   <root>/published-view.json                    the published pointer
//   <root>/transactions/pending/<ID>              a transaction whose outcome may be open
//   <root>/transactions/<ID>/record.json          the transaction record
//   <root>/transactions/<ID>/PREPARED, COMMITTED, ABORTED, RECLAIMING
//   <root>/generations/<ID>/manifest.json, receipt.json, SEALED
//   <root>/overlays/<ID>/events.jsonl, checkpoint.json, SEALED
//   <root>/write-assemblies/<assembly ID>/state.json, chunk-<16 hex>.json, RECLAIMING

#include <cstdint>

namespace orvel::trusted_core::store_files {

// Modes of the store's directories and of the files it seals, and the longest
// request identifier a journaled operation takes.
inline constexpr std::uint16_t kDirectoryPermissions = 0700;
inline constexpr std::uint16_t kImmutablePermissions = 0400;
inline constexpr std::int64_t kRequestIDCharacters = 512;
inline constexpr std::int64_t kTransactionIDCharacters = 64;
// The longest name a directory entry of the store may have.
inline constexpr std::int64_t kMaximumEntryNameBytes = 255;

inline constexpr const char* kPointerName = "published-view.json";
inline constexpr const char* kPendingName = "pending";
inline constexpr const char* kRecordName = "record.json";
inline constexpr const char* kPreparedName = "PREPARED";
inline constexpr const char* kCommittedName = "COMMITTED";
inline constexpr const char* kAbortedName = "ABORTED";
inline constexpr const char* kReclaimingName = "RECLAIMING";
inline constexpr const char* kSealedName = "SEALED";

inline constexpr const char* kClaimName = "genesis-import-claim.json";
inline constexpr const char* kBindingName = "genesis-import-binding.json";
inline constexpr const char* kAcknowledgementName = "genesis-import-acknowledgement.json";

inline constexpr const char* kWriteAssembliesName = "write-assemblies";

}  // namespace orvel::trusted_core::store_files
