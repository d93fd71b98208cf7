"""Builds the pinned envelope of OrvelEnvelopeDecryptorTests with the
`cryptography` package, independently of the C++ code. Documentation only:
nothing builds or runs it; its printed output is pasted into the test."""
import base64
import hashlib
import json

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

alice = X25519PrivateKey.from_private_bytes(
    bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
bob = X25519PrivateKey.from_private_bytes(
    bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))


def spki(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


plaintext = "Grüße aus der Ablage\n".encode()
logical_id = hashlib.sha256(plaintext).hexdigest()
scope_id = "scope-pinned"
dek = bytes(range(32))
wrap_nonce = bytes(range(0xA0, 0xAC))
body_nonce = bytes(range(0xB0, 0xBC))

shared = bob.exchange(alice.public_key())
kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"orvel-secret-v1").derive(shared)
sealed_dek = AESGCM(kek).encrypt(wrap_nonce, dek, None)
wrapped = wrap_nonce + sealed_dek[-16:] + sealed_dek[:-16]

aad = canonical({"logicalId": logical_id, "scopeId": scope_id}).encode()
sealed_body = AESGCM(dek).encrypt(body_nonce, plaintext, aad)

envelope = {
    "ciphertext": base64.b64encode(sealed_body[:-16]).decode(),
    "nonce": base64.b64encode(body_nonce).decode(),
    "tag": base64.b64encode(sealed_body[-16:]).decode(),
    "recipients": [{
        "recipientKeyId": hashlib.sha256(spki(alice.public_key()).encode()).hexdigest()[:32],
        "ephemeralPubDer": spki(bob.public_key()),
        "wrappedDek": base64.b64encode(wrapped).decode(),
    }],
}
print(json.dumps(envelope))
print(hashlib.sha256(canonical(envelope).encode()).hexdigest())
print(logical_id)
print(scope_id)
print(plaintext.decode())
