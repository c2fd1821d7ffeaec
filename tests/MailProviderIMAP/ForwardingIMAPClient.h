/*
 * Wraps another IMAPClient and passes each call overridden here to it with the same arguments,
 * returning its result unchanged and letting its exceptions through, since no call here catches.
 * The inner client is held by shared pointer, so a test can keep its own pointer to the same
 * object, such as a fake, and look at what reached it. A subclass replaces single overrides to
 * make one call fail or stall, and reaches the rest through inner_.
 */
#pragma once
// An IMAPClient that hands every call to another; tests override the calls they disturb.
#include <memory>

#include "MailProviderIMAP/IMAPClient.h"

namespace qh::test {

class ForwardingIMAPClient : public IMAPClient {
public:
    // Explicit, so a shared_ptr never turns into a forwarding client by accident. The pointer is
    // moved in and must not be null, because every forwarding call dereferences it without a
    // check.
    explicit ForwardingIMAPClient(std::shared_ptr<IMAPClient> inner) : inner_(std::move(inner)) {}

    void connect() override { inner_->connect(); }
    void login(const std::string& u, const std::string& p) override { inner_->login(u, p); }
    std::vector<MailboxEntry> listSpecialUseMailboxes() override { return inner_->listSpecialUseMailboxes(); }
    std::vector<MailboxEntry> listMailboxes(const std::string& p) override { return inner_->listMailboxes(p); }
    std::vector<MailboxEntry> listAllMailboxes() override { return inner_->listAllMailboxes(); }
    void createMailbox(const std::string& n) override { inner_->createMailbox(n); }
    SelectionStatus selectMailbox(const std::string& n) override { return inner_->selectMailbox(n); }
    std::vector<MessageSummary> fetchMessageInfosInUIDRange(UIDRange r) override {
        return inner_->fetchMessageInfosInUIDRange(r);
    }
    std::vector<MessageSummary> fetchNewMessageInfos(UID f) override { return inner_->fetchNewMessageInfos(f); }
    std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID f, const std::function<bool()>& w) override {
        return inner_->fetchNewMessageInfosWithTexts(f, w);
    }
    std::vector<MessageSummary> fetchMessageInfos(const UIDSet& u, bool b) override {
        return inner_->fetchMessageInfos(u, b);
    }
    std::vector<MessageSummary> fetchRecentMessageInfos(SequenceRange r) override {
        return inner_->fetchRecentMessageInfos(r);
    }
    std::map<UID, std::string> fetchBodyTexts(const UIDSet& u) override { return inner_->fetchBodyTexts(u); }
    std::optional<UID> highestUID() override { return inner_->highestUID(); }
    std::vector<UID> search(const IMAPSearchCriteria& c) override { return inner_->search(c); }
    std::vector<UID> searchMessageID(const std::string& m) override { return inner_->searchMessageID(m); }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override { return inner_->moveMessages(u, m); }
    std::optional<SelectionStatus> noop() override { return inner_->noop(); }
    std::string fetchMessage(UID u) override { return inner_->fetchMessage(u); }
    void disconnect() override { inner_->disconnect(); }
    bool canMove() override { return inner_->canMove(); }
    CopyUIDs copyMessages(const UIDSet& u, const std::string& m) override {
        return inner_->copyMessages(u, m);
    }
    void expungeMessages(const UIDSet& u, const UnmarkingHook& h) override { inner_->expungeMessages(u, h); }
    void markDeleted(const UIDSet& u, bool d) override { inner_->markDeleted(u, d); }
    std::vector<UID> presentUIDs(const UIDSet& u) override { return inner_->presentUIDs(u); }
    std::optional<SelectionStatus> statusOf(const std::string& m) override { return inner_->statusOf(m); }
    std::vector<MessageKey> fetchMessageIDs(UIDRange r, bool a) override { return inner_->fetchMessageIDs(r, a); }
    std::vector<MessageKey> fetchMessageKeys(const UIDSet& u) override { return inner_->fetchMessageKeys(u); }

    // Returns a reference to the member, so a test can reach the wrapped client after handing this
    // wrapper to a provider. The reference stays valid only as long as this object lives.
    const std::shared_ptr<IMAPClient>& inner() const { return inner_; }

protected:
    // Protected rather than private, so an overriding call in a subclass can forward through it
    // directly.
    std::shared_ptr<IMAPClient> inner_;
};

}  // namespace qh::test
