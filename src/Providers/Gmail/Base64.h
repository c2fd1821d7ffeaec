#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qh {

std::string base64Encode(std::string_view bytes);
// Strict standard base64 (RFC 4648): padding required, nothing outside the alphabet.
std::optional<std::string> base64Decode(std::string_view text);

// Standard base64 with "+" -> "-", "/" -> "_" and every "=" removed.
std::string base64URLEncodeUnpadded(std::string_view bytes);
// Gmail body data: "-" -> "+", "_" -> "/", padded to a multiple of four, then strict decoding.
std::optional<std::string> base64URLDecode(std::string_view text);

} // namespace qh
