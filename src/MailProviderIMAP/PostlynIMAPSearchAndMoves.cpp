#include "MailProviderIMAP/PostlynIMAPClient.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/ModifiedUTF7.h"
#include "MailProviderIMAP/PostlynIMAPSession.h"

// Commands libetpan has no call for (SEARCHRES) are put together from its own exported parts.
extern "C" {
int mailimap_send_current_tag(mailimap* session);
int mailimap_token_send(mailstream* fd, const char* atom);
int mailimap_space_send(mailstream* fd);
int mailimap_crlf_send(mailstream* fd);
int mailimap_mailbox_send(mailstream* fd, const char* mailbox);
int mailimap_search_key_send(mailstream* fd, struct mailimap_search_key* key);
char* mailimap_read_line(mailimap* session);
int mailimap_parse_response(mailimap* session, struct mailimap_response** result);
}

namespace qh {

using namespace detail;

namespace {

// Control characters cannot be matched in a header and must never reach the wire unquoted.
std::string searchText(const std::string& text) {
    std::string out = text;
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

mailimap_search_key* libraryKey(const IMAPSearchKey& key) {
    auto text = [&] { return strdup(searchText(key.text).c_str()); };
    switch (key.kind) {
        case IMAPSearchKey::Kind::all: return mailimap_search_key_new_all();
        case IMAPSearchKey::Kind::from: return mailimap_search_key_new_from(text());
        case IMAPSearchKey::Kind::to: return mailimap_search_key_new_to(text());
        case IMAPSearchKey::Kind::subject: return mailimap_search_key_new_subject(text());
        case IMAPSearchKey::Kind::body: return mailimap_search_key_new_body(text());
        case IMAPSearchKey::Kind::conjunction: {
            clist* list = clist_new();
            for (const auto& k : key.keys) clist_append(list, libraryKey(k));
            return mailimap_search_key_new_multiple(list);
        }
        case IMAPSearchKey::Kind::disjunction:
            return mailimap_search_key_new_or(libraryKey(key.keys.at(0)), libraryKey(key.keys.at(1)));
    }
    return mailimap_search_key_new_all();
}

IMAPSearchKey combined(std::vector<IMAPSearchKey> keys) {
    if (keys.empty()) return IMAPSearchKey{};
    if (keys.size() == 1) return std::move(keys.front());
    return IMAPSearchKey{IMAPSearchKey::Kind::conjunction, {}, std::move(keys)};
}

}  // namespace

std::optional<std::vector<UID>> expandUIDSet(const mailimap_set* set, size_t limit) {
    std::vector<UID> out;
    if (!set) return out;
    bool tooMany = false;
    forEach<mailimap_set_item>(set->set_list, [&](mailimap_set_item* item) {
        if (tooMany || item->set_first > item->set_last) return;
        if (uint64_t{item->set_last} - item->set_first >= limit - std::min(limit, out.size())) {
            tooMany = true;
            return;
        }
        for (uint64_t u = item->set_first; u <= item->set_last; ++u) out.push_back(static_cast<UID>(u));
    });
    if (tooMany) return std::nullopt;
    return out;
}

std::string IMAPSearchKey::describe() const {
    switch (kind) {
        case Kind::all: return "ALL";
        case Kind::from: return "FROM " + text;
        case Kind::to: return "TO " + text;
        case Kind::subject: return "SUBJECT " + text;
        case Kind::body: return "BODY " + text;
        case Kind::conjunction:
        case Kind::disjunction: {
            std::string out = kind == Kind::conjunction ? "AND(" : "OR(";
            for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].describe();
            return out + ")";
        }
    }
    return {};
}

std::vector<IMAPSearchKey> PostlynIMAPClient::translateCriteria(const IMAPSearchCriteria& criteria,
                                                                std::optional<UIDSet>& uidSet) {
    using Kind = IMAPSearchCriteria::Kind;
    switch (criteria.kind()) {
        case Kind::uidGreaterThan:
            // Kept as a range marker; the search turns it into "u+1:4294967295".
            uidSet = UIDSet{};
            if (criteria.uid() != maxUID) uidSet->insert(criteria.uid() + 1);
            return {};
        case Kind::from: return {IMAPSearchKey{IMAPSearchKey::Kind::from, criteria.text(), {}}};
        case Kind::to: return {IMAPSearchKey{IMAPSearchKey::Kind::to, criteria.text(), {}}};
        case Kind::subject: return {IMAPSearchKey{IMAPSearchKey::Kind::subject, criteria.text(), {}}};
        case Kind::body: return {IMAPSearchKey{IMAPSearchKey::Kind::body, criteria.text(), {}}};
        case Kind::all: {
            std::vector<IMAPSearchKey> keys;
            for (const auto& item : criteria.items()) {
                auto sub = translateCriteria(item, uidSet);
                keys.insert(keys.end(), sub.begin(), sub.end());
            }
            if (keys.size() <= 1) return keys;
            return {combined(std::move(keys))};
        }
        case Kind::any: {
            std::vector<IMAPSearchKey> keys;
            for (const auto& item : criteria.items()) keys.push_back(combined(translateCriteria(item, uidSet)));
            if (keys.size() <= 1) return keys;
            IMAPSearchKey chain = keys[0];
            for (size_t i = 1; i < keys.size(); ++i) {
                chain = IMAPSearchKey{IMAPSearchKey::Kind::disjunction, {}, {std::move(chain), keys[i]}};
            }
            return {chain};
        }
    }
    return {};
}

namespace {

bool hasCapability(mailimap& imap, const char* name) { return mailimap_has_extension(&imap, const_cast<char*>(name)); }

// The translated keys as one search key: the UID range first, and ALL when there is nothing else.
mailimap_search_key* searchKeyOf(std::vector<IMAPSearchKey> keys, const std::optional<UIDSet>& uidSet) {
    clist* list = clist_new();
    if (uidSet) clist_append(list, mailimap_search_key_new_uid(mailimap_set_new_interval(*uidSet->begin(), maxUID)));
    if (keys.empty() && !uidSet) keys.push_back(IMAPSearchKey{});
    for (const auto& key : keys) clist_append(list, libraryKey(key));
    return mailimap_search_key_new_multiple(list);
}

// A search result's UIDs, ascending and each once.
std::vector<UID> sortedUIDs(clist* result) {
    std::vector<UID> uids;
    forEach<uint32_t>(result, [&](uint32_t* uid) { uids.push_back(*uid); });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

std::vector<UID> uidSearch(IMAPSession& session, mailimap_search_key* key) {
    mailimap& imap = live(session, "uid search");
    OwnedSearchResult result;
    // LITERAL+ sends every text as a literal, which carries UTF-8 and any character safely.
    if (hasCapability(imap, "LITERAL+")) {
        check(session, "uid search", mailimap_uid_search_literalplus(&imap, "UTF-8", key, &result.p));
    } else {
        check(session, "uid search", mailimap_uid_search(&imap, "UTF-8", key, &result.p));
    }
    return sortedUIDs(result.p);
}

// A COPYUID answer as source UID to destination UID; empty when the server said nothing usable
// or named more than `limit` messages.
CopyUIDs copyUIDsOf(uint32_t validity, const mailimap_set* source, const mailimap_set* destination, size_t limit) {
    const auto from = expandUIDSet(source, limit);
    const auto to = expandUIDSet(destination, limit);
    CopyUIDs result;
    if (!from || !to || from->size() != to->size() || validity == 0) return result;
    result.uidValidity = validity;
    for (size_t i = 0; i < from->size(); ++i) result.uids[(*from)[i]] = (*to)[i];
    return result;
}

}  // namespace

std::vector<UID> PostlynIMAPClient::search(const IMAPSearchCriteria& criteria) {
    std::optional<UIDSet> uidSet;
    auto keys = translateCriteria(criteria, uidSet);
    if (uidSet && uidSet->empty()) return {};  // nothing lies above 4294967295
    Serialised lock(mutex_, *server_);
    live(*server_, "uid search");
    OwnedSearchKey key(searchKeyOf(std::move(keys), uidSet));
    auto uids = uidSearch(*server_, key.p);
    if (uidSet) std::erase_if(uids, [&](UID u) { return u < *uidSet->begin(); });
    return uids;
}

std::vector<UID> PostlynIMAPClient::searchMessageID(const std::string& messageID) {
    Serialised lock(mutex_, *server_);
    OwnedSearchKey key(mailimap_search_key_new_header(strdup("Message-ID"), strdup(searchText(messageID).c_str())));
    return uidSearch(*server_, key.p);
}

namespace {

// Sends one tagged command of the selected state and reads its answer, as libetpan's own calls
// do; `failure` is the code of a refusal.
int customCommand(mailimap& imap, int failure, const std::function<int(mailstream*)>& arguments) {
    if (imap.imap_state != MAILIMAP_STATE_SELECTED) return MAILIMAP_ERROR_BAD_STATE;
    int r = mailimap_send_current_tag(&imap);
    if (r != MAILIMAP_NO_ERROR) return r;
    r = arguments(imap.imap_stream);
    if (r != MAILIMAP_NO_ERROR) return r;
    r = mailimap_crlf_send(imap.imap_stream);
    if (r != MAILIMAP_NO_ERROR) return r;
    if (mailstream_flush(imap.imap_stream) == -1) return MAILIMAP_ERROR_STREAM;
    if (!mailimap_read_line(&imap)) return MAILIMAP_ERROR_STREAM;
    mailimap_response* response = nullptr;
    r = mailimap_parse_response(&imap, &response);
    if (r != MAILIMAP_NO_ERROR) return r;
    const int state = response->rsp_resp_done->rsp_type == MAILIMAP_RESP_DONE_TYPE_TAGGED
                          ? response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type
                          : MAILIMAP_RESP_COND_STATE_BAD;
    mailimap_response_free(response);
    return state == MAILIMAP_RESP_COND_STATE_OK ? MAILIMAP_NO_ERROR : failure;
}

int sendTokens(mailstream* fd, std::initializer_list<const char*> tokens) {
    bool first = true;
    for (const char* token : tokens) {
        if (!first) {
            if (int r = mailimap_space_send(fd); r != MAILIMAP_NO_ERROR) return r;
        }
        first = false;
        if (int r = mailimap_token_send(fd, token); r != MAILIMAP_NO_ERROR) return r;
    }
    return MAILIMAP_NO_ERROR;
}

bool asciiOnly(const std::vector<IMAPSearchKey>& keys) {
    return std::all_of(keys.begin(), keys.end(), [](const IMAPSearchKey& k) {
        return std::all_of(k.text.begin(), k.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
               asciiOnly(k.keys);
    });
}

}  // namespace

std::optional<std::vector<UID>> PostlynIMAPClient::searchSaving(const IMAPSearchCriteria& criteria) {
    std::optional<UIDSet> uidSet;
    auto keys = translateCriteria(criteria, uidSet);
    // Texts go out as quoted strings here, which carry ASCII only; other searches use literals.
    if ((uidSet && uidSet->empty()) || !asciiOnly(keys)) return std::nullopt;
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid search");
    if (!hasCapability(imap, "SEARCHRES") || !hasCapability(imap, "MOVE")) return std::nullopt;
    OwnedSearchKey key(searchKeyOf(std::move(keys), uidSet));
    check(*server_, "uid search", customCommand(imap, MAILIMAP_ERROR_UID_SEARCH, [&](mailstream* fd) {
              int r = sendTokens(fd, {"UID", "SEARCH", "RETURN", "(SAVE)"});
              if (r == MAILIMAP_NO_ERROR) r = mailimap_space_send(fd);
              return r == MAILIMAP_NO_ERROR ? mailimap_search_key_send(fd, key.p) : r;
          }));
    // "$" as the server keeps it: mail arriving meanwhile is in it exactly when it is listed here.
    check(*server_, "uid search", customCommand(imap, MAILIMAP_ERROR_UID_SEARCH, [&](mailstream* fd) {
              return sendTokens(fd, {"UID", "SEARCH", "UID", "$"});
          }));
    std::vector<UID> uids;
    if (imap.imap_response_info) {
        OwnedSearchResult result(imap.imap_response_info->rsp_search_result);
        imap.imap_response_info->rsp_search_result = nullptr;
        uids = sortedUIDs(result.p);
    }
    if (uidSet) std::erase_if(uids, [&](UID u) { return u < *uidSet->begin(); });
    return uids;
}

CopyUIDs PostlynIMAPClient::moveSaved(const std::string& mailbox) {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid move");
    const auto wire = ModifiedUTF7::encode(mailbox);
    check(*server_, "uid move", customCommand(imap, MAILIMAP_ERROR_UID_MOVE, [&](mailstream* fd) {
              int r = sendTokens(fd, {"UID", "MOVE", "$"});
              if (r == MAILIMAP_NO_ERROR) r = mailimap_space_send(fd);
              return r == MAILIMAP_NO_ERROR ? mailimap_mailbox_send(fd, wire.c_str()) : r;
          }));
    // COPYUID, as the server said it for the move.
    CopyUIDs result;
    if (!imap.imap_response_info) return result;
    forEach<mailimap_extension_data>(imap.imap_response_info->rsp_extension_list, [&](mailimap_extension_data* ext) {
        if (ext->ext_extension->ext_id != MAILIMAP_EXTENSION_UIDPLUS || ext->ext_type != MAILIMAP_UIDPLUS_RESP_CODE_COPY)
            return;
        const auto* copy = static_cast<mailimap_uidplus_resp_code_copy*>(ext->ext_data);
        const auto answer = copyUIDsOf(copy->uid_uidvalidity, copy->uid_source_set, copy->uid_dest_set, 1u << 20);
        if (answer.uidValidity == 0) return;
        result.uidValidity = answer.uidValidity;
        for (const auto& [from, to] : answer.uids) result.uids[from] = to;
    });
    return result;
}

namespace {

// UID COPY, with COPYUID when the server offers UIDPLUS; the lock is held.
CopyUIDs copyLocked(IMAPSession& session, const UIDSet& uids, const std::string& mailbox) {
    mailimap& imap = live(session, "uid copy");
    OwnedSet set(makeSet(uids));
    const auto wire = ModifiedUTF7::encode(mailbox);
    uint32_t validity = 0;
    mailimap_set* source = nullptr;
    mailimap_set* destination = nullptr;
    if (hasCapability(imap, "UIDPLUS")) {
        check(session, "uid copy",
              mailimap_uidplus_uid_copy(&imap, set.p, wire.c_str(), &validity, &source, &destination));
    } else {
        check(session, "uid copy", mailimap_uid_copy(&imap, set.p, wire.c_str()));
    }
    OwnedSet ownedSource(source);
    OwnedSet ownedDestination(destination);
    // An answer naming more messages than were copied is not believed.
    return copyUIDsOf(validity, source, destination, uids.size());
}

void storeDeleted(IMAPSession& session, const UIDSet& uids, bool add) {
    if (uids.empty()) return;
    mailimap& imap = live(session, "uid store");
    OwnedSet set(makeSet(uids));
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
    OwnedStoreAtt change(add ? mailimap_store_att_flags_new_add_flags_silent(flags)
                             : mailimap_store_att_flags_new_remove_flags_silent(flags));
    check(session, "uid store", mailimap_uid_store(&imap, set.p, change.p));
}

// The UIDs of these that the selected mailbox holds now (UID SEARCH UID), ascending; the lock is held.
std::vector<UID> presentLocked(IMAPSession& session, const UIDSet& uids) {
    std::vector<UID> present;
    for (const auto& batch : uidSetBatches(std::vector<UID>(uids.begin(), uids.end()))) {
        OwnedSearchKey key(mailimap_search_key_new_uid(makeSet(UIDSet(batch.begin(), batch.end()))));
        for (UID uid : uidSearch(session, key.p))
            if (uids.contains(uid)) present.push_back(uid);
    }
    std::sort(present.begin(), present.end());
    return present;
}

// Marks the messages \Deleted and expunges exactly them; the lock is held. With UIDPLUS that is
// UID EXPUNGE. Without it EXPUNGE takes every message marked \Deleted, so any other message so
// marked (by the user, in another client) loses its mark for that moment and gets it back after;
// `beforeUnmarking` hears which first. An expunge the server refuses leaves every mark as it was
// before: nothing of ours stays marked for another client's expunge to take. The server's OK is
// not taken for done: one that leaves any of them where they were (an ACL without the expunge
// right answers so) is a refusal too.
void expungeLocked(IMAPSession& session, const UIDSet& uids, const UnmarkingHook& beforeUnmarking) {
    if (uids.empty()) return;
    storeDeleted(session, uids, true);
    mailimap& imap = live(session, "uid expunge");
    std::vector<std::vector<UID>> others;
    const auto remarkOthers = [&] {
        for (const auto& batch : others) storeDeleted(session, UIDSet(batch.begin(), batch.end()), true);
    };
    // What the server said to the expunge, read before the commands after it replace it.
    std::string answer;
    const auto keepAnswer = [&] {
        if (session.imap && session.imap->imap_response) answer = session.imap->imap_response;
    };
    const auto checkRemoved = [&](const char* operation) {
        const auto left = presentLocked(session, uids);
        if (left.empty()) return;
        try {
            storeDeleted(session, UIDSet(left.begin(), left.end()), false);
        } catch (const std::exception&) {
            // The refusal is what the caller hears; a lost connection shows up next time.
        }
        throw ExpungeKeptError(operation,
                               "OK, yet " + std::to_string(left.size()) + " of " + std::to_string(uids.size()) +
                                   " messages are still there",
                               answer.empty() ? std::string() : "(" + answer + ")", left.size());
    };
    const auto checkExpunge = [&](const char* operation, int rc) {
        try {
            check(session, operation, rc);
        } catch (const std::exception&) {
            const auto error = std::current_exception();
            if (!localFailure(rc)) {
                try {
                    storeDeleted(session, uids, false);
                    remarkOthers();
                } catch (const std::exception&) {
                    // The refusal is what the caller hears; a lost connection shows up next time.
                }
            }
            std::rethrow_exception(error);
        }
    };
    if (hasCapability(imap, "UIDPLUS")) {
        OwnedSet set(makeSet(uids));
        checkExpunge("uid expunge", mailimap_uid_expunge(&imap, set.p));
        keepAnswer();
        checkRemoved("uid expunge");
        return;
    }
    // DELETED takes no argument: every other one is empty.
    OwnedSearchKey key(mailimap_search_key_new(
        MAILIMAP_SEARCH_KEY_DELETED, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, 0, nullptr, nullptr, nullptr));
    std::vector<UID> marked;
    for (UID uid : uidSearch(session, key.p))
        if (!uids.contains(uid)) marked.push_back(uid);
    if (!marked.empty() && beforeUnmarking) beforeUnmarking(marked);
    // However many and however scattered, each STORE fits a command line.
    others = uidSetBatches(marked);
    for (const auto& batch : others) storeDeleted(session, UIDSet(batch.begin(), batch.end()), false);
    checkExpunge("expunge", mailimap_expunge(&live(session, "expunge")));
    keepAnswer();
    remarkOthers();
    checkRemoved("expunge");
}

}  // namespace

CopyUIDs PostlynIMAPClient::moveMessages(const UIDSet& uids, const std::string& mailbox) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "uid move");
    if (!hasCapability(imap, "MOVE")) {
        // The standard way without MOVE.
        auto copied = copyLocked(*server_, uids, mailbox);
        expungeLocked(*server_, uids, {});
        return copied;
    }
    OwnedSet set(makeSet(uids));
    const auto wire = ModifiedUTF7::encode(mailbox);
    uint32_t validity = 0;
    mailimap_set* source = nullptr;
    mailimap_set* destination = nullptr;
    check(*server_, "uid move",
          mailimap_uidplus_uid_move(&imap, set.p, wire.c_str(), &validity, &source, &destination));
    OwnedSet ownedSource(source);
    OwnedSet ownedDestination(destination);
    // The move is done either way; an answer naming more messages than were moved is not believed.
    return copyUIDsOf(validity, source, destination, uids.size());
}

bool PostlynIMAPClient::canMove() {
    Serialised lock(mutex_, *server_);
    return hasCapability(live(*server_, "capability"), "MOVE");
}

CopyUIDs PostlynIMAPClient::copyMessages(const UIDSet& uids, const std::string& mailbox) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return copyLocked(*server_, uids, mailbox);
}

