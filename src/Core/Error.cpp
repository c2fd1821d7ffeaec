#include "Core/Error.h"

#include <fmt/format.h>

namespace qh {

std::string describe(const std::exception& error) {
    if (auto* own = dynamic_cast<const Error*>(&error)) return own->description();
    return error.what();
}

std::string describeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string caseDescription(std::string_view name, std::initializer_list<std::string> payload) {
    std::string out(name);
    if (payload.size() == 0) return out;
    out += '(';
    bool first = true;
    for (const auto& part : payload) {
        if (!first) out += ", ";
        out += part;
        first = false;
    }
    out += ')';
    return out;
}

GenericError::GenericError(std::string domain, int code, std::string message)
    : Error(fmt::format("Error Domain={} Code={} \"{}\"", domain, code, message)),
      domain_(std::move(domain)),
      code_(code),
      message_(std::move(message)) {}

}  // namespace qh
