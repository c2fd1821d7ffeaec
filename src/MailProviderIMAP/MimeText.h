#pragma once
// MIME parsing over GMime. Only .cpp files include GMime (glib), never a header.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Core/Date.h"

namespace qh::MimeText {

// Header text past this many bytes is not read: no real header comes near it.
inline constexpr size_t maxHeaderLength = 64 * 1024;
// Charsets other than UTF-8 whose words one header decodes; words in any further charset stay as
// written. Each new charset may load a conversion module, and real headers use two or three.
inline constexpr size_t maxHeaderCharsets = 16;

// RFC 2047 encoded-words and raw 8-bit header text to UTF-8: a subject, or one display name.
std::string decodeHeader(std::string_view raw);
// An RFC 5322 date; none when it does not parse.
std::optional<Date> parseDate(std::string_view raw);

struct Bodies {
    std::optional<std::string> plain;  // decoded text of the first text/plain part, UTF-8
    std::optional<std::string> html;   // decoded text of the first text/html part, UTF-8
};
Bodies extractBodies(std::string_view rfc822);
// The plain-text part when it is not empty, else the HTML part reduced to text, else empty.
std::string bodyText(std::string_view rfc822);
// The text of one part, from its octets as the server sends them alone and the type, charset and
// transfer encoding its structure gives: what `bodyText` reads from a message of that one part.
std::string partText(std::string_view octets, std::string_view subtype, std::string_view charset,
                     std::string_view encoding);

}  // namespace qh::MimeText
