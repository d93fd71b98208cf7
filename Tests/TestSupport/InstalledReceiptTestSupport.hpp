#pragma once

// Fixtures of the daemon start-up suites and of the test deployment: an
// installed-state receipt the test writes member by member in the receipt's
// own member order, install roots on disk (a private one and the production
// layout below a temporary system root), a count of this process's open
// descriptors, and a way to run a check as root where the production layout
// needs root.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"

namespace orvel::orvel_trusted_core::installed_receipt_test_support {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline const std::string kTeam(trusted_ipc::TrustedXPC::teamIdentifier);
inline const std::string kBundle = "com.vorne.orvel";
inline const std::string kDestination = "/Applications/Quillbank.app";
inline const std::string kPrefix = "com.vorne.orvel.trusted-core.build.";

// Member orders of the canonical encoding, as the receipt format lists them.
inline const std::vector<std::string> kReceiptOrder{"artifactBuildIdentity", "evidence", "evidenceDigest",
                                                    "kind", "runtimeActivated", "version"};
inline const std::vector<std::string> kEvidenceOrder{
    "artifact", "destinationPath", "installedAtMilliseconds", "operationID", "releaseAdmittedAtMilliseconds",
    "releaseAuthorizationDigest", "releaseCurrentArtifactIdentity", "releaseSignedEnvelopeDigest",
    "releaseTargetArtifactIdentity", "releaseTransitionID", "releaseTransitionReceiptDigest", "runtimeActivated",
    "version"};
inline const std::vector<std::string> kArtifactOrder{
    "appCodeDigest", "appDesignatedRequirement", "build", "bundleIdentifier", "codeDirectoryHash",
    "developerIDApplicationMarker", "fsKitCodeDigest", "fsKitCodeIdentity", "helperCodeDigest",
    "helperCodeDirectoryHash", "helperCodeIdentity", "helperDesignatedRequirement", "identityFormatVersion",
    "installerCodeDirectoryHash", "marketingVersion", "publicationContextDigest", "signingIdentifier",
    "teamIdentifier", "treeDigest", "verifierCodeDigest"};
inline const std::vector<std::string> kBuildIdentityOrder{"appBuild",         "appCodeDigest",      "fsKitCodeDigest",
                                                          "fsKitCodeIdentity", "helperCodeDigest", "helperCodeIdentity",
                                                          "verifierCodeDigest"};

inline std::string helperIdentityFor(const std::string& decimalBuild) {
    return kPrefix + platform::crypto::Sha256::hex(decimalBuild);
}

inline std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// A valid artifact of `build`.
inline Json artifactOf(std::uint64_t build) {
    return Json{{"identityFormatVersion", 2},
                {"bundleIdentifier", kBundle},
                {"teamIdentifier", kTeam},
                {"signingIdentifier", kBundle},
                {"codeDirectoryHash", repeated('c', 40)},
                {"appCodeDigest", repeated('a', 64)},
                {"helperCodeIdentity", helperIdentityFor(std::to_string(build))},
                {"helperCodeDirectoryHash", "0123456789abcdef0123456789abcdef01234567"},
                {"helperCodeDigest", repeated('d', 64)},
                {"fsKitCodeIdentity", kBundle + ".TrustedFSKit"},
                {"fsKitCodeDigest", repeated('f', 64)},
                {"verifierCodeDigest", repeated('9', 64)},
                {"treeDigest", repeated('7', 64)},
                {"marketingVersion", "1.4.0"},
                {"build", build},
                {"installerCodeDirectoryHash", repeated('e', 40)},
                {"appDesignatedRequirement", "identifier \"com.vorne.orvel\" and anchor apple generic"},
                {"helperDesignatedRequirement", "identifier \"com.vorne.orvel.trusted-core\" and anchor apple generic"},
                {"developerIDApplicationMarker", true},
                {"publicationContextDigest", repeated('b', 64)}};
}

// One receipt as a tree of plain members; `text()` writes it in the
// format's member order and fills in the two derived members (the build
// identity of the artifact and the digest of the evidence) unless the test
// set them itself.
struct ReceiptDraft {
    Json receipt;
    std::optional<Json> buildIdentityOverride;
    std::optional<std::string> digestOverride;

