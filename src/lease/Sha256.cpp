/*
 * Hashes text with OpenSSL's one-shot EVP_Digest and writes the digest out as lower-case hex, two
 * characters per byte.
 */
#include "lease/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace lease {

std::string sha256_hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so byte 0x3c becomes "3" then "c", and a 32-byte SHA-256
        // digest gives 64 characters.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0f];
    }
    return out;
}

} // namespace lease
