/*
 * Runs IMAP commands straight through libetpan for the benchmarks. The constructor opens a TLS
 * connection, checks the server's certificate against a CA file, logs in and selects INBOX. Every
 * other method sends one or two commands on that same session and throws std::runtime_error when
 * one fails. The fetch helpers build libetpan fetch-type lists, send them with a UID or sequence
 * set, and count the answers or collect UIDs, freeing each libetpan list before returning. The
 * SEARCHRES methods send their text through rawCommand and rely on the server keeping "$" between
 * calls, so searchSavingFrom has to come before fetchSavedEnvelopes or moveSaved.
 */
#include "BareFetch.h"

#include <libetpan/libetpan.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <stdexcept>
#include <vector>

namespace qh::bench {
namespace {

// The server's chain must verify before the password goes out, here as everywhere.
void verify(mailimap* imap, const std::string& host, const std::string& caFile) {
    carray* chain = mailstream_get_certificate_chain(imap->imap_stream);
    // An absent or empty chain is rejected here, which also guarantees that certs[0] exists
    // further down.
    if (!chain || carray_count(chain) == 0) throw std::runtime_error("no certificate");
    std::vector<X509*> certs;
    for (unsigned i = 0; i < carray_count(chain); ++i) {
        auto* der = static_cast<MMAPString*>(carray_get(chain, i));
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der->str);
        // d2i_X509 builds a separate X509 from each DER string, so the chain can be freed right
        // after this loop while certs stays in use.
        certs.push_back(d2i_X509(nullptr, &p, static_cast<long>(der->len)));
    }
    mailstream_certificate_chain_free(chain);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, caFile.c_str());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Only the first certificate, the server's own, is checked, and no untrusted intermediates are
    // passed, so the path has to be built from what caFile holds.
    X509_STORE_CTX_init(ctx, store, certs[0], nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), host.c_str());
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    for (X509* c : certs) X509_free(c);
    if (!ok) throw std::runtime_error("certificate verification failed");
}

}  // namespace

