// Reads arbitrary bytes as each file the first-generation lifecycle store
// reads back: the bootstrap state beside the root, a journal record, HEAD,
// and a journal record name. The first byte picks the reader. A refusal must
// be a bare store error of the reader's cases; an accepted input must be
// exactly the bytes the writer makes of what was read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"

namespace {

using namespace orvel::trusted_core;
using orvel::platform::crypto::Bytes;
using orvel::platform::crypto::ByteView;
using Case = TrustedProtectedStoreError::Case;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "fuzz_trusted_lifecycle_store_files: %s\n", what);
    std::abort();
}

// Runs one reader; false on a refusal of an allowed case.
template <typename Read>
bool reads(Read&& read, bool layoutAllowed) {
    try {
        read();
        return true;
    } catch (const TrustedProtectedStoreError& error) {
        const bool allowed = error.errorCase() == Case::corruptState ||
                             (layoutAllowed && error.errorCase() == Case::invalidLayout);
        if (!allowed || !error.text().empty()) finding("refusal of an unexpected case");
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        finding("refusal that is no store error");
    }
}

const TrustedProtectedStoreConfiguration& configuration() {
    static const TrustedProtectedStoreConfiguration value = TrustedProtectedStoreConfiguration::injected("/tmp/qb/v1", 501);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView input(data + 1, size - 1);
    const Bytes bytes(input.begin(), input.end());
    switch (data[0] % 4) {
        case 0: {
            BootstrapRecoveryMarker marker;
            if (reads([&] { marker = decodeBootstrapRecoveryState(input, configuration()); }, true) &&
                bootstrapRecoveryStateData(marker) != bytes) {
                finding("accepted bootstrap state that is not the writer's bytes");
            }
            break;
        }
        case 1: {
            TrustedProtectedJournalEnvelope envelope;
            if (reads([&] { envelope = TrustedProtectedAuthorityStore::decodeCanonicalEnvelope(input); }, false) &&
                TrustedProtectedCanonicalText::encode(envelope.toJson()) != bytes) {
                finding("accepted record that is not the writer's bytes");
            }
            break;
        }
        case 2: {
            TrustedProtectedJournalHead head;
            if (reads([&] { head = TrustedProtectedAuthorityStore::decodeCanonicalHead(input); }, false) &&
                TrustedProtectedCanonicalText::encode(head.toJson()) != bytes) {
                finding("accepted HEAD that is not the writer's bytes");
            }
            break;
        }
        default: {
            const std::string name(input.begin(), input.end());
            const auto parsed = TrustedProtectedAuthorityStore::parseRecordName(name);
            if (parsed && TrustedProtectedFilesystem::journalRecordName(parsed->first, parsed->second) != name) {
                finding("accepted record name the writer does not make");
            }
            if (parsed.has_value() != TrustedProtectedFilesystem::isCanonicalJournalRecordName(name)) {
                finding("record name parse and canonical check disagree");
            }
            break;
        }
    }
    return 0;
}
