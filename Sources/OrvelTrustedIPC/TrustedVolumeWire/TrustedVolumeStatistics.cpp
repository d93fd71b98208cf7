/*
 * Writes the five volume counts as JSON numbers and reads them back under the same keys.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeStatistics.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeStatistics::toJson() const {
    // Each inner pair starts with a string, which makes nlohmann build an object here rather than
    // an array of arrays.
    return nlohmann::json{{"totalBytes", totalBytes},
                          {"availableBytes", availableBytes},
                          {"usedBytes", usedBytes},
                          {"totalFiles", totalFiles},
                          {"freeFiles", freeFiles}};
}

TrustedVolumeStatistics TrustedVolumeStatistics::fromJson(const platform::json::JsonView& view) {
    TrustedVolumeStatistics statistics;
    // Each count is read on its own; how they relate, such as used against total, is not compared
    // here.
    statistics.totalBytes = view.uint64("totalBytes");
    statistics.availableBytes = view.uint64("availableBytes");
    statistics.usedBytes = view.uint64("usedBytes");
    statistics.totalFiles = view.uint64("totalFiles");
    statistics.freeFiles = view.uint64("freeFiles");
    return statistics;
}

}  // namespace orvel::trusted_ipc
