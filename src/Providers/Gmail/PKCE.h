#pragma once

#include <string>
#include <string_view>

namespace qh {

// RFC 7636 values for one sign-in. Random bytes come from OpenSSL's RAND_bytes.
std::string makeCodeVerifier();                    // 32 random bytes, base64url without "=" (43 chars)
std::string codeChallenge(std::string_view verifier); // S256 of the verifier, same encoding (43 chars)
std::string makeState();                           // 16 random bytes, same encoding (22 chars)

} // namespace qh
