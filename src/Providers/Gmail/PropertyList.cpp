#include "Providers/Gmail/PropertyList.h"

#include "Core/Text.h"
#include "Providers/Gmail/Base64.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace qh {

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    for (const auto& [k, v] : dictionary)
        if (k == key) return &v;
    return nullptr;
}

namespace {

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    PropertyListValue document() {
        skipMisc();
        if (startsWith("<?xml")) skipPast("?>");
        skipMisc();
        if (startsWith("<!DOCTYPE")) skipPast(">");
        skipMisc();
        Tag plist = readTag();
        if (plist.name != "plist" || plist.closing) fail("expected <plist>");
        PropertyListValue root;
        if (plist.selfClosing) fail("empty property list");
        skipMisc();
        root = value(readTag());
        skipMisc();
        Tag end = readTag();
        if (end.name != "plist" || !end.closing) fail("expected </plist>");
        skipMisc();
        if (pos_ != s_.size()) fail("content after </plist>");
        return root;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false;
        bool selfClosing = false;
    };

    [[noreturn]] void fail(const std::string& what) {
        throw PropertyListError("The data couldn't be read because it isn't in the correct format (" + what +
                                " at offset " + std::to_string(pos_) + ").");
    }

    bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

    void skipPast(std::string_view p) {
        auto at = s_.find(p, pos_);
        if (at == std::string_view::npos) fail("unterminated markup");
        pos_ = at + p.size();
    }

    void skipMisc() {
        for (;;) {
            while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_])) != 0) ++pos_;
            if (startsWith("<!--"))
                skipPast("-->");
            else
                return;
        }
    }

    Tag readTag() {
        if (pos_ >= s_.size() || s_[pos_] != '<') fail("expected a tag");
        ++pos_;
        Tag tag;
        if (pos_ < s_.size() && s_[pos_] == '/') {
            tag.closing = true;
            ++pos_;
        }
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) != 0)) tag.name += s_[pos_++];
        if (tag.name.empty()) fail("expected a tag name");
        // attributes (e.g. version="1.0") are skipped
        char quote = 0;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
            ++pos_;
        }
        if (pos_ >= s_.size()) fail("unterminated tag");
        if (s_[pos_ - 1] == '/') tag.selfClosing = true;
        ++pos_;
        return tag;
    }

    std::string text(const std::string& element) {
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) fail("unterminated <" + element + ">");
            if (startsWith("<![CDATA[")) {
                pos_ += 9;
                auto end = s_.find("]]>", pos_);
                if (end == std::string_view::npos) fail("unterminated CDATA");
                out.append(s_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (s_[pos_] == '<') {
                Tag end = readTag();
                if (!end.closing || end.name != element) fail("expected </" + element + ">");
                return out;
            } else if (s_[pos_] == '&') {
                out += entity();
            } else {
                out += s_[pos_++];
            }
        }
    }

    std::string entity() {
        auto end = s_.find(';', pos_);
        if (end == std::string_view::npos) fail("bad entity");
        std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") return "<";
        if (name == "gt") return ">";
        if (name == "amp") return "&";
        if (name == "quot") return "\"";
        if (name == "apos") return "'";
        if (!name.empty() && name[0] == '#') {
            uint32_t cp = 0;
            std::from_chars_result r{};
            if (name.size() > 1 && (name[1] == 'x' || name[1] == 'X'))
                r = std::from_chars(name.data() + 2, name.data() + name.size(), cp, 16);
            else
                r = std::from_chars(name.data() + 1, name.data() + name.size(), cp, 10);
            if (r.ec != std::errc() || r.ptr != name.data() + name.size() || cp == 0 || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                fail("bad character reference");
            std::string utf8;
            appendUTF8(utf8, static_cast<char32_t>(cp));
            return utf8;
        }
        fail("unknown entity");
    }

    static std::string trimmed(const std::string& t) {
        size_t b = 0, e = t.size();
        while (b < e && std::isspace(static_cast<unsigned char>(t[b])) != 0) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1])) != 0) --e;
        return t.substr(b, e - b);
    }

    PropertyListValue value(const Tag& tag) {
        if (tag.closing) fail("unexpected </" + tag.name + ">");
        if (tag.name == "dict" || tag.name == "array") {
            // Each level costs a stack frame here and in the value's destructor.
            if (depth_ == propertyListMaximumDepth)
                fail("nested deeper than " + std::to_string(propertyListMaximumDepth) + " levels");
            ++depth_;
            PropertyListValue v = container(tag);
            --depth_;
            return v;
        }
        return leaf(tag);
    }

    PropertyListValue container(const Tag& tag) {
        PropertyListValue v;
        if (tag.name == "dict") {
            v.type = PropertyListValue::Type::dictionary;
            if (tag.selfClosing) return v;
            for (;;) {
                skipMisc();
                Tag t = readTag();
                if (t.closing && t.name == "dict") return v;
                if (t.name != "key" || t.closing) fail("expected <key>");
                std::string key = t.selfClosing ? std::string() : text("key");
                skipMisc();
                v.dictionary.emplace_back(std::move(key), value(readTag()));
            }
        }
        v.type = PropertyListValue::Type::array;
        if (tag.selfClosing) return v;
        for (;;) {
            skipMisc();
            Tag t = readTag();
            if (t.closing && t.name == "array") return v;
            v.array.push_back(value(t));
        }
    }

    PropertyListValue leaf(const Tag& tag) {
        PropertyListValue v;
        const std::string& n = tag.name;
        if (n == "true" || n == "false") {
            v.type = PropertyListValue::Type::boolean;
            v.boolean = n == "true";
            if (!tag.selfClosing) {
                skipMisc();
                Tag end = readTag();
                if (!end.closing || end.name != n) fail("expected </" + n + ">");
            }
            return v;
        }
        std::string content = tag.selfClosing ? std::string() : text(n);
        if (n == "string") {
            v.type = PropertyListValue::Type::string;
            v.text = std::move(content);
        } else if (n == "integer") {
            v.type = PropertyListValue::Type::integer;
            std::string t = trimmed(content);
            const char* b = t.data();
            if (!t.empty() && t[0] == '+') ++b;
            auto r = std::from_chars(b, t.data() + t.size(), v.integer);
            if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) fail("bad <integer>");
        } else if (n == "real") {
            v.type = PropertyListValue::Type::real;
            std::string t = trimmed(content);
            char* end = nullptr;
            v.real = std::strtod(t.c_str(), &end);
            if (t.empty() || end != t.c_str() + t.size()) fail("bad <real>");
        } else if (n == "date") {
            v.type = PropertyListValue::Type::date;
            v.text = trimmed(content);
        } else if (n == "data") {
            v.type = PropertyListValue::Type::data;
            std::string compact;
            for (char c : content)
                if (std::isspace(static_cast<unsigned char>(c)) == 0) compact += c;
            auto bytes = base64Decode(compact);
            if (!bytes) fail("bad <data>");
            v.text = std::move(*bytes);
        } else {
            fail("unknown element <" + n + ">");
        }
        return v;
    }

    std::string_view s_;
    size_t pos_ = 0;
    size_t depth_ = 0;
};

} // namespace

PropertyListValue parsePropertyList(std::string_view xml) { return Parser(xml).document(); }

} // namespace qh
