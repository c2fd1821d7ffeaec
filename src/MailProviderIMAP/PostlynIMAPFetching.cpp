#include "MailProviderIMAP/PostlynIMAPClient.h"

#include <libetpan/libetpan.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <new>
#include <set>

#include <fmt/format.h>

#include "Core/Text.h"
#include "MailProviderIMAP/IMAPMessageMapping.h"
#include "MailProviderIMAP/MimeText.h"
#include "MailProviderIMAP/PostlynIMAPSession.h"

namespace qh {

using namespace detail;

namespace {

std::string addressText(const mailimap_address* address) {
    std::optional<std::string> name;
    if (address->ad_personal_name) name = MimeText::decodeHeader(address->ad_personal_name);
    return IMAPMessageMapping::envelopeAddressText(name, address->ad_mailbox_name, address->ad_host_name).value_or("");
}

std::optional<Date> internalDate(const mailimap_date_time* t) {
    if (!t) return std::nullopt;
    std::tm tm{};
    tm.tm_year = t->dt_year - 1900;
    tm.tm_mon = t->dt_month - 1;
    tm.tm_mday = t->dt_day;
    tm.tm_hour = t->dt_hour;
    tm.tm_min = t->dt_min;
    tm.tm_sec = t->dt_sec;
    const int zone = t->dt_zone;  // +hhmm as a decimal number
    const int offset = (zone / 100) * 3600 + (zone % 100) * 60;
    return Date::fromUnix(static_cast<double>(timegm(&tm) - offset));
}

MessageSummary summaryOf(const mailimap_msg_att* att) {
    MessageSummary summary;
    summary.sequenceNumber = att->att_number;
    forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
        const mailimap_msg_att_static* s = item->att_data.att_static;
        switch (s->att_type) {
            case MAILIMAP_MSG_ATT_UID: summary.uid = s->att_data.att_uid; break;
            case MAILIMAP_MSG_ATT_INTERNALDATE: summary.internalDate = internalDate(s->att_data.att_internal_date); break;
            case MAILIMAP_MSG_ATT_ENVELOPE: {
                const mailimap_envelope* env = s->att_data.att_env;
                if (!env) break;
                if (env->env_subject) summary.subject = MimeText::decodeHeader(env->env_subject);
                if (env->env_message_id) summary.messageID = env->env_message_id;
                if (env->env_date) summary.date = MimeText::parseDate(env->env_date);
                if (env->env_from && env->env_from->frm_list && clist_count(env->env_from->frm_list) > 0) {
                    auto text = addressText(static_cast<mailimap_address*>(clist_content(clist_begin(env->env_from->frm_list))));
                    if (!text.empty()) summary.sender = std::move(text);
                }
                if (env->env_to) {
                    forEach<mailimap_address>(env->env_to->to_list, [&](mailimap_address* a) {
                        auto text = addressText(a);
                        if (!text.empty()) summary.recipients.push_back(std::move(text));
                    });
                }
                break;
            }
            case MAILIMAP_MSG_ATT_BODY_SECTION: {
                const auto* section = s->att_data.att_body_section;
                if (section && section->sec_body_part) {
                    summary.bodyText = MimeText::bodyText(std::string_view(section->sec_body_part, section->sec_length));
                }
                break;
            }
            default: break;
        }
    });
    return summary;
}

}  // namespace

namespace detail {

mailimap_set* makeSet(const UIDSet& uids) {
    mailimap_set* set = mailimap_set_new_empty();
    auto it = uids.begin();
    while (it != uids.end()) {
        UID first = *it;
        UID last = first;
        for (++it; it != uids.end() && last != maxUID && *it == last + 1; ++it) last = *it;
        mailimap_set_add_interval(set, first, last);
    }
    return set;
}

int fetchList(IMAPSession& session, bool byUID, mailimap_set* set, mailimap_fetch_type* type, OwnedFetchList& result) {
    mailimap& imap = live(session, byUID ? "uid fetch" : "fetch");
    if (result.p) mailimap_fetch_list_free(result.release());
    clist* list = nullptr;
    const int rc = byUID ? mailimap_uid_fetch(&imap, set, type, &list) : mailimap_fetch(&imap, set, type, &list);
    // After a refusal `list` may point at what the library has freed already.
    if (rc != MAILIMAP_NO_ERROR) return rc;
    result.p = list;
    // A NO after some of what was asked for passes for success with the library (Dovecot answers
    // so where it cannot read a message): it is the command's failure all the same.
    const std::string& tagged = session.meter.lastTaggedLine();
    const std::string refusal = std::to_string(imap.imap_tag) + " NO";
    if (tagged.size() >= refusal.size() && lowercased(tagged.substr(0, refusal.size())) == lowercased(refusal) &&
        (tagged.size() == refusal.size() || tagged[refusal.size()] == ' '))
        return byUID ? MAILIMAP_ERROR_UID_FETCH : MAILIMAP_ERROR_FETCH;
    return rc;
}

}  // namespace detail

