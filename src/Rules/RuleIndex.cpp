#include "Rules/RuleIndex.h"

#include <array>
#include <deque>

#include "Core/Text.h"

namespace qh {

// The phrases tested on one field, found in one pass over the field's caseless form with an
// Aho-Corasick automaton over bytes. Each occurrence is then held to whole characters as
// containsIgnoringCase holds it.
class PhraseMatcher {
public:
    void add(std::string_view phrase, uint32_t atom) {
        if (phrase.empty()) return;  // an empty phrase never matches
        std::string form = caselessForm(phrase);
        if (form.empty()) {
            unusual_.emplace_back(std::string(phrase), atom);
            return;
        }
        const auto [it, added] = patternIDs_.try_emplace(std::move(form), static_cast<uint32_t>(patterns_.size()));
        if (added) {
            patterns_.push_back(it->first);
            atoms_.emplace_back();
        }
        atoms_[it->second].push_back(atom);
    }

    void build() {
        patternIDs_.clear();
        classOf_.fill(0);
        for (const auto& pattern : patterns_)
            for (unsigned char byte : pattern)
                if (classOf_[byte] == 0) classOf_[byte] = static_cast<uint16_t>(++classCount_ - 1);
        size_t states = 1;
        for (const auto& pattern : patterns_) states += pattern.size();
        // A table past this size would cost more memory than searching phrase by phrase costs time.
        constexpr size_t kMaxTableEntries = size_t{1} << 22;
        if (patterns_.empty() || states * classCount_ > kMaxTableEntries) return;
        automaton_ = true;
        next_.assign(classCount_, -1);
        patternAt_.assign(1, -1);
        for (uint32_t id = 0; id < patterns_.size(); ++id) {
            int32_t state = 0;
            for (unsigned char byte : patterns_[id]) {
                int32_t& target = next_[static_cast<size_t>(state) * classCount_ + classOf_[byte]];
                if (target < 0) {
                    target = static_cast<int32_t>(patternAt_.size());
                    patternAt_.push_back(-1);
                    next_.resize(next_.size() + classCount_, -1);
                }
                state = next_[static_cast<size_t>(state) * classCount_ + classOf_[byte]];
            }
            patternAt_[static_cast<size_t>(state)] = static_cast<int32_t>(id);
        }
        // Breadth first: failure links, missing transitions filled in, and the link to the next
        // state down the failure chain where a phrase ends.
        std::vector<int32_t> failure(patternAt_.size(), 0);
        outputLink_.assign(patternAt_.size(), -1);
        std::deque<int32_t> queue;
        for (size_t c = 0; c < classCount_; ++c) {
            int32_t& target = next_[c];
            if (target < 0) target = 0;
            else queue.push_back(target);
        }
        while (!queue.empty()) {
            const int32_t state = queue.front();
            queue.pop_front();
            const auto fail = static_cast<size_t>(failure[static_cast<size_t>(state)]);
            outputLink_[static_cast<size_t>(state)] = patternAt_[fail] >= 0 ? static_cast<int32_t>(fail) : outputLink_[fail];
            for (size_t c = 0; c < classCount_; ++c) {
                int32_t& target = next_[static_cast<size_t>(state) * classCount_ + c];
                const int32_t fallback = next_[fail * classCount_ + c];
                if (target < 0) {
                    target = fallback;
                } else {
                    failure[static_cast<size_t>(target)] = fallback;
                    queue.push_back(target);
                }
            }
        }
    }

    bool empty() const { return patterns_.empty() && unusual_.empty(); }

    void markFound(std::string_view field, std::vector<uint8_t>& truth) const {
        for (const auto& [phrase, atom] : unusual_)
            if (containsIgnoringCase(field, phrase)) truth[atom] = 1;
        if (patterns_.empty()) return;
        thread_local CaselessText text;
        thread_local std::vector<uint8_t> found;
        text.assign(field);
        // The kept buffer must not pin one huge text in memory.
        struct Release {
            CaselessText& text;
            ~Release() {
                if (text.folded().size() > (size_t{1} << 20)) text.release();
            }
        } release{text};
        found.assign(patterns_.size(), 0);
        const std::string_view h = text.folded();
        auto mark = [&](uint32_t pattern, size_t end) {
            if (found[pattern] || !text.isWholeMatch(end - patterns_[pattern].size(), end)) return;
            found[pattern] = 1;
            for (uint32_t atom : atoms_[pattern]) truth[atom] = 1;
        };
        if (!automaton_) {
            for (uint32_t id = 0; id < patterns_.size(); ++id) {
                const std::string& p = patterns_[id];
                for (size_t at = h.find(p); at != std::string_view::npos && !found[id]; at = h.find(p, at + 1))
                    mark(id, at + p.size());
            }
            return;
        }
        const int32_t* next = next_.data();
        const size_t classes = classCount_;
        int32_t state = 0;
        for (size_t i = 0; i < h.size(); ++i) {
            state = next[static_cast<size_t>(state) * classes + classOf_[static_cast<unsigned char>(h[i])]];
            int32_t s = patternAt_[static_cast<size_t>(state)] >= 0 ? state : outputLink_[static_cast<size_t>(state)];
            for (; s >= 0; s = outputLink_[static_cast<size_t>(s)])
                mark(static_cast<uint32_t>(patternAt_[static_cast<size_t>(s)]), i + 1);
        }
    }

private:
    std::vector<std::string> patterns_;         // distinct caseless forms
    std::vector<std::vector<uint32_t>> atoms_;  // the clauses of each pattern
    std::unordered_map<std::string, uint32_t> patternIDs_;
    std::vector<std::pair<std::string, uint32_t>> unusual_;  // phrases without a form, asked one by one

