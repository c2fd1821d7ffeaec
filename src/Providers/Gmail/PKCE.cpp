#include "Providers/Gmail/PKCE.h"

#include "Providers/Gmail/Base64.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace qh {

namespace {
std::string randomBytes(int count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw std::runtime_error("the secure random generator failed");
    return bytes;
}
} // namespace

std::string makeCodeVerifier() { return base64URLEncodeUnpadded(randomBytes(32)); }

std::string codeChallenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64URLEncodeUnpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string makeState() { return base64URLEncodeUnpadded(randomBytes(16)); }

} // namespace qh
