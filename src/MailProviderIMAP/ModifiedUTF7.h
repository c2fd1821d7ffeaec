#pragma once

#include <string>
#include <string_view>

namespace qh::ModifiedUTF7 {

// Mailbox names travel in modified UTF-7 (RFC 3501, 5.1.3). Everything outside printable ASCII,
// control characters included, is base64-encoded, so the result is always printable ASCII.
std::string encode(std::string_view utf8);
// Invalid input is returned unchanged.
std::string decode(std::string_view wire);

}  // namespace qh::ModifiedUTF7
