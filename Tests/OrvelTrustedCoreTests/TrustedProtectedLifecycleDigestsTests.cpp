/*
 * Checks how lifecycle records and requests for mounts, rebinds, acquires, renews and releases
 * turn into SHA-256 digests. Fixed records with short member values go through the digest
 * functions, and the results are held against preimages written out by hand and hashes taken
 * outside this code. Further tests feed the same values in as IPC requests, then change one input
 * at a time to see which digests move. The last test covers text that cannot be encoded. The
 * fixtures are shared, so a value changed in one of them has to be changed in the preimages, the
 * hashes and the matching requests too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDigests.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_digests_tests {

using Digests = TrustedProtectedDigests;

// Short member values, so that each preimage below can be written out by
// hand from the member tables.
TrustedProtectedMountRecord digestMount() {
    // The string values differ from one another, so a digest that read the wrong member would hash
    // different text and fail. The requestDigest and mountID set here stand in for stored results;
    // neither appears in a mount preimage.
    TrustedProtectedMountRecord m;
    m.requestDigest = "rd";
    m.mountID = "mid";
    m.requestID = "r1";
    m.accountID = "acct";
    m.checkoutID = "co";
    m.mountInstanceID = "mi";
    m.namespaceID = "ns";
    m.operatingSystemVersion = "15.4";
    m.capabilityEvidenceHash = "ce";
    m.peerPrincipalID = "pp";
    m.peerInstanceID = "pi";
    m.peerCodeIdentity = "code";
    m.approvalID = "ap";
    m.mountIncarnationID = "inc";
    m.rebindCapability = "cap";
    m.activePeerSessionBindingHash = "bind";
    return m;
}

// These records are filled by position, and neighbouring members are mostly strings, so two
// swapped values would still compile. The preimages show the order: here r2 is the request ID, mid
// the mount, inc the incarnation, then the previous and the new binding hash. The outer values, rd
// and rh, are stored hashes that enter no preimage.
const TrustedProtectedRebindRecord kDigestRebind{"rd", "r2", "mid", "inc", "prev", "bind", "rh"};
// Of these values, the digest, the lease ID lid and the final time 1700000030000 are missing from
// the acquire preimage; 30000 is the lease length that it does contain.
const TrustedProtectedAcquireRecord kDigestAcquire{"rd", "r3", "mid", "lid", "view", "inc", 30000, 1700000030000};
const TrustedProtectedRenewRecord kDigestRenew{"rd", "r4", "mid", "lid", 60000, 1700000060000};
const TrustedProtectedReleaseRecord kDigestRelease{"rd", "r5", "mid", "lid"};

// The session fields every request carries; they are in no digest but the
// rebind's binding hash.
template <typename Request>
Request withSession(Request request, std::string requestID) {
    // The request comes in by value, so the caller's object is untouched and the filled copy is
    // returned. The binding hash must stay "bind" to match kDigestRebind, because the rebind
    // comparison relies on it.
    request.sessionID = "session-1";
    request.peerSessionBindingHash = "bind";
    request.requestID = std::move(requestID);
    request.sequence = 42;
    return request;
}

struct DigestRow {
    const char* name;
    // Held as a callable, so the digest is computed inside the checking loop and a mismatch is
    // reported under the row's name.
    std::function<std::string()> digest;
    std::string preimage;
    // SHA-256 of the preimage, taken with sha256sum.
    std::string expected;
};

TEST(TrustedProtectedLifecycleDigests, PreimagesWrittenFromTheMemberTables) {
    // The adjacent raw strings join into one line of JSON without spaces, with keys in ascending
    // order and integers unquoted; one extra byte would give another hash. Key spelling differs
    // from the members, as with accountId for accountID and osVersion for operatingSystemVersion.
    // The mount ID nests the request fields in an object of their own, without a purpose, and
    // keeps peerCodeIdentity outside it. In the last row the argument holds a real line feed,
    // while the raw string holds the two characters of its escape.
    const std::vector<DigestRow> rows = {
        {"mount request", [] { return Digests::mountRequest(digestMount()); },
         R"({"accountId":"acct","adapter":"fskit","capabilityEvidenceHash":"ce","checkoutId":"co",)"
         R"("mountInstanceId":"mi","namespaceId":"ns","osVersion":"15.4","peerCodeIdentity":"code",)"
         R"("platform":"macos","purpose":"trusted-native-mount-request-v1","requestId":"r1"})",
         "c59020e4a3e6db75150e1c5ac8448da65a942bcc192de8c65ed103c8dac6b761"},
        {"mount ID", [] { return Digests::mountID(digestMount()); },
         R"({"approvalId":"ap","peerCodeIdentity":"code","peerInstanceId":"pi","peerPrincipalId":"pp",)"
         R"("purpose":"trusted-mount-binding","request":{"accountId":"acct","adapter":"fskit",)"
         R"("capabilityEvidenceHash":"ce","checkoutId":"co","mountInstanceId":"mi","namespaceId":"ns",)"
         R"("osVersion":"15.4","platform":"macos","requestId":"r1"},"version":2})",
         "e4f75230b1e45ea688ebf103dc4fa0658176199fd8ae45da4e7dcd63fb0e8c2b"},
        {"rebind request", [] { return Digests::rebindRequest(kDigestRebind, "cap"); },
         R"({"mountId":"mid","mountIncarnationId":"inc","peerSessionBindingHash":"bind",)"
         R"("previousPeerSessionBindingHash":"prev","purpose":"trusted-native-rebind-request-v1",)"
         R"("rebindCapability":"cap","requestId":"r2"})",
         "d43df499a435ae15ea4ac639d808cf55c2047e72003a5341c79f7d9ba74dd94a"},
        {"rebind receipt", [] { return Digests::rebindReceiptHash(kDigestRebind); },
         R"({"mountId":"mid","mountIncarnationId":"inc","peerSessionBindingHash":"bind",)"
         R"("previousPeerSessionBindingHash":"prev","purpose":"trusted-mount-rebind-receipt","requestId":"r2",)"
         R"("version":2})",
         "cf21c2e0ebb4c6af7a876e489a23b6d7fcbc6167f06653f4fdb71d7172646aae"},
        {"acquire request", [] { return Digests::acquireRequest(kDigestAcquire); },
         R"({"expectedViewHash":"view","holderMountIncarnationId":"inc","leaseMilliseconds":30000,)"
         R"("mountId":"mid","purpose":"trusted-native-acquire-request-v1","requestId":"r3"})",
         "14b79b654b06055eec5b0f22f91351d113e83d06b35a7005d52e9d406f27e28e"},
        {"lease ID", [] { return Digests::leaseID("mid", "r3", "inc"); },
         R"({"holderMountIncarnationId":"inc","mountId":"mid","purpose":"trusted-native-view-lease-v1",)"
         R"("requestId":"r3"})",
         "c7165ca7bfa9f376c0c11ca265660a5d9c0e341e16c05d30593132848dc04d55"},
        {"renew request", [] { return Digests::renewRequest(kDigestRenew, "inc"); },
         R"({"holderMountIncarnationId":"inc","leaseId":"lid","leaseMilliseconds":60000,"mountId":"mid",)"
         R"("purpose":"trusted-native-renew-request-v1","requestId":"r4"})",
         "d8641c01ea4f073f273048bf1b4d21ef8538187c572965c494d05de6fff0c454"},
        {"release request", [] { return Digests::releaseRequest(kDigestRelease, "inc"); },
         R"({"holderMountIncarnationId":"inc","leaseId":"lid","mountId":"mid",)"
         R"("purpose":"trusted-native-release-request-v1","requestId":"r5"})",
         "bae41d4bf39dc28eae40ee17e5b1d12425ee86035be5ab4818408487143f0d5e"},
        // "/" as itself, a line feed as backslash and "n".
        {"solidus and line feed", [] { return Digests::leaseID("m/1", "r\n1", "inc"); },
         R"({"holderMountIncarnationId":"inc","mountId":"m/1","purpose":"trusted-native-view-lease-v1",)"
         R"("requestId":"r\n1"})",
         "4db1cc00485687feeb2c6ef6bfb9df70de0512382084e654811ec717e36397d8"},
    };
    for (const auto& row : rows) {
        // This checks the row itself: the handwritten preimage must hash to the listed value. If
        // it holds and the next check fails, the digest function built a different preimage; if
        // both fail, look at the row or the hash routine first.
        EXPECT_EQ(trusted_ipc::TrustedIPCSHA256::hex(row.preimage), row.expected) << row.name;
        EXPECT_EQ(row.digest(), row.expected) << row.name;
    }
}

TEST(TrustedProtectedLifecycleDigests, RequestFormsEqualRecordForms) {
    const TrustedProtectedMountRecord mount = digestMount();
    // A mount request carries no peer code identity, so the digest function takes it as a second
    // argument; "code" below matches the record's member.
    auto mountRequest = withSession(trusted_ipc::TrustedXPCMountRequest{}, "r1");
    mountRequest.accountID = "acct";
    mountRequest.checkoutID = "co";
    mountRequest.mountInstanceID = "mi";
    mountRequest.namespaceID = "ns";
    mountRequest.operatingSystemVersion = "15.4";
    mountRequest.capabilityEvidenceHash = "ce";

    // The new binding hash is not set here because withSession has already put "bind" in the
    // request.
    auto rebind = withSession(trusted_ipc::TrustedXPCMountRebindRequest{}, "r2");
    rebind.mountID = "mid";
    rebind.mountIncarnationID = "inc";
    rebind.rebindCapability = "cap";
    rebind.previousPeerSessionBindingHash = "prev";

    // The holder's incarnation is not set on the request. It is passed as "inc" when the digest is
    // taken, whereas the record form of acquire reads it from the record.
    auto acquire = withSession(trusted_ipc::TrustedXPCAcquireRequest{}, "r3");
    acquire.mountID = "mid";
    acquire.expectedViewHash = "view";
    acquire.leaseMilliseconds = 30000;

    // For renew and release, both the request form and the record form take the incarnation as an
    // argument.
    auto renew = withSession(trusted_ipc::TrustedXPCRenewRequest{}, "r4");
    renew.mountID = "mid";
    renew.leaseID = "lid";
    renew.leaseMilliseconds = 60000;

    auto release = withSession(trusted_ipc::TrustedXPCReleaseRequest{}, "r5");
    release.mountID = "mid";
    release.leaseID = "lid";

    struct Row {
        const char* name;
        std::string request;
        std::string record;
    };
    // The digests are computed while the table is built, so each row already holds two finished
    // strings for the loop to compare.
    const std::vector<Row> rows = {
        {"mount", Digests::mountRequest(mountRequest, "code"), Digests::mountRequest(mount)},
        {"rebind", Digests::rebindRequest(rebind), Digests::rebindRequest(kDigestRebind, "cap")},
        {"acquire", Digests::acquireRequest(acquire, "inc"), Digests::acquireRequest(kDigestAcquire)},
        {"renew", Digests::renewRequest(renew, "inc"), Digests::renewRequest(kDigestRenew, "inc")},
        {"release", Digests::releaseRequest(release, "inc"), Digests::releaseRequest(kDigestRelease, "inc")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.request, row.record) << row.name;
        // A SHA-256 has 32 bytes, hence 64 hex digits. The length check also matters because a
        // failed encoding gives an empty string, and two empty strings would pass the equality
        // check above.
        EXPECT_EQ(row.request.size(), 64U) << row.name;
    }

    // The session identifier and sequence are in no digest.
    auto otherSession = mountRequest;
    // Three members change at once, yet the digest must stay equal, so the same mount request sent
    // again over another session keeps its digest.
    otherSession.sessionID = "session-2";
    otherSession.sequence = 7;
    otherSession.peerSessionBindingHash = "other";
    EXPECT_EQ(Digests::mountRequest(otherSession, "code"), Digests::mountRequest(mount));
    // The rebind's binding hash is.
    auto otherBinding = rebind;
    otherBinding.peerSessionBindingHash = "other";
    EXPECT_NE(Digests::rebindRequest(otherBinding), Digests::rebindRequest(rebind));
    // The last two checks show that values passed beside the request or record are really hashed
    // and not just accepted.
    EXPECT_NE(Digests::mountRequest(mountRequest, "other-code"), Digests::mountRequest(mount));
    EXPECT_NE(Digests::rebindRequest(kDigestRebind, "other-cap"), Digests::rebindRequest(kDigestRebind, "cap"));
}

TEST(TrustedProtectedLifecycleDigests, WhichFieldsEachValueCovers) {
    const TrustedProtectedMountRecord mount = digestMount();
    struct Row {
        const char* field;
        // Edits a copy of the mount record; the two flags say which of the two digests must then
        // differ from the unchanged record's.
        std::function<void(TrustedProtectedMountRecord&)> change;
        bool changesRequestDigest;
        bool changesMountID;
    };
    // The first three rows are approval and peer fields, which are in the mount ID but not in the
    // request digest. The next five are in neither, among them the stored requestDigest and
    // mountID, so both values can be recomputed from a finished record. The last three are in
    // both.
    const std::vector<Row> rows = {
        {"approvalID", [](auto& m) { m.approvalID = "ap2"; }, false, true},
        {"peerPrincipalID", [](auto& m) { m.peerPrincipalID = "pp2"; }, false, true},
        {"peerInstanceID", [](auto& m) { m.peerInstanceID = "pi2"; }, false, true},
        {"mountIncarnationID", [](auto& m) { m.mountIncarnationID = "inc2"; }, false, false},
        {"rebindCapability", [](auto& m) { m.rebindCapability = "cap2"; }, false, false},
        {"activePeerSessionBindingHash", [](auto& m) { m.activePeerSessionBindingHash = "b2"; }, false, false},
        {"requestDigest", [](auto& m) { m.requestDigest = "rd2"; }, false, false},
        {"mountID", [](auto& m) { m.mountID = "mid2"; }, false, false},
        {"peerCodeIdentity", [](auto& m) { m.peerCodeIdentity = "code2"; }, true, true},
        {"operatingSystemVersion", [](auto& m) { m.operatingSystemVersion = "15.5"; }, true, true},
        {"requestID", [](auto& m) { m.requestID = "r9"; }, true, true},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row keeps the changes from adding up, so a difference can come
        // only from the field named.
        TrustedProtectedMountRecord changed = mount;
        row.change(changed);
        // Comparing the inequality with the flag tests both directions: a covered field must
        // change the digest and an uncovered one must leave it alone.
        EXPECT_EQ(Digests::mountRequest(changed) != Digests::mountRequest(mount), row.changesRequestDigest)
            << row.field;
        EXPECT_EQ(Digests::mountID(changed) != Digests::mountID(mount), row.changesMountID) << row.field;
    }

    // The lease ID covers neither the lifetime nor the expected view.
    TrustedProtectedAcquireRecord longer = kDigestAcquire;
    // 31000 against the fixture's 30000 changes the acquire digest, while the three inputs of the
    // lease ID stay mid, r3 and inc. Two acquires that differ only in this way therefore name the
    // same lease but have different request digests.
    longer.leaseMilliseconds = 31000;
    TrustedProtectedAcquireRecord otherView = kDigestAcquire;
    otherView.expectedViewHash = "view2";
    EXPECT_NE(Digests::acquireRequest(longer), Digests::acquireRequest(kDigestAcquire));
    EXPECT_NE(Digests::acquireRequest(otherView), Digests::acquireRequest(kDigestAcquire));
    for (const auto& acquire : {longer, otherView}) {
        EXPECT_EQ(Digests::leaseID(acquire.mountID, acquire.requestID, acquire.holderMountIncarnationID),
                  Digests::leaseID("mid", "r3", "inc"));
    }

    // The receipt does not cover the capability; the record's stored digest
    // and receipt are not part of either value.
    TrustedProtectedRebindRecord stored = kDigestRebind;
    // A hash that took in its own stored value could not be recomputed from the record that holds
    // it, so both stored members are overwritten and both results must stay the same.
    stored.requestDigest = "other";
    stored.receiptHash = "other";
    EXPECT_EQ(Digests::rebindReceiptHash(stored), Digests::rebindReceiptHash(kDigestRebind));
    EXPECT_EQ(Digests::rebindRequest(stored, "cap"), Digests::rebindRequest(kDigestRebind, "cap"));
}

TEST(TrustedProtectedLifecycleDigests, TextThatIsNotUtf8GivesEmptyDigest) {
    // The byte 0xff never occurs in UTF-8. The failure is reported as an empty string and not as a
    // digest of altered text, so a caller has to test for empty before comparing digests.
    EXPECT_EQ(Digests::leaseID("mid", std::string("r\xff", 2), "inc"), "");
    TrustedProtectedMountRecord mount = digestMount();
    // 0xc3 opens a two-byte sequence, and here the second byte is absent. The account ID is part
    // of the request object nested in the mount ID, so this one bad member empties both digests.
    mount.accountID = std::string("\xc3", 1);
    EXPECT_EQ(Digests::mountRequest(mount), "");
    EXPECT_EQ(Digests::mountID(mount), "");
}

}  // namespace trusted_protected_lifecycle_digests_tests
}  // namespace orvel::trusted_core