namespace {

// A text part is read up to this many octets, so that a huge text cannot fill memory.
constexpr uint32_t maxBodyTextOctets = 1u << 20;
// Parts nested deeper than this are not looked into for the text.
constexpr size_t maxPartDepth = 32;
// A charset name is a short token; anything else the server says is not passed to the decoder.
constexpr size_t maxCharsetLength = 64;

// Where a message's text is, as its BODYSTRUCTURE tells, and how it is encoded.
struct TextPart {
    // Empty: the whole message, for one that is a single text part (its header costs little, and
    // the decoder then reads it exactly as it always has, broken mail included).
    std::vector<uint32_t> section;
    std::string subtype;  // "plain" or "html"
    std::string charset;  // a token, or empty
    std::string encoding;
};

bool isAttachment(const mailimap_body_ext_1part* ext) {
    return ext && ext->bd_disposition && ext->bd_disposition->dsp_type &&
           lowercased(ext->bd_disposition->dsp_type) == "attachment";
}

std::string charsetOf(const mailimap_body_fields* fields) {
    std::string found;
    if (!fields->bd_parameter) return found;
    forEach<mailimap_single_body_fld_param>(
        fields->bd_parameter->pa_list, [&](mailimap_single_body_fld_param* p) {
            if (found.empty() && p->pa_name && p->pa_value && lowercased(p->pa_name) == "charset")
                found = p->pa_value;
        });
    const bool token =
        found.size() <= maxCharsetLength && std::all_of(found.begin(), found.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_.:+", c);
        });
    return token ? found : std::string();
}

std::string encodingOf(const mailimap_body_fields* fields) {
    switch (fields->bd_encoding ? fields->bd_encoding->enc_type : MAILIMAP_BODY_FLD_ENC_7BIT) {
        case MAILIMAP_BODY_FLD_ENC_BASE64:
            return "base64";
        case MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE:
            return "quoted-printable";
        case MAILIMAP_BODY_FLD_ENC_7BIT:
            return "7bit";
        default:
            return "8bit";
    }
}

bool isEmptyTextPart(const mailimap_body* body) {
    if (!body || body->bd_type == MAILIMAP_BODY_MPART) return false;
    const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    return one && one->bd_type == MAILIMAP_BODY_TYPE_1PART_TEXT && one->bd_data.bd_type_text &&
           one->bd_data.bd_type_text->bd_fields && one->bd_data.bd_type_text->bd_fields->bd_size == 0;
}

// The first text/plain and text/html parts of a multipart message that are not attachments,
// outside attached messages, as the decoder picks them from a whole message. `unsplit` hears of
// a multipart whose only part is an empty text: what the server lists where it could not read the
// boundary (given in a parameter's extended form, say), though the decoder may.
void findTextParts(const mailimap_body* body, std::vector<uint32_t>& path, std::optional<TextPart>& plain,
                   std::optional<TextPart>& html, bool& unsplit) {
    if (!body || path.size() > maxPartDepth) return;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        if (!body->bd_data.bd_body_mpart) return;
        clist* parts = body->bd_data.bd_body_mpart->bd_list;
        if (parts && clist_count(parts) == 1 &&
            isEmptyTextPart(static_cast<const mailimap_body*>(clist_content(clist_begin(parts)))))
            unsplit = true;
        uint32_t number = 0;
        forEach<mailimap_body>(parts, [&](mailimap_body* part) {
            path.push_back(++number);
            findTextParts(part, path, plain, html, unsplit);
            path.pop_back();
        });
        return;
    }
    const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
    if (!one || one->bd_type != MAILIMAP_BODY_TYPE_1PART_TEXT || !one->bd_data.bd_type_text) return;
    if (isAttachment(one->bd_ext_1part)) return;
    const mailimap_body_type_text* text = one->bd_data.bd_type_text;
    if (!text->bd_media_text || !text->bd_fields) return;
    const std::string subtype = lowercased(text->bd_media_text);
    if (subtype != "plain" && subtype != "html") return;
    std::optional<TextPart>& slot = subtype == "plain" ? plain : html;
    if (slot) return;
    // An empty plain part gives way to the HTML one, as in a whole message.
    if (subtype == "plain" && text->bd_fields->bd_size == 0) return;
    slot = TextPart{path, subtype, charsetOf(text->bd_fields), encodingOf(text->bd_fields)};
}