    static ReceiptDraft valid(std::uint64_t build = 4242) {
        ReceiptDraft draft;
        draft.receipt = Json{{"version", 2},
                             {"kind", "trusted-installed-artifact-v2"},
                             {"runtimeActivated", false},
                             {"evidence",
                              {{"version", 2},
                               {"operationID", "1b4e28ba-2fa1-4d2e-883f-0016d3cca427"},
                               {"installedAtMilliseconds", 1700000000000},
                               {"artifact", artifactOf(build)},
                               {"destinationPath", kDestination},
                               {"runtimeActivated", false}}}};
        return draft;
    }

    Json& evidence() { return receipt["evidence"]; }
    Json& artifact() { return receipt["evidence"]["artifact"]; }

    // A new build for the artifact (and the release target, when there is
    // one), with its helper identity.
    void setBuild(std::uint64_t build) {
        artifact()["build"] = build;
        artifact()["helperCodeIdentity"] = helperIdentityFor(std::to_string(build));
        if (evidence().contains("releaseTargetArtifactIdentity")) {
            evidence()["releaseTargetArtifactIdentity"] = artifact();
        }
    }

    // Every release-transition member: the installed artifact replaced a
    // build 4241 one, admitted a second before the installation.
    void addTransition() {
        Json& e = evidence();
        e["releaseTransitionID"] = e["operationID"];
        e["releaseAuthorizationDigest"] = repeated('4', 64);
        e["releaseTransitionReceiptDigest"] = repeated('5', 64);
        e["releaseSignedEnvelopeDigest"] = repeated('4', 64);
        e["releaseAdmittedAtMilliseconds"] = e["installedAtMilliseconds"].get<std::int64_t>() - 1000;
        e["releaseCurrentArtifactIdentity"] = artifactOf(4241);
        e["releaseTargetArtifactIdentity"] = artifact();
    }

    static OrderedJson ordered(const Json& value, const std::vector<std::string>& order) {
        OrderedJson out = OrderedJson::object();
        std::vector<std::string> keys = order;
        // A member the format does not name goes where byte order puts it.
        for (const auto& [key, member] : value.items()) {
            if (std::find(order.begin(), order.end(), key) != order.end()) continue;
            auto at = std::find_if(keys.begin(), keys.end(), [&](const std::string& k) { return key < k; });
            keys.insert(at, key);
        }
        for (const auto& key : keys) {
            if (!value.contains(key)) continue;
            const Json& member = value.at(key);
            if (key == "evidence" && member.is_object()) {
                out[key] = ordered(member, kEvidenceOrder);
            } else if ((key == "artifact" || key == "releaseCurrentArtifactIdentity" ||
                        key == "releaseTargetArtifactIdentity") &&
                       member.is_object()) {
                out[key] = ordered(member, kArtifactOrder);
            } else if (key == "artifactBuildIdentity" && member.is_object()) {
                out[key] = ordered(member, kBuildIdentityOrder);
            } else {
                out[key] = OrderedJson::parse(member.dump());
            }
        }
        return out;
    }

    static std::string write(const OrderedJson& value) {
        platform::json::CanonicalJsonOptions options;
        options.keyOrder = platform::json::KeyOrder::listed;
        return platform::json::writeCanonical(value, options);
    }

    std::string evidenceText() const { return write(ordered(receipt.at("evidence"), kEvidenceOrder)); }

    std::string text() const {
        Json full = receipt;
        if (buildIdentityOverride) {
            full["artifactBuildIdentity"] = *buildIdentityOverride;
        } else {
            const Json& a = receipt.at("evidence").at("artifact");
            full["artifactBuildIdentity"] = Json{{"appBuild", a.at("build").dump()},
                                                 {"appCodeDigest", a.at("appCodeDigest")},
                                                 {"helperCodeIdentity", a.at("helperCodeIdentity")},
                                                 {"helperCodeDigest", a.at("helperCodeDigest")},
                                                 {"fsKitCodeIdentity", a.at("fsKitCodeIdentity")},
                                                 {"fsKitCodeDigest", a.at("fsKitCodeDigest")},
                                                 {"verifierCodeDigest", a.at("verifierCodeDigest")}};
        }
        full["evidenceDigest"] = digestOverride ? *digestOverride : platform::crypto::Sha256::hex(evidenceText());
        return write(ordered(full, kReceiptOrder));
    }

