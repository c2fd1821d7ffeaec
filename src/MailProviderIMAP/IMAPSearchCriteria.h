#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qh {

using UID = uint32_t;
inline constexpr UID maxUID = 4294967295u;

// A search condition tree over one mailbox.
class IMAPSearchCriteria {
public:
    enum class Kind { uidGreaterThan, from, to, subject, body, all, any };

    static IMAPSearchCriteria uidGreaterThan(UID uid);
    static IMAPSearchCriteria from(std::string text) { return {Kind::from, std::move(text)}; }
    static IMAPSearchCriteria to(std::string text) { return {Kind::to, std::move(text)}; }
    static IMAPSearchCriteria subject(std::string text) { return {Kind::subject, std::move(text)}; }
    static IMAPSearchCriteria body(std::string text) { return {Kind::body, std::move(text)}; }
    static IMAPSearchCriteria all(std::vector<IMAPSearchCriteria> items);
    static IMAPSearchCriteria any(std::vector<IMAPSearchCriteria> items);

    Kind kind() const { return kind_; }
    UID uid() const { return uid_; }
    const std::string& text() const { return text_; }
    const std::vector<IMAPSearchCriteria>& items() const { return items_; }

    // Texts compare under canonical equivalence.
    bool operator==(const IMAPSearchCriteria& other) const;

private:
    IMAPSearchCriteria(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    UID uid_ = 0;
    std::string text_;
    std::vector<IMAPSearchCriteria> items_;
};

}  // namespace qh
