/*
 * Writes a session as a keyed JSON object and reads it back, leaving the nested access, node and
 * UUID forms to their own coders. The keys in the two methods must stay the same.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeSession.hpp"

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeKeyedUUID.hpp"

namespace orvel::trusted_ipc {

nlohmann::json TrustedVolumeSession::toJson() const {
    return nlohmann::json{{"access", access.toJson()},
                          {"volumeUUID", TrustedVolumeKeyedUUID::encode(volumeUUID)},
                          {"namespaceDigest", namespaceDigest},
                          {"root", root.toJson()},
                          {"readOnly", readOnly}};
}

TrustedVolumeSession TrustedVolumeSession::fromJson(const platform::json::JsonView& view) {
    TrustedVolumeSession session;
    // Members are read in this order, so the first bad one decides the error. A throw discards the
    // local session, and the caller never sees a half-filled one.
    session.access = TrustedVolumeAccess::fromJson(view.at("access"));
    session.volumeUUID = TrustedVolumeKeyedUUID::decode(view.at("volumeUUID"));
    session.namespaceDigest = view.string("namespaceDigest");
    session.root = TrustedVolumeNode::fromJson(view.at("root"));
    session.readOnly = view.boolean("readOnly");
    return session;
}

}  // namespace orvel::trusted_ipc