BareSession::BareSession(const std::string& host, int port, const std::string& caFile, const std::string& user,
                         const std::string& password)
    : imap_(mailimap_new(0, nullptr)) {
    try {
        // Any result above MAILIMAP_NO_ERROR_NON_AUTHENTICATED is a failure; the lower greeting
        // codes all pass.
        if (mailimap_ssl_connect(imap_, host.c_str(), static_cast<uint16_t>(port)) > MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
            throw std::runtime_error("connect failed");
        verify(imap_, host, caFile);
        if (mailimap_login(imap_, user.c_str(), password.c_str()) != MAILIMAP_NO_ERROR) throw std::runtime_error("login");
        if (mailimap_select(imap_, "INBOX") != MAILIMAP_NO_ERROR) throw std::runtime_error("select");
    } catch (...) {
        // A destructor does not run when a constructor throws, so the mailimap made in the
        // initialiser list is freed here before the exception goes on.
        mailimap_free(imap_);
        throw;
    }
}

BareSession::~BareSession() {
    mailimap_logout(imap_);
    mailimap_free(imap_);
}

void BareSession::noop() {
    // The untagged answers to NOOP also refresh libetpan's selection info, including the
    // sel_exists that fetchNewestEnvelopes reads.
    if (mailimap_noop(imap_) != MAILIMAP_NO_ERROR) throw std::runtime_error("noop");
}

namespace {

// The items the provider fetches for a message summary.
mailimap_fetch_type* summaryItems() {
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
    // BODY.PEEK leaves \Seen unchanged, and the partial range from 0 to 1 MiB caps each raw
    // message; a shorter message comes whole.
    mailimap_fetch_type_new_fetch_att_list_add(
        type, mailimap_fetch_att_new_body_peek_section_partial(mailimap_section_new(nullptr), 0, 1u << 20));
    return type;
}

}  // namespace

std::vector<unsigned> BareSession::searchFrom(const std::string& text) {
    mailimap_search_key* key = mailimap_search_key_new_from(strdup(text.c_str()));
    clist* result = nullptr;
    const int rc = mailimap_uid_search(imap_, nullptr, key, &result);
    mailimap_search_key_free(key);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("search");
    std::vector<unsigned> uids;
    for (clistiter* it = clist_begin(result); it; it = clist_next(it))
        uids.push_back(*static_cast<uint32_t*>(clist_content(it)));
    mailimap_search_result_free(result);
    // The server's order is not relied on; sorting gives the ascending order that move expects.
    std::sort(uids.begin(), uids.end());
    return uids;
}

void BareSession::move(const std::vector<unsigned>& uids, const std::string& mailbox) {
    // Runs of neighbours as ranges, as any client would send them.
    mailimap_set* set = mailimap_set_new_empty();
    // Example: UIDs 3, 4, 5, 9, 10 become the intervals 3:5 and 9:10, one interval per run. The
    // input has to be ascending, or neighbours are missed and each UID goes as its own interval.
    for (size_t i = 0; i < uids.size();) {
        size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        mailimap_set_add_interval(set, uids[i], uids[j]);
        i = j + 1;
    }
    const int rc = mailimap_uid_move(imap_, set, mailbox.c_str());
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("move");
}

void BareSession::select(const std::string& mailbox) {
    if (mailimap_select(imap_, mailbox.c_str()) != MAILIMAP_NO_ERROR) throw std::runtime_error("select");
}

size_t BareSession::fetchMessageIDs(const std::string& mailbox, unsigned from) {
    select(mailbox);
    // 4294967295 is the largest 32-bit UID, so this covers every UID from `from` on. This call
    // leaves `mailbox` selected, so a later call meant for INBOX needs select("INBOX") first.
    mailimap_set* set = mailimap_set_new_interval(from, 4294967295u);
    clist* names = clist_new();
    clist_append(names, strdup("MESSAGE-ID"));
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(
        type, mailimap_fetch_att_new_body_peek_section(
                  mailimap_section_new_header_fields(mailimap_header_list_new(names))));
    clist* result = nullptr;
    const int rc = mailimap_uid_fetch(imap_, set, type, &result);
    mailimap_fetch_type_free(type);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("fetch");
    const size_t fetched = clist_count(result);
    mailimap_fetch_list_free(result);
    return fetched;
}

namespace {

mailimap_fetch_type* envelopeItems() {
    mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
    return type;
}

// One tagged command, its text after the tag, read back as libetpan reads its own; the untagged
// answers stay in the session's response info until the next command.
void rawCommand(mailimap* imap, const std::string& text) {
    // The tag, the text and CRLF are flushed before any reading, so the server has the whole line.
    // A failed write or an unreadable reply line throws, with the command named in the message.
    if (mailimap_send_current_tag(imap) != MAILIMAP_NO_ERROR ||
        mailstream_write(imap->imap_stream, text.data(), text.size()) == -1 ||
        mailstream_write(imap->imap_stream, "\r\n", 2) == -1 || mailstream_flush(imap->imap_stream) == -1 ||
        !mailimap_read_line(imap))
        throw std::runtime_error("sending " + text);
    mailimap_response* response = nullptr;
    if (mailimap_parse_response(imap, &response) != MAILIMAP_NO_ERROR)
        throw std::runtime_error("reading " + text);
    // Only a tagged OK counts as success; a tagged NO or BAD, or an untagged BYE as the final
    // response, throws after the response is freed.
    const bool ok =
        response->rsp_resp_done->rsp_type == MAILIMAP_RESP_DONE_TYPE_TAGGED &&
        response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type == MAILIMAP_RESP_COND_STATE_OK;
    mailimap_response_free(response);
    if (!ok) throw std::runtime_error("refused: " + text);
}

}  // namespace

size_t BareSession::fetchNewestEnvelopes(unsigned count) {
    const unsigned exists = imap_->imap_selection_info ? imap_->imap_selection_info->sel_exists : 0;
    if (exists == 0) return 0;
    // These are sequence numbers, not UIDs: with 100 messages and count 20 the set is 81:100, and
    // with 5 messages it is 1:5.
    mailimap_set* set = mailimap_set_new_interval(exists > count ? exists - count + 1 : 1, exists);
    mailimap_fetch_type* type = envelopeItems();
    clist* result = nullptr;
    const int rc = mailimap_fetch(imap_, set, type, &result);
    mailimap_fetch_type_free(type);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("fetch");
    const size_t fetched = clist_count(result);
    mailimap_fetch_list_free(result);
    return fetched;
}

std::vector<unsigned> BareSession::fetchFrom(unsigned from, bool bodies) {
    mailimap_set* set = mailimap_set_new_interval(from, 4294967295u);
    mailimap_fetch_type* type = bodies ? summaryItems() : envelopeItems();
    clist* result = nullptr;
    const int rc = mailimap_uid_fetch(imap_, set, type, &result);
    mailimap_fetch_type_free(type);
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("fetch");
    std::vector<unsigned> uids;
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        for (clistiter* item = clist_begin(att->att_list); item; item = clist_next(item)) {
            auto* a = static_cast<mailimap_msg_att_item*>(clist_content(item));
            // A UID range from:* still returns the highest UID even when it lies below `from`, an
            // IMAP rule. This check keeps, for example, from 41 with the last UID at 40 from
            // reporting UID 40.
            if (a->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && a->att_data.att_static->att_type == MAILIMAP_MSG_ATT_UID &&
                a->att_data.att_static->att_data.att_uid >= from)
                uids.push_back(a->att_data.att_static->att_data.att_uid);
        }
    }
    mailimap_fetch_list_free(result);
    return uids;
}

