/*
 * Answers the host's lookups, enumerator requests, fetches and mutations by relaying them to the
 * content client. Before any client work, a request takes its leases and resolves the host's
 * identifier to a logical one on the calling thread, and a failure there is answered at once. The
 * client work then runs as a task on the executor, holding a shared reference to one constant
 * State, so it can outlive the extension object. A task gives up its leases before it calls the
 * completion, and completions are called outside the try blocks so that one that throws is not
 * answered twice.
 */
#include "OrvelFileProvider/OrvelFileProviderExtension.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "OrvelFileProvider/ContentsFileError.hpp"
#include "OrvelFileProvider/FileProviderErrorMapping.hpp"
#include "OrvelFileProvider/GuardedTask.hpp"
#include "OrvelFileProvider/OrvelEnumerator.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelFileProvider/OrvelItemPolicy.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/DriveContent/ContentPolicy.hpp"
#include "OrvelSyncModel/DriveContent/ContentSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderItemIdentityVersion.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/Utf8Repair.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/FileProvider/FileProviderDomain.hpp"

namespace orvel::file_provider {

namespace fp = platform::file_provider;
using sync_model::ContentItem;
using sync_model::FileProviderLifecycleLease;
using sync_model::FileProviderMutationLease;

// What the requests and their tasks share. It is held as a shared pointer to const, so tasks can
// read it at the same time as new requests; the parts that change lie behind the members' own
// const methods.
struct OrvelFileProviderExtension::State {
    fp::FileProviderDomain domain;
    std::shared_ptr<sync_model::ContentClient> content;
    // The identity generation this extension runs under. While it is empty no lifecycle lease can
    // be had, so requests are refused as pending migration, apart from a read-only root item.
    std::optional<std::string> identity;
    Environment environment;
    // Must stay declared after environment: members are initialised in declaration order, and this
    // one's constructor arguments are read from the environment member once env has been moved
    // into it.
    CallbackAliasBookkeeping aliases;

    State(fp::FileProviderDomain d, std::shared_ptr<sync_model::ContentClient> c, std::optional<std::string> id,
          Environment env)
        : domain(std::move(d)),
          content(std::move(c)),
          identity(std::move(id)),
          environment(std::move(env)),
          aliases(environment.documentContainer, environment.controlContainer, environment.random,
                  environment.mutationLog) {}