std::optional<TextPart> textPartOf(const mailimap_body* body) {
    if (!body) return std::nullopt;
    if (body->bd_type != MAILIMAP_BODY_MPART) {
        // A single part that may be text (a type the server could not name included) is read whole.
        const mailimap_body_type_1part* one = body->bd_data.bd_body_1part;
        if (!one || one->bd_type == MAILIMAP_BODY_TYPE_1PART_MSG) return std::nullopt;
        if (one->bd_type == MAILIMAP_BODY_TYPE_1PART_BASIC && one->bd_data.bd_type_basic &&
            one->bd_data.bd_type_basic->bd_media_basic &&
            one->bd_data.bd_type_basic->bd_media_basic->med_type != MAILIMAP_MEDIA_BASIC_OTHER)
            return std::nullopt;
        return TextPart{};
    }
    std::vector<uint32_t> path;
    std::optional<TextPart> plain, html;
    bool unsplit = false;
    findTextParts(body, path, plain, html, unsplit);
    if (plain) return plain;
    if (html) return html;
    // The whole message, capped, as the decoder reads it.
    if (unsplit) return TextPart{};
    return std::nullopt;
}

std::string sectionKey(const std::vector<uint32_t>& section) {
    std::string key;
    for (uint32_t n : section) key += (key.empty() ? "" : ".") + std::to_string(n);
    return key;
}

mailimap_section* librarySection(const std::vector<uint32_t>& section) {
    if (section.empty()) return mailimap_section_new(nullptr);
    clist* ids = clist_new();
    for (uint32_t n : section) {
        // The library frees each number with free().
        auto* id = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t)));
        if (!id) throw std::bad_alloc();
        *id = n;
        clist_append(ids, id);
    }
    return mailimap_section_new_part(mailimap_section_part_new(ids));
}

// A part's text, from its octets as its structure describes them.
std::string decodedText(const TextPart& part, std::string_view octets) {
    if (part.section.empty()) return MimeText::bodyText(octets);
    return MimeText::partText(octets, part.subtype, part.charset, part.encoding);
}

// Reads the text of each message of `parts` (by UID), one UID FETCH per section in use, capped;
// `empty` hears of the parts that came back without a single octet.
void fetchTexts(IMAPSession& session, const std::map<UID, TextPart>& parts, std::map<UID, std::string>& texts,
                std::set<UID>* empty = nullptr, uint32_t cap = maxBodyTextOctets) {
    std::map<std::string, UIDSet> bySection;
    for (const auto& [uid, part] : parts) bySection[sectionKey(part.section)].insert(uid);
    for (const auto& [key, uids] : bySection) {
        OwnedSet set(makeSet(uids));
        OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
        mailimap_fetch_type_new_fetch_att_list_add(
            type.p, mailimap_fetch_att_new_body_peek_section_partial(
                        librarySection(parts.at(*uids.begin()).section), 0, cap));
        OwnedFetchList result;
        check(session, "uid fetch", fetchList(session, true, set.p, type.p, result));
        forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
            std::optional<UID> uid;
            std::string_view octets;
            forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
                if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
                const mailimap_msg_att_static* s = item->att_data.att_static;
                if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
                if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section &&
                    s->att_data.att_body_section->sec_body_part)
                    octets = std::string_view(s->att_data.att_body_section->sec_body_part,
                                              s->att_data.att_body_section->sec_length);
            });
            if (!uid || !uids.contains(*uid)) return;
            texts[*uid] = decodedText(parts.at(*uid), octets);
            if (octets.empty() && empty) empty->insert(*uid);
        });
    }
}