    // The same receipt, its marketing version padded so that the whole text
    // is exactly `size` bytes.
    std::string textOfSize(std::size_t size) const {
        ReceiptDraft padded = *this;
        const std::size_t base = text().size();
        const std::string version = receipt.at("evidence").at("artifact").at("marketingVersion");
        if (size < base) throw std::logic_error("receipt larger than asked");
        // The version appears once in the evidence, which is digested, not repeated.
        padded.artifact()["marketingVersion"] = version + std::string(size - base, '0');
        std::string out = padded.text();
        if (out.size() != size) throw std::logic_error("padding missed the size");
        return out;
    }
};

// The descriptors this process has open now.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;  // includes the iterator's own, equally on every call
}

inline void writeReceipt(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    test_support::writeFile(path, text, mode);
}

inline bool setInodeFlags(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int current = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    current = (current & ~(FS_NODUMP_FL | FS_IMMUTABLE_FL)) | flags;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    ::close(fd);
    return ok;
}

// A private install root: "<tree>/install", mode 0700, holding a valid
// receipt of mode 0600, both belonging to this process's user and group.
struct LocalInstallRoot {
    test_support::TempTree tree;
    fs::path root() const { return tree.root() / "install"; }
    fs::path receipt() const { return root() / "installed-state.json"; }

    explicit LocalInstallRoot(const std::string& text = ReceiptDraft::valid().text()) {
        fs::create_directory(root());
        ::chmod(root().c_str(), 0700);
        writeReceipt(receipt(), text);
    }
};

// The production layout below a temporary system root, every directory
// with the mode the production table names and this process's owner and
// group (root, or root of the test's user namespace).
struct ProductionInstallRoot {
    test_support::TempTree tree;
    fs::path systemRoot() const { return tree.root() / "root"; }
    fs::path in(const std::string& logical) const { return systemRoot() / logical.substr(1); }
    fs::path installRoot() const { return in("/Library/Application Support/Quillbank/Trusted/install/v1"); }
    fs::path receipt() const { return installRoot() / "installed-state.json"; }

    explicit ProductionInstallRoot(const std::string& text = ReceiptDraft::valid().text()) {
        fs::create_directory(systemRoot());
        ::chmod(systemRoot().c_str(), 0755);
        const std::vector<std::pair<std::string, mode_t>> chain{
            {"/Library", 0755},
            {"/Library/Application Support", 0755},
            {"/Library/Application Support/Quillbank", 0755},
            {"/Library/Application Support/Quillbank/Trusted", 0700},
            {"/Library/Application Support/Quillbank/Trusted/install", 0700},
            {"/Library/Application Support/Quillbank/Trusted/install/v1", 0700}};
        for (const auto& [logical, mode] : chain) {
            fs::create_directory(in(logical));
            ::chmod(in(logical).c_str(), mode);
        }
        writeReceipt(receipt(), text);
    }
};

// How a check run as root ended: what its body answered, or why it could
// not run.
struct AsRootRun {
    std::optional<std::string> answer;
    std::string unavailableReason;
};

// Runs `body` as root: directly when this process is root, otherwise in a
// forked child that made itself root of a new user namespace (this user's
// files are root's there). The body answers a text the caller checks.
inline AsRootRun runAsRoot(const std::function<std::string()>& body) {
    if (::geteuid() == 0) return {body(), {}};
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    constexpr int kNoNamespace = 77;
    const auto answer = test_support::runInCrashingChildAnswering([&]() -> std::string {
        if (::unshare(CLONE_NEWUSER) != 0) ::_exit(kNoNamespace);
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.close();
            return static_cast<bool>(out);
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            ::_exit(kNoNamespace);
        }
        return body();
    });
    if (answer.status == kNoNamespace) {
        return {std::nullopt, "needs root: not root, and no user namespace could be entered (unshare -r)"};
    }
    if (answer.status != 0) return {"child ended with status " + std::to_string(answer.status), {}};
    return {answer.text, {}};
}

}  // namespace orvel::orvel_trusted_core::installed_receipt_test_support