    // Throws identityMigrationPending when there is no identity, and otherwise whatever acquiring
    // the lease throws. Callers therefore call it inside a try and turn the exception into a
    // refusal.
    FileProviderLifecycleLease lifecycleLease() const {
        if (!identity) throw OrvelFileProviderError::identityMigrationPending();
        return FileProviderLifecycleLease::acquireShared(*identity, environment.controlContainer);
    }
    // Taken after the lifecycle lease by each handler that needs both; keep that order when adding
    // a handler.
    FileProviderMutationLease mutationLease() const {
        return FileProviderMutationLease::acquireShared(environment.controlContainer,
                                                        environment.mutationEnvironment);
    }
    // Maps a failure met before a task is posted, such as a lease that could not be had or an
    // identifier that did not resolve. Failures inside the create, modify and delete tasks go
    // through mutationFailure instead.
    fp::ExtensionError refusal(const std::exception_ptr& error) const {
        return callbackIdentifierError(error, environment.mutationLog);
    }
    fp::ExtensionError mutationFailure(const std::exception_ptr& error) const {
        return mutationError(error, environment.mutationLog);
    }
    // Writes `bytes` to a new private file of the temporary folder.
    std::filesystem::path writeFetchedFile(const sync_model::ContentClient::Bytes& bytes) const;
};

namespace {

// Leases a task keeps alive until it ends; moved into the task once.
struct HeldLeases {
    // Both are optional so that a task can drop them at a chosen moment, before the host is
    // answered, rather than when the closure is destroyed.
    std::optional<FileProviderLifecycleLease> lifecycle;
    std::optional<FileProviderMutationLease> mutation;
};

// A single unit stands for the whole request. Paths that answer with an error leave the completed
// count untouched.
fp::ProgressPointer newProgress() { return fp::FileProviderProgress::make(1); }

// Ends a create or modify task: the leases go first; then the host hears of
// the item, or of the failure once the refresh request is in place.
void finishMutation(const auto& state, HeldLeases& held, const fp::ProgressPointer& progress,
                    const fp::ReplicatedExtension::MutationCompletion& completion, fp::ItemPointer result,
                    std::optional<fp::ExtensionError> error) {
    held.lifecycle.reset();
    held.mutation.reset();
    // The item alone decides the outcome: with a result, any error passed along is ignored, so
    // callers must leave result null when they failed.
    if (result) {
        progress->setCompletedUnitCount(1);
        completion(std::move(result), 0, false, std::nullopt);
    } else {
        // Runs after the leases are released and before the completion, so the request is already
        // in place when the host reacts to the error.
        state.aliases.requestAuthoritativeHostRefresh();
        completion(nullptr, 0, false, std::move(error));
    }
}

// Takes the error number as an argument, so a caller can pass errno or a fixed value such as
// EACCES for a check of its own that failed.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// The base revision text of a version: its content version read as UTF-8
// text, ill-formed sequences replaced by U+FFFD.
std::string baseRevisionText(const fp::ItemVersion& version) { return sync_model::repairUtf8(version.contentVersion); }

// The view borrows the version's own bytes and is valid only while that version lives, so it is
// passed straight to a call and not captured by a task. An empty metadata version still gives an
// engaged optional, unlike the nullopt passed where the request carried no version.
std::optional<std::string_view> metadataOf(const fp::ItemVersion& version) {
    return std::string_view(version.metadataVersion);
}

// Loops because write may accept only part of the data: with 10 bytes left and a return of 4, data
// moves on by 4 and 6 remain. A size of 0 writes nothing and leaves the file empty.
void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            throwErrno(errno, "write " + path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Closes its descriptor on every way out of a scope, exceptions included. It must not be copied,
// since both copies would close the same number.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// ---- Construction ----

OrvelFileProviderExtension::OrvelFileProviderExtension(fp::FileProviderDomain domain, const StartupSources& sources,
                                                       Environment environment) {
    using sync_model::FileProviderIdentityMigration;
    std::optional<std::string> identity;
    // Where the host keeps the domain's user info, the epoch is taken from there and nowhere else:
    // a missing dictionary or key leaves identity empty, with no fallback to the control
    // container. Otherwise the control container's current epoch is used.
    if (sources.hostKeepsUserInfo) {
        if (domain.userInfo) {
            const auto found = domain.userInfo->find(std::string(FileProviderIdentityMigration::domainEpochUserInfoKey));
            if (found != domain.userInfo->end()) identity = found->second;
        }
    } else {
        identity = FileProviderIdentityMigration::currentEpoch(environment.controlContainer);
    }
    // Without a socket URL the client is still built, on the placeholder path, so construction
    // succeeds and the content pointer is set.
    const std::string socketPath =
        sources.daemonSocketURL ? sources.daemonSocketURL->string() : std::string(placeholderSocketPath);
    auto content = std::make_shared<sync_model::ContentSocketClient>(socketPath, contentRequestTimeoutSeconds);
    // This flag and the log are copied out first because environment is moved into the state
    // below, and the notice is written after that.
    const bool controlGroup = environment.controlContainer.has_value();
    platform::log::Logger lifecycleLog = environment.lifecycleLog;
    // The executor is taken out before the environment goes into State, so tasks must be posted
    // through executor_ and not through the state's environment.
    executor_ = std::move(environment.executor);
    // identity is copied here rather than moved, because the notice that follows still needs it.
    state_ = std::make_shared<const State>(std::move(domain), std::move(content), identity, std::move(environment));
    // Only a digest of the identity is logged, next to the source it was read from, which is
    // enough to compare two runs.
    lifecycleLog.notice(std::string("extension runtime captured source=") +
                        (sources.hostKeepsUserInfo ? "userInfo" : "controlEpoch") +
                        " identity=" + FileProviderIdentityMigration::diagnosticDigest(identity) +
                        " controlGroup=" + (controlGroup ? "true" : "false"));
    // The sink is optional; an unset one is skipped.
    if (sources.standardError) sources.standardError("orvel-appex: content socket = " + socketPath + "\n");
}

// Takes a ready client and epoch instead of deriving them from startup sources, and logs nothing.
// The executor is split from the environment here as well.
OrvelFileProviderExtension::OrvelFileProviderExtension(fp::FileProviderDomain domain,
                                                       std::shared_ptr<sync_model::ContentClient> content,
                                                       std::optional<std::string> lifecycleEpoch,
                                                       Environment environment)
    : executor_(std::move(environment.executor)),
      state_(std::make_shared<const State>(std::move(domain), std::move(content), std::move(lifecycleEpoch),
                                           std::move(environment))) {}

OrvelFileProviderExtension::~OrvelFileProviderExtension() = default;

const fp::FileProviderDomain& OrvelFileProviderExtension::domain() const noexcept { return state_->domain; }
const std::shared_ptr<sync_model::ContentClient>& OrvelFileProviderExtension::content() const noexcept {
    return state_->content;
}
const std::optional<std::string>& OrvelFileProviderExtension::lifecycleRuntimeIdentity() const noexcept {
    return state_->identity;
}

// Does not cancel anything: tasks already posted own their state and leases and run on to their
// completion.
void OrvelFileProviderExtension::invalidate() {}

// ---- Root item and item lookup ----

std::shared_ptr<const OrvelItem> OrvelFileProviderExtension::makeRootItem(
    std::optional<std::uint32_t> advertisedCapabilities) {
    // The root is described locally, without asking the content client, so it can be answered even
    // when the daemon cannot be reached.
    ContentItem root;
    root.identifier = std::string(ContentItem::rootContainerIdentifier);
    // The root names itself as its parent, so a walk up the tree must stop at the root identifier
    // and not wait for an empty parent.
    root.parent = std::string(ContentItem::rootContainerIdentifier);
    root.filename = sync_model::Brand::productName();
    root.size = 0;
    root.version = "";
    root.isDownloaded = true;
    root.isDirectory = true;
    // With nullopt no explicit capability set is imposed; item() passes allowsReading when the
    // root has to be shown without a lifecycle lease.
    return OrvelItem::make(std::move(root), sync_model::ContentPolicy::downloadLazily, advertisedCapabilities);
}

// Answers the root on the calling thread and any other identifier from a task. A non-root
// identifier is resolved under the lifecycle lease, which then moves into the task so that it also
// covers the client call.
fp::ProgressPointer OrvelFileProviderExtension::item(const std::string& identifier, ItemCompletion completion) {
    auto progress = newProgress();
    const auto state = state_;
    // Compared on the identifier as the host sent it; the root skips alias resolution.
    const bool isRoot = identifier == fp::FileProviderItemIdentifier::rootContainer;
    std::string resolved;
    std::optional<FileProviderLifecycleLease> lease;
    std::exception_ptr failure;
    // The completion is called outside the try, so that a completion that
    // throws is never answered a second time.
    try {
        // Taken for the root too: whether it can be had decides if the root is shown in full or as
        // read-only.
        lease.emplace(state->lifecycleLease());
        if (!isRoot) resolved = state->aliases.resolveCallbackIdentifier(identifier, std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        lease.reset();
        // The root is never refused. If the lease fails, for example during a pending migration,
        // the host still gets a root item, limited to reading, and no error.
        if (isRoot) {
            progress->setCompletedUnitCount(1);
            completion(makeRootItem(fp::ItemCapabilities::allowsReading), std::nullopt);
        } else {
            completion(nullptr, state->refusal(failure));
        }
        return progress;
    }
    if (isRoot) {
        progress->setCompletedUnitCount(1);
        completion(makeRootItem(std::nullopt), std::nullopt);
        return progress;
    }
    // Held through a shared pointer because the task's closure is const when it runs: the pointer
    // cannot change, but the leases it points to can still be reset.
    auto held = std::make_shared<HeldLeases>();
    held->lifecycle.emplace(std::move(*lease));
    postGuarded(*executor_, state->environment.mutationLog, "callback",
                [state, held, resolved, progress, completion = std::move(completion)] {
        fp::ItemPointer result;
        std::optional<fp::ExtensionError> error;
        try {
            ContentItem item = state->content->item(resolved);
            // The policy is worked out before the item is moved into make on the next line.
            const auto policy = presentedItemPolicy(item);
            result = OrvelItem::make(std::move(item), policy);
        } catch (...) {
            error = fileProviderError(std::current_exception());
        }
        // Released before the completion, so code the host runs from it does not run under this
        // lease.
        held->lifecycle.reset();
        if (result) progress->setCompletedUnitCount(1);
        completion(std::move(result), std::move(error));
    });
    return progress;
}

// ---- Enumerators ----

std::shared_ptr<fp::FileProviderEnumerator> OrvelFileProviderExtension::enumerator(
    const std::string& containerIdentifier) {
    // Unlike the other requests this one answers by return or throw. Any failure leaves as an
    // ExtensionError, already mapped for the host.
    const auto& state = *state_;
    std::string resolved;
    try {
        // The lease covers only the resolution and ends with the try block; the enumerator gets
        // the identity and the control container instead of a lease.
        auto lease = state.lifecycleLease();
        resolved = state.aliases.resolveCallbackIdentifier(containerIdentifier, std::nullopt);
    } catch (...) {
        throw state.refusal(std::current_exception());
    }
    const auto& env = state.environment;
    // The enumerator shares the client and the executor, and is keyed by the resolved identifier,
    // not by the alias the host may have used.
    return std::make_shared<OrvelEnumerator>(
        resolved, state.content, std::string(), state.identity, env.controlContainer,
        OrvelEnumerator::Environment{executor_, env.random, env.enumeratorLog, env.documentContainer,
                                     env.mutationEnvironment});
}

// ---- Content fetch ----

std::filesystem::path OrvelFileProviderExtension::State::writeFetchedFile(
    const sync_model::ContentClient::Bytes& bytes) const {
    // Writes to a hidden partial file first and then links it under its final name, so a file with
    // the fetched prefix appears only once its bytes are complete and synced.
    const auto& folder = environment.temporaryFolder;
    // An existing folder is accepted here, and the checks below decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno(errno, "mkdir " + folder.string());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
    // test even when it points to a directory.
    if (::lstat(folder.c_str(), &st) != 0) throwErrno(errno, "lstat " + folder.string());
    // The folder must belong to the effective user and give group and others no access. Mode 0700
    // masked with 077 is 0 and passes; 0755 leaves 055 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throwErrno(EACCES, "not a private folder of this user: " + folder.string());
    }
    const std::string name =
        std::string(fetchedFilePrefix) + platform::crypto::Uuid::random(*environment.random).uppercase();
    const auto target = folder / name;
    const auto aside = folder / ("." + name + ".partial");
    FileDescriptor file;
    // O_EXCL makes the open fail if the name already exists, so no other file's contents are ever
    // overwritten.
    file.fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) throwErrno(errno, "open " + aside.string());
    try {
        // The mode given to open is narrowed by the process umask; fchmod sets exactly 0600.
        if (::fchmod(file.fd, 0600) != 0) throwErrno(errno, "fchmod " + aside.string());
        writeAll(file.fd, bytes.data(), bytes.size(), aside.string());
        // Synced before the link, so a write error that shows up late fails the fetch while the
        // final name does not exist yet.
        if (::fsync(file.fd) != 0) throwErrno(errno, "fsync " + aside.string());
        // link() never replaces an existing file.
        if (::link(aside.c_str(), target.c_str()) != 0) throwErrno(errno, "link " + target.string());
    } catch (...) {
        ::unlink(aside.c_str());
        // The partial name is removed first, then the original error goes on to the fetch task. On
        // success the same name is removed too, and the linked one keeps the data.
        throw;
    }
    ::unlink(aside.c_str());
    return target;
}

// Fetches exactly the revision named by the requested version. That version must carry a readable
// receipt whose revision and logical identifier agree with the request; a request that fails this
// is answered without contacting the client.
fp::ProgressPointer OrvelFileProviderExtension::fetchContents(const std::string& identifier,
                                                              std::optional<fp::ItemVersion> requestedVersion,
                                                              FetchCompletion completion) {
    auto progress = newProgress();
    const auto state = state_;
    const auto missingVersion = [] {
        return fileProviderError(sync_model::ContentClientError::missingFetchVersion());
    };
    using sync_model::FileProviderItemIdentityVersion;
    std::optional<FileProviderItemIdentityVersion::Receipt> receipt;
    if (requestedVersion) {
        const auto& meta = requestedVersion->metadataVersion;
        receipt = FileProviderItemIdentityVersion::decodeReceipt(
            platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size()));
    }
    // receipt can be set only when requestedVersion is, so the short-circuit also guards the
    // dereference. A content version of "r2" with a receipt for "r1" is refused.
    if (!receipt || requestedVersion->contentVersion != receipt->revision) {
        completion(std::nullopt, nullptr, missingVersion());
        return progress;
    }
    auto held = std::make_shared<HeldLeases>();
    std::string resolved;
    try {
        held->lifecycle.emplace(state->lifecycleLease());
        held->mutation.emplace(state->mutationLease());
        resolved = state->aliases.resolveCallbackIdentifier(identifier, metadataOf(*requestedVersion));
    } catch (...) {
        const auto error = std::current_exception();
        // held is the only owner at this point, so resetting it releases whichever leases were
        // taken before the failure.
        held.reset();
        completion(std::nullopt, nullptr, state->refusal(error));
        return progress;
    }
    // The receipt must belong to the item the identifier resolves to; otherwise a version of one
    // item could select the contents of another.
    if (resolved != receipt->logicalID) {
        held.reset();
        completion(std::nullopt, nullptr, missingVersion());
        return progress;
    }
    // Needed only while the identifier was resolved. Dropping it here keeps a long transfer from
    // holding the mutation lease; the lifecycle lease stays until the task is done.
    held->mutation.reset();
    const std::string revision = receipt->revision;
    postGuarded(*executor_, state->environment.mutationLog, "callback",
                [state, held, resolved, revision, progress, completion = std::move(completion)] {
        std::optional<std::filesystem::path> file;
        fp::ItemPointer result;
        std::optional<fp::ExtensionError> error;
        try {
            auto answer = state->content->fetch(resolved, revision);
            const auto& item = answer.item;
            // The bytes are accepted only if the answer's metadata names the same item and
            // revision, and its content id equals the one delivered with the bytes. A missing item
            // or content id counts as a mismatch.
            if (!item || item->identifier != resolved || item->version != revision || !item->contentId ||
                *item->contentId != answer.contentId) {
                error = fileProviderError(sync_model::ContentClientError::missingBoundMetadata());
            } else if (item->isDirectory) {
                error = OrvelFileProviderError::notAFile(resolved).extensionError();
            } else {
                file = state->writeFetchedFile(answer.bytes);
                ContentItem model = *item;
                // The size comes from the bytes received rather than from the metadata, so the
                // item agrees with the file handed over.
                model.size = static_cast<std::int64_t>(answer.bytes.size());
                model.isDownloaded = true;
                model.isDirectory = false;
                result = OrvelItem::make(std::move(model), transferredBytesPolicy(answer.bytes.size()));
            }
        } catch (const sync_model::ContentClientError& failure) {
            // A failed digest check carries both digests and gets its own user text; the client's
            // other errors take the general mapping.
            error = failure.errorCase() == sync_model::ContentClientError::Case::verifyFailed
                        ? OrvelFileProviderError::contentVerificationFailed(failure.expected(), failure.actual())
                              .extensionError()
                        : fileProviderError(failure);
        } catch (...) {
            error = fileProviderError(std::current_exception());
        }
        held->lifecycle.reset();
        if (error && file) {
            // A failure after the bytes were written: the file is not handed
            // over, so it is not left behind either.
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
            file.reset();
        }
        if (result) progress->setCompletedUnitCount(1);
        completion(std::move(file), std::move(result), std::move(error));
    });
    return progress;
}

// ---- Contents files ----

sync_model::ContentClient::Bytes OrvelFileProviderExtension::readContentsFile(const std::filesystem::path& path,
                                                                              std::uint64_t maximum) {
    // Reads a whole regular file into memory, at most maximum bytes of it, and tolerates a file
    // that changes size during the read.
    FileDescriptor file;
    // Non-blocking, so a pipe or device in its place is refused, never waited on.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) throwErrno(errno, "open " + path.string());
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throwErrno(errno, "fstat " + path.string());
    // Checked on the open descriptor, not on the path, so the test applies to the very file that
    // is read.
    if (!S_ISREG(st.st_mode)) throwErrno(EINVAL, "contents file is not a regular file: " + path.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Refused before the buffer is allocated, so an oversized file costs no memory.
    if (size > maximum) {
        throw ContentsFileError::tooLarge(size, maximum);
    }
    // The size fstat gave is read into place, so a file that kept its size
    // is held once and never copied to make room; whatever it grew by since
    // is read after it, within the maximum.
    sync_model::ContentClient::Bytes bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    std::uint8_t grown[65536];
    for (;;) {
        // Example with a size of 10 and a maximum of 12: 10 bytes are read in place, then room is
        // min(65535, 2) + 1 = 3. If 3 more bytes arrive, 13 exceeds 12 and the file is refused.
        // The subtraction cannot wrap, because done never passes maximum.
        const bool inPlace = done < bytes.size();
        // Past the size, one byte more than the maximum allows is enough to
        // tell a file that grew too far.
        const std::size_t room = inPlace ? bytes.size() - done
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                                               sizeof grown - 1, maximum - std::uint64_t{done}) + 1);
        const ssize_t n = ::read(file.fd, inPlace ? bytes.data() + done : grown, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno(errno, "read " + path.string());
        if (n == 0) break;
        if (!inPlace) {
            // It grew past the maximum while it was read: the size reached.
            if (std::uint64_t{done} + static_cast<std::uint64_t>(n) > maximum) {
                throw ContentsFileError::tooLarge(maximum + 1, maximum);
            }
            // The buffer grows by n just before done does, so the two stay equal and later rounds
            // keep using the side buffer.
            bytes.insert(bytes.end(), grown, grown + n);
        }
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank ends the loop early with done below the size; the unread tail of the
    // buffer is cut off here.
    bytes.resize(done);
    return bytes;
}

// ---- Deletion revisions ----

std::optional<std::string> OrvelFileProviderExtension::deleteRevision(
    std::string_view metadataVersion, std::string_view logicalID, const std::optional<std::string>& recordedRevision) {
    // With no metadata version there is nothing to check against, so the recorded revision is
    // returned as it is, set or not.
    if (metadataVersion.empty()) return recordedRevision;
    const auto receipt = sync_model::FileProviderItemIdentityVersion::decodeReceipt(platform::crypto::ByteView(
        reinterpret_cast<const std::uint8_t*>(metadataVersion.data()), metadataVersion.size()));
    // Metadata that is present but unreadable, or that belongs to another item, gives no revision
    // at all, even if one was recorded.
    if (!receipt || receipt->logicalID != logicalID) return std::nullopt;
    // A recorded revision goes before the receipt's: recorded "r7" with a receipt for "r5" gives
    // "r7".
    if (recordedRevision && !recordedRevision->empty()) return recordedRevision;
    return receipt->revision;
}

std::string OrvelFileProviderExtension::deleteBaseVersion(std::string_view contentVersion, bool recursive,
                                                          const std::optional<std::string>& revision) {
    // The host's content version wins whenever there is one. Only a recursive deletion may fall
    // back to the other revision; a plain one without a content version throws, and the delete
    // task reports that as its failure.
    if (!contentVersion.empty()) return std::string(contentVersion);
    if (recursive) {
        if (revision && !revision->empty()) return *revision;
        throw sync_model::DaemonProtocolError::missingField("historical baseVersion");
    }
    throw sync_model::DaemonProtocolError::missingField("baseVersion");
}

// ---- Create ----

fp::ProgressPointer OrvelFileProviderExtension::createItem(fp::ItemPointer itemTemplate, std::uint32_t,
                                                           std::optional<std::filesystem::path> contents,
                                                           MutationCompletion completion) {
    // Resolves the parent, checks the name and plans the new item's identity under both leases,
    // then creates the item in a task that keeps holding them until the result is recorded.
    auto progress = newProgress();
    const auto state = state_;
    auto held = std::make_shared<HeldLeases>();
    std::string resolvedParent;
    CreateParentReceipt parentReceipt;
    CreateIdentity identity;
    std::optional<CallbackAliasBookkeeping::MutationReceiptTarget> childTarget;
    std::string filename;
    std::optional<fp::ExtensionError> refusal;
    try {
        held->lifecycle.emplace(state->lifecycleLease());
        held->mutation.emplace(state->mutationLease());
        const std::string parentIdentifier = itemTemplate->parentItemIdentifier();
        resolvedParent = state->aliases.resolveCallbackIdentifier(parentIdentifier, std::nullopt);
        // Taken before the task runs, so the parent revision sent with the creation is the one
        // known when the host made the request.
        parentReceipt = state->aliases.createParentReceiptTarget(parentIdentifier, resolvedParent);
        filename = itemTemplate->filename();
        // Refusals complete outside the try, so a throwing completion is
        // never answered twice.
        if (resolvedParent == ContentItem::trashContainerIdentifier) {
            // Tested on the resolved parent, so an alias that leads to the trash is refused as
            // well. The identity is planned only in the last branch, so a refused creation plans
            // none.
            refusal = OrvelFileProviderError::reservedContainer(resolvedParent).extensionError();
        } else if (sync_model::ContentClassifier::isExcludedFromFileProvider(filename)) {
            refusal = OrvelFileProviderError::excludedFromFileProvider(filename).extensionError();
        } else {
            identity = state->aliases.planCreateIdentity(itemTemplate->itemIdentifier());
            childTarget.emplace(state->aliases.createChildReceiptTarget(identity));
        }
    } catch (...) {
        const auto error = std::current_exception();
        held.reset();
        completion(nullptr, 0, false, state->refusal(error));
        return progress;
    }
    if (refusal) {
        held.reset();
        completion(nullptr, 0, false, std::move(*refusal));
        return progress;
    }
    postGuarded(*executor_, state->environment.mutationLog, "callback",
                [state, held, resolvedParent, parentReceipt, identity, childTarget, filename, contents, progress,
                 completion = std::move(completion)] {
        fp::ItemPointer result;
        std::optional<fp::ExtensionError> error;
        try {
            // A creation without a contents file is sent with empty bytes and true as the last
            // argument; an empty contents file also has no bytes but passes false.
            const sync_model::ContentClient::Bytes bytes =
                contents ? readContentsFile(*contents) : sync_model::ContentClient::Bytes{};
            const auto receipt = state->content->createReceipt(resolvedParent, parentReceipt.revision, filename,
                                                               bytes, identity.logicalID, !contents.has_value());
            // Recorded inside the try and before the item is built, so the host is told of success
            // only after the bookkeeping has accepted the receipt.
            state->aliases.recordCreate(*childTarget, receipt, parentReceipt.target, resolvedParent);
            const auto policy = receipt.item.isDirectory ? sync_model::ContentPolicy::downloadLazily
                                                         : transferredBytesPolicy(bytes.size());
            result = OrvelItem::make(receipt.item, policy);
        } catch (...) {
            // Kept in a variable because two steps need the same exception: the alias bookkeeping
            // first, then the mapping to the host's error.
            const auto failure = std::current_exception();
            state->aliases.retireRecycledAlias(failure, identity.callbackID);
            error = state->mutationFailure(failure);
        }
        finishMutation(*state, *held, progress, completion, std::move(result), std::move(error));
    });
    return progress;
}

// ---- Modify ----

fp::ProgressPointer OrvelFileProviderExtension::modifyItem(fp::ItemPointer item, fp::ItemVersion baseVersion,
                                                           std::uint32_t changedFields,
                                                           std::optional<std::filesystem::path> contents,
                                                           MutationCompletion completion) {
    // Handles new contents, a new name, a new parent, or contents together with either of the
    // others. Other changed fields are not sent to the client.
    auto progress = newProgress();
    const auto state = state_;
    auto held = std::make_shared<HeldLeases>();
    std::string resolved;
    std::optional<CallbackAliasBookkeeping::MutationReceiptTarget> target;
    try {
        held->lifecycle.emplace(state->lifecycleLease());
        held->mutation.emplace(state->mutationLease());
        const std::string identifier = item->itemIdentifier();
        resolved = state->aliases.resolveCallbackIdentifier(identifier, metadataOf(baseVersion));
        target = state->aliases.modifyReceiptTarget(identifier, resolved);
    } catch (...) {
        const auto error = std::current_exception();
        held.reset();
        completion(nullptr, 0, false, state->refusal(error));
        return progress;
    }
    const std::string baseRevision = baseRevisionText(baseVersion);
    // A rename and a move use the same client call, which takes both parent and name, so the
    // parent is resolved even when only the name changed.
    const bool moves = (changedFields & (fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier)) != 0;
    std::optional<std::string> newParent;
    if (moves) {
        try {
            newParent = state->aliases.resolveCallbackIdentifier(item->parentItemIdentifier(), std::nullopt);
        } catch (...) {
            const auto error = std::current_exception();
            held.reset();
            completion(nullptr, 0, false, state->refusal(error));
            return progress;
        }
        if (*newParent == ContentItem::trashContainerIdentifier) {
            held.reset();
            completion(nullptr, 0, false, OrvelFileProviderError::reservedContainer(*newParent).extensionError());
            return progress;
        }
    } else if (!contents) {
        // Nothing here concerns the client, for example when only other fields changed. The host's
        // own item is handed back as the result, with no error.
        held.reset();
        completion(item, 0, false, std::nullopt);
        return progress;
    }
    // Copied out now, so the task works with the values of the request and does not go back to the
    // host's item.
    const std::string newFilename = item->filename();
    const std::string itemIdentifier = item->itemIdentifier();
    postGuarded(*executor_, state->environment.mutationLog, "callback",
                [state, held, resolved, target, baseRevision, newParent, newFilename, contents, itemIdentifier,
                 progress, completion = std::move(completion)] {
        fp::ItemPointer result;
        std::optional<fp::ExtensionError> error;
        try {
            ContentItem returned;
            sync_model::ContentPolicy policy{};
            if (contents) {
                const auto bytes = readContentsFile(*contents);
                returned = state->content->modify(resolved, baseRevision, bytes);
                policy = transferredBytesPolicy(bytes.size());
                // Recorded straight after the contents are accepted, so that this receipt is kept
                // even if the rename that may follow throws.
                state->aliases.recordModify(target, returned);
                if (newParent) {
                    // The name or place sent with the contents, at the
                    // revision the contents produced; its receipt is recorded
                    // against the target as the contents left it.
                    returned = state->content->rename(resolved, returned.version, *newParent, newFilename);
                    const auto renamed =
                        target ? state->aliases.modifyReceiptTarget(itemIdentifier, resolved) : std::nullopt;
                    state->aliases.recordModify(renamed, returned);
                }
            } else {
                // newParent is set on this branch, because a request with neither contents nor a
                // move was answered before the task was posted.
                returned = state->content->rename(resolved, baseRevision, *newParent, newFilename);
                // No bytes were transferred, so the policy comes from the returned item and not
                // from a byte count.
                policy = returnedItemPolicy(returned);
                state->aliases.recordModify(target, returned);
            }
            result = OrvelItem::make(std::move(returned), policy);
        } catch (...) {
            error = state->mutationFailure(std::current_exception());
        }
        finishMutation(*state, *held, progress, completion, std::move(result), std::move(error));
    });
    return progress;
}

// ---- Delete ----

fp::ProgressPointer OrvelFileProviderExtension::deleteItem(const std::string& identifier,
                                                           fp::ItemVersion baseVersion, std::uint32_t options,
                                                           DeleteCompletion completion) {
    // Works out the revisions to send while resolving the identifier, then deletes in a task under
    // both leases. Success has no item to report, so an empty error stands for it.
    auto progress = newProgress();
    const auto state = state_;
    auto held = std::make_shared<HeldLeases>();
    std::string resolved;
    std::optional<std::string> recorded;
    try {
        held->lifecycle.emplace(state->lifecycleLease());
        held->mutation.emplace(state->mutationLease());
        resolved = state->aliases.resolveCallbackIdentifier(identifier, metadataOf(baseVersion));
        recorded = state->aliases.deleteRecordedRevision(identifier, resolved);
    } catch (...) {
        const auto error = std::current_exception();
        held.reset();
        completion(state->refusal(error));
        return progress;
    }
    const std::string baseRevision = baseRevisionText(baseVersion);
    // Only a fallback: deleteBaseVersion uses it when the host sent no content version, and only
    // for a recursive deletion.
    const auto fallback = deleteRevision(baseVersion.metadataVersion, resolved, recorded);
    const bool recursive = (options & fp::DeleteItemOptions::recursive) != 0;
    postGuarded(*executor_, state->environment.mutationLog, "callback",
                [state, held, resolved, baseRevision, fallback, recursive, progress,
                 completion = std::move(completion)] {
        std::optional<fp::ExtensionError> error;
        try {
            // Called inside the try, so a missing base version is reported like any other failed
            // deletion.
            const std::string chosen = deleteBaseVersion(baseRevision, recursive, fallback);
            std::optional<std::string> historical;
            // Sent only when it adds something: a recursive deletion with base "r5" and fallback
            // "r7" sends both, while an empty base makes "r7" the chosen revision and leaves this
            // one unset.
            if (recursive && !baseRevision.empty() && fallback && *fallback != chosen) historical = fallback;
            const auto receipt = state->content->deleteReceipt(resolved, chosen, historical, recursive);
            state->aliases.recordDelete(receipt);
        } catch (...) {
            error = state->mutationFailure(std::current_exception());
        }
        // The same order as in finishMutation: leases first, then the refresh request on failure,
        // then the completion.
        held->lifecycle.reset();
        held->mutation.reset();
        if (!error) {
            progress->setCompletedUnitCount(1);
            completion(std::nullopt);
        } else {
            state->aliases.requestAuthoritativeHostRefresh();
            completion(std::move(error));
        }
    });
    return progress;
}

}  // namespace orvel::file_provider
