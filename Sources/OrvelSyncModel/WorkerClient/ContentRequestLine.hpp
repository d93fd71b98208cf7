#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// The line of a content create or modify that carries a file's bytes, given
// in pieces: the line's text before the file's base64, that text a piece at
// a time, then the rest of the line. Joined, the pieces are exactly the
// line of the request with the bytes' base64 as its bytesBase64, but no
// more than one piece of the text is held at a time: the file is held once,
// by the caller, whose bytes must outlive the line.
class ContentRequestLine final : public RequestLinePieces {
public:
    // The file's bytes encoded per piece: a multiple of three, so that every
    // piece but the last is whole base64 quanta.
    static constexpr std::size_t bytesPerPiece = 3 * 16 * 1024;

    // `request` is a ContentCreate or ContentModify; its own bytesBase64 is
    // neither written nor checked. Throws as
    // DaemonRequest::encodedLineAroundContent() does.
    ContentRequestLine(const DaemonRequest& request, platform::crypto::ByteView bytes);

    std::string_view next() override;

private:
    enum class Step { before, content, after, ended };

    DaemonRequest::LineAroundContent around_;
    platform::crypto::ByteView bytes_;
    std::size_t encoded_ = 0;  // bytes of the file already given
    Step step_ = Step::before;
    std::string base64_;       // one piece's base64, before escaping
    std::string piece_;        // the piece given last
};

}  // namespace orvel::sync_model