// The decoded texts of these parts, by UID.
std::map<UID, std::string> textsOf(IMAPSession& session, const std::map<UID, TextPart>& parts,
                                   uint32_t cap = maxBodyTextOctets) {
    std::map<UID, std::string> texts;
    std::set<UID> empty;
    fetchTexts(session, parts, texts, &empty, cap);
    // Where the server reads a broken part otherwise than the decoder would (no blank line after
    // its header, say, leaves it no octets), the whole message, capped, is read as before.
    std::map<UID, TextPart> whole;
    for (UID uid : empty)
        if (!parts.at(uid).section.empty()) whole[uid] = TextPart{};
    fetchTexts(session, whole, texts, nullptr, cap);
    return texts;
}

// The text part of each message, by UID, as its BODYSTRUCTURE in `result` tells.
void addTextParts(clist* result, std::map<UID, TextPart>& parts) {
    forEach<mailimap_msg_att>(result, [&](mailimap_msg_att* att) {
        std::optional<UID> uid;
        const mailimap_body* structure = nullptr;
        forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
            const mailimap_msg_att_static* s = item->att_data.att_static;
            if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
            if (s->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE) structure = s->att_data.att_bodystructure;
        });
        if (!uid) return;
        if (auto part = textPartOf(structure)) parts[*uid] = std::move(*part);
    });
}

// Summaries without the body; with `withStructure` the answer in `result` holds each message's
// BODYSTRUCTURE too, for `addTexts`.
std::vector<MessageSummary> fetchEnvelopes(IMAPSession& session, mailimap_set* set, bool byUID, bool withStructure,
                                           OwnedFetchList& result) {
    OwnedSet ownedSet(set);
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_envelope());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_internaldate());
    if (withStructure)
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_bodystructure());
    check(session, byUID ? "uid fetch" : "fetch", fetchList(session, byUID, ownedSet.p, type.p, result));
    std::vector<MessageSummary> summaries;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) { summaries.push_back(summaryOf(att)); });
    return summaries;
}

// Gives each summary the decoded text of its text part, found through the structures in `result`
// and fetched alone: attachments never come. Frees `result`.
void addTexts(IMAPSession& session, OwnedFetchList& result, std::vector<MessageSummary>& summaries) {
    std::map<UID, TextPart> parts;
    addTextParts(result.p, parts);
    mailimap_fetch_list_free(result.release());  // the structures are read; the texts come next
    std::vector<UID> uids;
    for (const auto& summary : summaries)
        if (summary.uid && parts.contains(*summary.uid)) uids.push_back(*summary.uid);
    std::sort(uids.begin(), uids.end());
    // In batches whose UID sets fit a command line, however scattered the UIDs.
    std::map<UID, std::string> texts;
    for (const auto& batch : uidSetBatches(uids)) {
        std::map<UID, TextPart> some;
        for (UID uid : batch) some.emplace(uid, parts.at(uid));
        texts.merge(textsOf(session, some));
    }
    for (auto& summary : summaries) {
        if (!summary.uid) continue;
        auto text = texts.find(*summary.uid);
        summary.bodyText = text == texts.end() ? std::string() : std::move(text->second);
    }
}

// Summaries without the body. With `withBodyText` (by UID only) each carries the decoded text of
// its text part.
std::vector<MessageSummary> fetchSummaries(IMAPSession& session, mailimap_set* set, bool byUID,
                                           bool withBodyText = false) {
    OwnedFetchList result;
    auto summaries = fetchEnvelopes(session, set, byUID, withBodyText, result);
    if (withBodyText) addTexts(session, result, summaries);
    return summaries;
}

}  // namespace

std::vector<MessageSummary> PostlynIMAPClient::fetchMessageInfosInUIDRange(UIDRange range) {
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, mailimap_set_new_interval(range.lower, range.upper), true);
}

