// Making and ending ContentTestWorker (its options, start, stop and close),
// and the names it gives items and revisions.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/TestWorkerJsonText.hpp"
#include "TestSupport/TestWorkerRequestReader.hpp"

namespace orvel::sync_model::testing {

// The shorter constructors hand over to the one taking Options, which builds a tree holding only
// the root, loads the saved drive over it when there is a state folder, and prepares the socket
// when there is a path. close() stops the answers and the socket, then folds what the journal
// holds, and the destructor calls it too.
ContentTestWorker::ContentTestWorker() : ContentTestWorker(Options{}) {}

ContentTestWorker::ContentTestWorker(std::filesystem::path socketPath)
    : ContentTestWorker([&] {
          Options options;
          options.socketPath = std::move(socketPath);
          return options;
      }()) {}

ContentTestWorker::ContentTestWorker(Options options) : options_(std::move(options)) {
    // The root is its own parent and has the version of revision 0. A drive without a snapshot
    // starts from this tree and replays its journal onto it.
    Node rootNode;
    rootNode.id = std::string(root);
    rootNode.parent = std::string(root);
    rootNode.isDirectory = true;
    rootNode.version = versionOf(0);
    tree_.nodes.emplace(rootNode.id, rootNode);
    tree_.children[rootNode.id];
    if (options_.stateFolder) {
        contents_ = std::make_unique<TestWorkerContents>(*options_.stateFolder);
        journal_ = std::make_unique<TestWorkerJournal>(*options_.stateFolder / "journal", options_.foldBytes);
        flush_ = std::make_unique<TestWorkerFlush>(2, options_.onFlush);
        // load() uses contents_ and journal_ and starts from the root made above, so it comes
        // after all three.
        load();
    } else {
        contents_ = std::make_unique<TestWorkerContents>();
    }
    if (options_.socketPath) {
        socket_ = std::make_unique<TestWorker>(*options_.socketPath);
        // One call reads one line and answers it; when no line comes, nothing is written. The
        // handler holds this, so the socket must be stopped before the worker goes, which close()
        // does.
        socket_->setHandler([this](WorkerConnection& connection) {
            auto line = connection.readLine();
            if (!line) return;
            ReceivedRequest request = ReceivedRequest::whole(std::move(*line));
            ConnectionReplySink sink(connection);
            answer(request, sink);
        });
    }
}

ContentTestWorker::~ContentTestWorker() {
    // An exception leaving a destructor would end the program, so a failed fold is only reported
    // here.
    try {
        close();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ContentTestWorker: the drive was not folded when it closed: %s\n", error.what());
    }
}

void ContentTestWorker::start() {
    if (socket_) socket_->start();
}

void ContentTestWorker::stop() {
    releaseAnswers();
    if (socket_) socket_->stop();
}

const std::filesystem::path& ContentTestWorker::socketPath() const {
    // A static path, so that the reference returned without a socket stays valid.
    static const std::filesystem::path none;
    return socket_ ? socket_->socketPath() : none;
}

void ContentTestWorker::close() {
    stop();
    std::lock_guard turn(commit_);
    if (closed_) return;
    // Set before the fold: from here commit() refuses changes, and a second close(), such as the
    // destructor's, does not fold again even when this fold threw.
    closed_ = true;
    if (journal_ && journal_->journalBytes() > 0) fold();
}

// The callback runs first because std::abort() follows and no destructor will run.
void ContentTestWorker::saveFailed(const std::string& why) {
    if (options_.onSaveFailure) options_.onSaveFailure(why);
    std::fprintf(stderr, "ContentTestWorker: a change cannot be saved: %s\n", why.c_str());
    std::abort();
}

// The same kind and number give the same identifier: kind "file" and number 7 give "item:" and the
// hash of "file-7".
std::string ContentTestWorker::identifierOf(std::string_view kind, std::int64_t number) {
    return "item:" + platform::crypto::Sha256::hex(std::string(kind) + "-" + std::to_string(number));
}

// Depends on nothing but the revision, so a version can be worked out again from the number.
std::string ContentTestWorker::versionOf(std::int64_t revision) {
    return platform::crypto::Sha256::hex("revision-" + std::to_string(revision));
}

}  // namespace orvel::sync_model::testing
