#include "MailProviderIMAP/MimeText.h"

#include <gmime/gmime.h>

#include <mutex>

#include "Core/Text.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"

namespace qh::MimeText {
namespace {

void initGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Keeps text valid UTF-8 whatever a broken part claimed.
std::string validUTF8(const char* data, size_t size) {
    if (!data || size == 0) return {};
    gchar* fixed = g_utf8_make_valid(data, static_cast<gssize>(size));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

std::string decodedText(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GMimeStream* memory = g_mime_stream_mem_new();
    GMimeStream* filtered = g_mime_stream_filter_new(memory);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
        if (GMimeFilter* filter = g_mime_filter_charset_new(charset, "UTF-8")) {
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), filter);
            g_object_unref(filter);
        }
    }
    g_mime_data_wrapper_write_to_stream(content, filtered);
    g_mime_stream_flush(filtered);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    std::string text = validUTF8(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(filtered);
    g_object_unref(memory);
    return text;
}

void collect(GMimeObject* object, Bodies& bodies) {
    if (GMIME_IS_MESSAGE_PART(object)) return;  // an attached message is not this message's text
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(multipart, i), bodies);
        return;
    }
    if (!GMIME_IS_PART(object) || GMIME_IS_MULTIPART(object)) return;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (disposition && g_mime_content_disposition_is_attachment(disposition)) return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return;
    if (!bodies.plain && g_mime_content_type_is_type(type, "text", "plain")) {
        bodies.plain = decodedText(GMIME_PART(object));
    } else if (!bodies.html && g_mime_content_type_is_type(type, "text", "html")) {
        bodies.html = decodedText(GMIME_PART(object));
    }
}

}  // namespace

std::string decodeHeader(std::string_view raw) {
    initGMime();
    std::string input(raw);
    char* decoded = g_mime_utils_header_decode_text(nullptr, input.c_str());
    if (!decoded) return validUTF8(input.data(), input.size());
    std::string out = validUTF8(decoded, strlen(decoded));
    g_free(decoded);
    return out;
}

std::optional<Date> parseDate(std::string_view raw) {
    initGMime();
    std::string input(raw);
    GDateTime* time = g_mime_utils_header_decode_date(input.c_str());
    if (!time) return std::nullopt;
    const double seconds = static_cast<double>(g_date_time_to_unix(time));
    g_date_time_unref(time);
    return Date::fromUnix(seconds);
}

Bodies extractBodies(std::string_view rfc822) {
    initGMime();
    Bodies bodies;
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(rfc822.data(), rfc822.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        if (GMimeObject* body = g_mime_message_get_mime_part(message)) collect(body, bodies);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return bodies;
}

std::string bodyText(std::string_view rfc822) {
    auto bodies = extractBodies(rfc822);
    if (bodies.plain && !bodies.plain->empty()) return *bodies.plain;
    if (bodies.html && !bodies.html->empty()) return stripHTML(*bodies.html);
    return {};
}

}  // namespace qh::MimeText