std::vector<MessageSummary> PostlynIMAPClient::fetchNewMessageInfos(UID from) {
    Serialised lock(mutex_, *server_);
    // Never "n:*": with n above the highest UID the server returns the last message.
    auto summaries = fetchSummaries(*server_, mailimap_set_new_interval(from, maxUID), true);
    std::erase_if(summaries, [&](const MessageSummary& s) { return s.uid && *s.uid < from; });
    return summaries;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchNewMessageInfosWithTexts(UID from,
                                                                             const std::function<bool()>& textsWanted) {
    Serialised lock(mutex_, *server_);
    OwnedFetchList result;
    auto summaries = fetchEnvelopes(*server_, mailimap_set_new_interval(from, maxUID), true, true, result);
    std::erase_if(summaries, [&](const MessageSummary& s) { return s.uid && *s.uid < from; });
    if (!summaries.empty() && textsWanted()) addTexts(*server_, result, summaries);
    return summaries;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchMessageInfos(const UIDSet& uids, bool withBodyText) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, makeSet(uids), true, withBodyText);
}

namespace {

// The texts of these messages, by UID: their structures first, then each one's text part alone,
// up to `cap` octets. A UID the mailbox does not hold is left out.
std::map<UID, std::string> textsByStructure(IMAPSession& session, const UIDSet& uids, uint32_t cap) {
    OwnedSet set(makeSet(uids));
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_bodystructure());
    std::map<UID, TextPart> parts;
    {
        OwnedFetchList result;
        check(session, "uid fetch", fetchList(session, true, set.p, type.p, result));
        addTextParts(result.p, parts);
    }
    auto texts = textsOf(session, parts, cap);
    std::erase_if(texts, [&](const auto& entry) { return !uids.contains(entry.first); });
    return texts;
}

}  // namespace

std::map<UID, std::string> PostlynIMAPClient::fetchBodyTexts(const UIDSet& uids) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return textsByStructure(*server_, uids, maxBodyTextOctets);
}

std::optional<UID> PostlynIMAPClient::highestUID() {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "fetch");
    if (imap.imap_state != MAILIMAP_STATE_SELECTED || !imap.imap_selection_info) return std::nullopt;
    if (imap.imap_selection_info->sel_exists == 0) return std::nullopt;
    // "FETCH * (UID)": the last message by number has the highest UID.
    OwnedSet set(mailimap_set_new_single(0));
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    OwnedFetchList result;
    check(*server_, "fetch", fetchList(*server_, false, set.p, type.p, result));
    std::optional<UID> highest;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
        const auto uid = summaryOf(att).uid;
        if (uid && (!highest || *uid > *highest)) highest = uid;
    });
    return highest;
}

std::vector<MessageSummary> PostlynIMAPClient::fetchRecentMessageInfos(SequenceRange range) {
    Serialised lock(mutex_, *server_);
    return fetchSummaries(*server_, mailimap_set_new_interval(range.lower, range.upper), false);
}

namespace {

// The value of the one header field a HEADER.FIELDS section holds, unfolded and trimmed; a
// header longer than any Message-ID may be is not read.
std::string headerValue(std::string_view section) {
    if (section.size() > maxMessageIDHeaderLength) return {};
    const auto colon = section.find(':');
    if (colon == std::string_view::npos) return {};
    std::string value;
    for (char c : section.substr(colon + 1))
        if (c != '\r' && c != '\n') value += c == '\t' ? ' ' : c;
    return std::string(trimmed(value, TrimSet::whiteSpaceAndLineBreaks));
}

}  // namespace

namespace {

mailimap_fetch_att* headerFieldsAtt(std::initializer_list<const char*> fields) {
    clist* names = clist_new();
    for (const char* field : fields) clist_append(names, strdup(field));
    return mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header_fields(mailimap_header_list_new(names)));
}

// Whether the section answers the envelope's fields, not the Message-ID's.
bool isEnvelopeSection(const mailimap_section* section) {
    if (!section || !section->sec_spec || section->sec_spec->sec_type != MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT)
        return false;
    const mailimap_section_msgtext* text = section->sec_spec->sec_data.sec_msgtext;
    if (!text || !text->sec_header_list || !text->sec_header_list->hdr_list) return false;
    clistiter* first = clist_begin(text->sec_header_list->hdr_list);
    return first && clist_content(first) && strcasecmp(static_cast<const char*>(clist_content(first)), "MESSAGE-ID") != 0;
}

// A stable digest (FNV-1a, 64 bits, in hex) of the fields as the message holds them: a copy has
// the same bytes, and the digest outlives the process in the move journal.
std::string envelopeDigest(std::string_view fields) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : fields) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return fmt::format("{:016x}", hash);
}