void BareSession::searchSavingFrom(const std::string& text) {
    // `text` goes inside the quotes without escaping, so it must not contain a double quote or a
    // backslash.
    rawCommand(imap_, "UID SEARCH RETURN (SAVE) FROM \"" + text + "\"");
}

size_t BareSession::fetchSavedEnvelopes() {
    rawCommand(imap_, "UID FETCH $ (UID ENVELOPE INTERNALDATE)");
    // The FETCH answers are untagged, so they are counted from the response info that rawCommand
    // leaves behind; when there is no FETCH list the count is 0.
    return imap_->imap_response_info && imap_->imap_response_info->rsp_fetch_list
               ? clist_count(imap_->imap_response_info->rsp_fetch_list)
               : 0;
}

void BareSession::moveSaved(const std::string& mailbox) {
    rawCommand(imap_, "UID MOVE $ " + mailbox);
}

namespace {

// One UID FETCH of `uid` with the given items; returns the octets of the body sections that came,
// each of which goes to `sections` too when there is one.
size_t fetchOctets(mailimap* imap, unsigned uid, mailimap_fetch_type* type,
                   const std::function<void(std::string_view)>& sections = {}) {
    mailimap_set* set = mailimap_set_new_single(uid);
    clist* result = nullptr;
    const int rc = mailimap_uid_fetch(imap, set, type, &result);
    mailimap_set_free(set);
    // The fetch type is freed here on every path, so callers hand it over and must not use it or
    // free it again.
    mailimap_fetch_type_free(type);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("uid fetch");
    size_t octets = 0;
    for (clistiter* a = clist_begin(result); a; a = clist_next(a)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(a));
        for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
            if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC &&
                item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_BODY_SECTION)
            {
                const mailimap_msg_att_body_section* body = item->att_data.att_static->att_data.att_body_section;
                // Lengths are summed over every body section of every message in the answer; UID
                // and BODYSTRUCTURE items add nothing.
                octets += body->sec_length;
                if (sections) sections(std::string_view(body->sec_body_part, body->sec_length));
            }
        }
    }
    mailimap_fetch_list_free(result);
    return octets;
}

}  // namespace

size_t BareSession::fetchStructureAndSection(unsigned uid, const std::string& section,
                                             const std::function<void(std::string_view)>& octets) {
    mailimap_fetch_type* structure = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(structure, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(structure, mailimap_fetch_att_new_bodystructure());
    // The result is dropped and is 0, since this answer holds no body section; the call only pays
    // for the round trip a client makes before it picks a part.
    fetchOctets(imap_, uid, structure);
    clist* numbers = clist_new();
    // The dotted section is split into part numbers: "1.2" gives 1 (dot at 1), then 2 (the end at
    // 3); "1" gives just 1.
    for (size_t at = 0; at < section.size();) {
        const size_t dot = std::min(section.find('.', at), section.size());
        auto* number = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
        *number = static_cast<uint32_t>(std::stoul(section.substr(at, dot - at)));
        clist_append(numbers, number);
        at = dot + 1;
    }
    mailimap_fetch_type* text = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(text, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(
        text, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_part(mailimap_section_part_new(numbers))));
    return fetchOctets(imap_, uid, text, octets);
}

size_t BareSession::fetchWhole(unsigned uid) {
    mailimap_fetch_type* whole = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(whole, mailimap_fetch_att_new_uid());
    // A section with no part and no header selector is BODY.PEEK[], the whole raw message.
    mailimap_fetch_type_new_fetch_att_list_add(whole, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    return fetchOctets(imap_, uid, whole);
}

}  // namespace qh::bench