    bool automaton_ = false;
    std::array<uint16_t, 256> classOf_{};  // 0: a byte no phrase holds
    size_t classCount_ = 1;
    std::vector<int32_t> next_;        // state * classCount_ + class
    std::vector<int32_t> patternAt_;   // the pattern ending at a state, or -1
    std::vector<int32_t> outputLink_;  // the next state down the failure chain where one ends, or -1
};

RuleIndex::RuleIndex(std::vector<Rule> rules)
    : rules_(std::move(rules)),
      fromName_(std::make_unique<PhraseMatcher>()),
      subject_(std::make_unique<PhraseMatcher>()),
      body_(std::make_unique<PhraseMatcher>()) {
    entries_.reserve(rules_.size());
    for (const Rule& rule : rules_) {
        entries_.push_back(RuleEntry{rule.combinator == Combinator::all, static_cast<uint32_t>(clauseAtoms_.size()),
                                     static_cast<uint32_t>(rule.clauses.size())});
        for (const RuleClause& clause : rule.clauses) clauseAtoms_.push_back(atomFor(clause));
    }
    atomsByClause_.clear();
    for (auto* matcher : {fromName_.get(), subject_.get(), body_.get()}) matcher->build();
}

RuleIndex::~RuleIndex() = default;

uint32_t RuleIndex::atomFor(const RuleClause& clause) {
    const auto kind = clause.kind();
    const bool address = kind == RuleClause::Kind::from || kind == RuleClause::Kind::to;
    std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
    if (address) key += clause.addressMatch().kind == AddressMatch::Kind::exact ? 'e' : 'd';
    key += address ? clause.addressMatch().value : clause.phrase();
    const auto [it, added] = atomsByClause_.try_emplace(std::move(key), atomCount_);
    if (!added) return it->second;
    const uint32_t atom = atomCount_++;
    switch (kind) {
        case RuleClause::Kind::from:
        case RuleClause::Kind::to: {
            const auto& match = clause.addressMatch();
            const bool exact = match.kind == AddressMatch::Kind::exact;
            AddressTable& table = kind == RuleClause::Kind::from ? (exact ? fromExact_ : fromDomain_)
                                                                 : (exact ? toExact_ : toDomain_);
            // The clause side is lower-cased; the message side is compared as stored.
            table[canonicalForm(lowercased(match.value))].push_back(atom);
            break;
        }
        case RuleClause::Kind::fromNameContains: fromName_->add(clause.phrase(), atom); break;
        case RuleClause::Kind::subjectContains: subject_->add(clause.phrase(), atom); break;
        case RuleClause::Kind::bodyContains: body_->add(clause.phrase(), atom); break;
    }
    return atom;
}

void RuleIndex::markAddress(const AddressTable& exact, const AddressTable& domains, const EmailAddress& address,
                            std::vector<uint8_t>& truth) const {
    auto probe = [&](const AddressTable& table, std::string_view key) {
        if (const auto it = table.find(key); it != table.end())
            for (uint32_t atom : it->second) truth[atom] = 1;
    };
    auto withForm = [](std::string_view text, auto&& use) {
        if (detail::isASCII(text)) use(text);
        else use(std::string_view(canonicalForm(text)));
    };
    if (!exact.empty()) withForm(address.address, [&](std::string_view form) { probe(exact, form); });
    if (domains.empty()) return;
    // The domain itself and every part of it after a dot: a domain covers its subdomains. A dot
    // never takes part in a canonical composition, so the parts decompose on their own.
    withForm(address.domain(), [&](std::string_view form) {
        probe(domains, form);
        for (size_t dot = form.find('.'); dot != std::string_view::npos; dot = form.find('.', dot + 1))
            probe(domains, form.substr(dot + 1));
    });
}

const Rule* RuleIndex::firstMatch(const Message& message) const {
    thread_local std::vector<uint8_t> truth;
    truth.assign(atomCount_, 0);
    if (!fromExact_.empty() || !fromDomain_.empty()) markAddress(fromExact_, fromDomain_, message.from, truth);
    if (!toExact_.empty() || !toDomain_.empty())
        for (const EmailAddress& recipient : message.to) markAddress(toExact_, toDomain_, recipient, truth);
    if (!fromName_->empty() && message.from.displayName) fromName_->markFound(*message.from.displayName, truth);
    if (!subject_->empty()) subject_->markFound(message.subject, truth);
    if (!body_->empty()) body_->markFound(message.bodyText, truth);

    for (size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].accountID != message.accountID) continue;
        const RuleEntry& entry = entries_[i];
        const uint32_t* atom = clauseAtoms_.data() + entry.firstClause;
        const uint32_t* end = atom + entry.clauseCount;
        // "any" holds at its first clause that holds, "all" fails at its first that fails.
        bool caught = entry.all;
        for (; atom != end; ++atom) {
            if ((truth[*atom] != 0) != entry.all) {
                caught = !entry.all;
                break;
            }
        }
        if (caught) return &rules_[i];
    }
    return nullptr;
}

}  // namespace qh