void PostlynIMAPClient::expungeMessages(const UIDSet& uids, const UnmarkingHook& beforeUnmarking) {
    Serialised lock(mutex_, *server_);
    expungeLocked(*server_, uids, beforeUnmarking);
}

std::vector<UID> PostlynIMAPClient::presentUIDs(const UIDSet& uids) {
    if (uids.empty()) return {};
    Serialised lock(mutex_, *server_);
    return presentLocked(*server_, uids);
}

void PostlynIMAPClient::markDeleted(const UIDSet& uids, bool deleted) {
    Serialised lock(mutex_, *server_);
    for (const auto& batch : uidSetBatches(std::vector<UID>(uids.begin(), uids.end())))
        storeDeleted(*server_, UIDSet(batch.begin(), batch.end()), deleted);
}

std::optional<SelectionStatus> PostlynIMAPClient::statusOf(const std::string& mailbox) {
    Serialised lock(mutex_, *server_);
    mailimap& imap = live(*server_, "status");
    const auto wire = ModifiedUTF7::encode(mailbox);
    mailimap_status_att_list* items = mailimap_status_att_list_new_empty();
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_UIDNEXT);
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_UIDVALIDITY);
    mailimap_status_att_list_add(items, MAILIMAP_STATUS_ATT_MESSAGES);
    mailimap_mailbox_data_status* result = nullptr;
    const int rc = mailimap_status(&imap, wire.c_str(), items, &result);
    mailimap_status_att_list_free(items);
    Owned<mailimap_mailbox_data_status, mailimap_mailbox_data_status_free> owned(result);
    check(*server_, "status", rc);
    SelectionStatus status;
    if (result) {
        forEach<mailimap_status_info>(result->st_info_list, [&](mailimap_status_info* info) {
            if (info->st_att == MAILIMAP_STATUS_ATT_UIDNEXT) status.uidNext = info->st_value;
            if (info->st_att == MAILIMAP_STATUS_ATT_UIDVALIDITY) status.uidValidity = info->st_value;
            if (info->st_att == MAILIMAP_STATUS_ATT_MESSAGES) status.messageCount = info->st_value;
        });
    }
    return status;
}

}  // namespace qh
