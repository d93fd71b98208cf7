// Feeds arbitrary lines to every worker reply decoder and to the request
// line reader. Every failure must be a typed DaemonProtocolError; anything
// else escaping (or any sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvelSyncModel/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/DaemonRequest.hpp"

namespace {

using orvel::sync_model::DaemonLineDecoder;
using orvel::sync_model::DaemonProtocolError;
using orvel::sync_model::DaemonRequest;

template <class Decode>
void expectTyped(Decode decode) {
    try {
        decode();
    } catch (const DaemonProtocolError& e) {
        // Every error has a user text.
        (void)orvel::sync_model::DaemonErrorMessage::describe(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using D = DaemonLineDecoder;
    if (size == 0) return 0;
    // The first byte picks the decoder, the rest is the line: every decoder
    // sees arbitrary lines, and the fuzzer learns which bytes reach which.
    const std::uint8_t selector = data[0];
    const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);

    switch (selector % 35) {
        case 0: expectTyped([&] { (void)D::unwrapResult(line); }); break;
        case 1: expectTyped([&] { (void)D::decodeRuntimeInfo(line); }); break;
        case 2: expectTyped([&] { (void)D::decodeEnumerate(line); }); break;
        case 3: expectTyped([&] { (void)D::decodeContentChanges(line); }); break;
        case 4: expectTyped([&] { (void)D::decodeItem(line); }); break;
        case 5: expectTyped([&] { (void)D::decodeFetch(line); }); break;
        case 6: expectTyped([&] { (void)D::decodeCreateReceipt(line); }); break;
        case 7: expectTyped([&] { (void)D::decodeMutationItem(line); }); break;
        case 8: expectTyped([&] { (void)D::decodeDeleteReceipt(line, "i", false); }); break;
        case 9: expectTyped([&] { (void)D::decodeDeleteReceipt(line, "i", true); }); break;
        case 10: expectTyped([&] { (void)D::decodeStatus(line); }); break;
        case 11: expectTyped([&] { (void)D::decodeRepoList(line); }); break;
        case 12: expectTyped([&] { (void)D::decodeRepoAdd(line); }); break;
        case 13: expectTyped([&] { (void)D::decodePull(line); }); break;
        case 14: expectTyped([&] { (void)D::decodeRepoRemove(line); }); break;
        case 15: expectTyped([&] { (void)D::decodeSettings(line); }); break;
        case 16: expectTyped([&] { (void)D::decodeDelete(line); }); break;
        case 17: expectTyped([&] { (void)D::decodeMilestones(line); }); break;
        case 18: expectTyped([&] { (void)D::decodeLineDiff(line); }); break;
        case 19: expectTyped([&] { (void)D::decodeRestore(line); }); break;
        case 20: expectTyped([&] { (void)D::decodeGhosts(line); }); break;
        case 21: expectTyped([&] { (void)D::decodeReviews(line); }); break;
        case 22: expectTyped([&] { (void)D::decodeReview(line); }); break;
        case 23: expectTyped([&] { (void)D::decodeOmniHits(line); }); break;
        case 24: expectTyped([&] { (void)D::decodeBroker(line); }); break;
        case 25: expectTyped([&] { (void)D::decodeProvision(line); }); break;
        case 26: expectTyped([&] { (void)D::decodeRecoveryPrepare(line); }); break;
        case 27: expectTyped([&] { D::decodeRecoveryDiscard(line); }); break;
        case 28: expectTyped([&] { (void)D::decodeRecoverScope(line); }); break;
        case 29: expectTyped([&] { (void)D::decodeEnrollRequest(line); }); break;
        case 30: expectTyped([&] { (void)D::decodeEnrollDevice(line); }); break;
        case 31: expectTyped([&] { (void)D::decodeEnrollFinish(line); }); break;
        case 32: expectTyped([&] { (void)D::decodeActivityHistory(line); }); break;
        default:
            // A request line the worker side accepts renders back to a line
            // that reads as the same request.
            try {
                const DaemonRequest request = DaemonRequest::parseLine(line);
                if (!(DaemonRequest::parseLine(request.encodedLine()) == request)) std::abort();
            } catch (const DaemonProtocolError&) {
            }
            break;
    }
    return 0;
}
