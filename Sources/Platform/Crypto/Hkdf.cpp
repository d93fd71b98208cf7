/*
 * Derives key bytes with HKDF-SHA256 through OpenSSL's KDF interface, which takes its inputs as a
 * parameter array. The length is checked first, so a bad request fails before the backend is
 * touched.
 */
#include "Platform/Crypto/Hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <array>
#include <vector>

#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto {

namespace {

inline constexpr std::size_t sha256Size = 32;
// HKDF numbers its output blocks with one byte starting at 1, so the limit is 255 blocks of 32
// bytes, or 8160.
inline constexpr std::size_t maxOutput = 255 * sha256Size;

// OSSL_PARAM wants a mutable pointer even for input it only reads.
void* mutableData(ByteView bytes) { return const_cast<unsigned char*>(detail::dataOrEmpty(bytes)); }

}  // namespace

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > maxOutput) {
        throw CryptoError(CryptoError::Case::invalidLength,
                          "HKDF-SHA256 output must be 1 to 8160 bytes, got " + std::to_string(length));
    }

    // An absent salt is HashLen zero bytes; spelled out so it never depends
    // on how the backend treats an empty one.
    static const std::array<std::uint8_t, sha256Size> zeroSalt{};
    // `salt` is only a view, so the zero bytes it is pointed at must outlive the derive call;
    // being static, they do.
    if (salt.empty()) {
        salt = zeroSalt;
    }

    detail::KdfPtr kdf(detail::checkNotNull(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), "EVP_KDF_fetch"));
    detail::KdfCtxPtr context(detail::checkNotNull(EVP_KDF_CTX_new(kdf.get()), "EVP_KDF_CTX_new"));

    char digest[] = "SHA256";
    std::vector<OSSL_PARAM> params;
    // The parameters store pointers, not copies, so `digest` and the views must stay alive until
    // the derivation. A size of 0 makes OpenSSL measure the string itself.
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(inputKeyMaterial), inputKeyMaterial.size()));
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size()));
    if (!info.empty()) {
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size()));
    }
    // The array carries no count; this entry marks its end.
    params.push_back(OSSL_PARAM_construct_end());

    Bytes output(length);
    detail::check(EVP_KDF_derive(context.get(), output.data(), output.size(), params.data()), "EVP_KDF_derive");
    return output;
}

}  // namespace orvel::platform::crypto
