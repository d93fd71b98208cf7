// Arbitrary bytes as the domain replacement journal. The reader never throws
// and never crashes; a journal it accepts names one of the four phases and
// reads back unchanged after it is written again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ControlFileFuzzSupport.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

using namespace orvel;
using sync_model::DomainReplacementJournal;
using sync_model::FileProviderIdentityMigration;

namespace {

// Built on the first call and then reused for each later input in the process. It points at the
// same scratch directory the journal is planted in, which is how the file reader comes to see the
// planted bytes.
const sync_model::IdentityMigrationEnvironment& environment() {
    static const sync_model::IdentityMigrationEnvironment value{
        std::make_shared<platform::crypto::SeededRandomSource>(1),
        std::make_shared<platform::system::ManualClock>(),
        std::make_shared<platform::system::FixedBootSessionSource>(std::nullopt),
        fuzz_support::scratchDirectory(),
        std::nullopt,
        sync_model::DurableFileManager(),
    };
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The reader below takes only the environment, not the bytes, so the file has to be in place
    // first. Without this step it would answer for the previous input's journal.
    fuzz_support::plant(fuzz_support::scratchDirectory() / DomainReplacementJournal::fileName, bytes);

    const auto phase = FileProviderIdentityMigration::replacementPhase(environment());
    const auto decoded = DomainReplacementJournal::decode(bytes);
    // No phase on both sides counts as agreement, so refused bytes pass when both ways refuse
    // them. The limit itself is included: an input of exactly readLimit bytes must still give the
    // same answer from file and memory.
    if (size <= DomainReplacementJournal::readLimit && phase != (decoded ? std::optional(decoded->phase) : std::nullopt)) {
        fuzz_support::finding("fuzz_replacement_journal_reader", "file read and byte decode disagree");
    }
    // Starts at readLimit + 1 bytes, where the comparison above stops applying. Here only the file
    // reader must refuse; the byte decoder may accept or refuse.
    if (size > DomainReplacementJournal::readLimit && phase) {
        fuzz_support::finding("fuzz_replacement_journal_reader", "an oversized file was read");
    }
    if (decoded) {
        // The fields are compared, not the text, so a journal spelled differently from what
        // encoded() writes still passes if phase and time come back equal.
        const auto again = DomainReplacementJournal::decode(decoded->encoded());
        if (!again || again->phase != decoded->phase || again->recordedAtMs != decoded->recordedAtMs) {
            fuzz_support::finding("fuzz_replacement_journal_reader", "journal does not survive a rewrite");
        }
    }
    return 0;
}