// UID and Message-ID of the messages in the set, with internal date, size and envelope digest
// when asked; the lock is held.
std::vector<MessageKey> fetchKeys(IMAPSession& session, mailimap_set* uidSet, bool withArrival) {
    OwnedSet set(uidSet);
    OwnedFetchType type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_uid());
    if (withArrival) {
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_internaldate());
        mailimap_fetch_type_new_fetch_att_list_add(type.p, mailimap_fetch_att_new_rfc822_size());
        // What a copy's envelope digest is made of.
        mailimap_fetch_type_new_fetch_att_list_add(type.p, headerFieldsAtt({"DATE", "FROM", "TO", "SUBJECT"}));
    }
    mailimap_fetch_type_new_fetch_att_list_add(type.p, headerFieldsAtt({"MESSAGE-ID"}));
    OwnedFetchList result;
    check(session, "uid fetch", fetchList(session, true, set.p, type.p, result));
    std::vector<MessageKey> out;
    forEach<mailimap_msg_att>(result.p, [&](mailimap_msg_att* att) {
        std::optional<UID> uid;
        MessageKey key;
        forEach<mailimap_msg_att_item>(att->att_list, [&](mailimap_msg_att_item* item) {
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) return;
            const mailimap_msg_att_static* s = item->att_data.att_static;
            if (s->att_type == MAILIMAP_MSG_ATT_UID) uid = s->att_data.att_uid;
            if (s->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) key.size = s->att_data.att_rfc822_size;
            if (s->att_type == MAILIMAP_MSG_ATT_INTERNALDATE) {
                if (const auto date = internalDate(s->att_data.att_internal_date))
                    key.arrival = static_cast<int64_t>(date->toUnix());
            }
            if (s->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s->att_data.att_body_section &&
                s->att_data.att_body_section->sec_body_part) {
                const auto* section = s->att_data.att_body_section;
                const std::string_view bytes(section->sec_body_part, section->sec_length);
                if (isEnvelopeSection(section->sec_section))
                    key.envelope = envelopeDigest(bytes);
                else
                    key.messageID = headerValue(bytes);
            }
        });
        if (!uid) return;
        key.uid = *uid;
        out.push_back(std::move(key));
    });
    return out;
}

}  // namespace

std::vector<MessageKey> PostlynIMAPClient::fetchMessageIDs(UIDRange range, bool withArrival) {
    Serialised lock(mutex_, *server_);
    auto keys = fetchKeys(*server_, mailimap_set_new_interval(range.lower, range.upper), withArrival);
    // "n:m" with n above the highest UID returns the last message.
    std::erase_if(keys, [&](const MessageKey& key) { return key.uid < range.lower || key.uid > range.upper; });
    return keys;
}

std::vector<MessageKey> PostlynIMAPClient::fetchMessageKeys(const UIDSet& uids) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    auto keys = fetchKeys(*server_, makeSet(uids), true);
    std::erase_if(keys, [&](const MessageKey& key) { return !uids.contains(key.uid); });
    return keys;
}

namespace {

// An opened message is read up to this many octets of its text part: more than anyone reads, and
// a bound on what one answer may hold in memory.
constexpr uint32_t maxOpenedTextOctets = 64u << 20;

// The library keeps its read buffers at the size of the largest answer for the life of the
// session; after a long text they start small again.
void shrinkReadBuffers(mailimap& imap) {
    for (MMAPString** buffer : {&imap.imap_stream_buffer, &imap.imap_response_buffer}) {
        if (!*buffer || (*buffer)->allocated_len <= maxBodyTextOctets) continue;
        if (MMAPString* fresh = mmap_string_sized_new(0)) {
            mmap_string_free(*buffer);
            *buffer = fresh;
        }
    }
}

}  // namespace

std::string PostlynIMAPClient::fetchMessage(UID uid) {
    Serialised lock(mutex_, *server_);
    // The text part the poll would read, found through the structure: never an attachment.
    auto texts = textsByStructure(*server_, UIDSet{uid}, maxOpenedTextOctets);
    if (server_->imap) shrinkReadBuffers(*server_->imap);
    auto text = texts.find(uid);
    return text == texts.end() ? std::string() : std::move(text->second);
}

}  // namespace qh
