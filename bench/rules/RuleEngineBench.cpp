// Rule engine throughput against a plain ASCII search over the same synthetic mail, once on mail
// that is mostly English and once on mail where a third of the bodies are German, French, Russian
// or Japanese.
//
// One check is one rule tested against one message: a message caught by the rule at index i
// costs i + 1 checks, a message caught by none costs one check per rule. The engine is the rule
// index a poll builds over its account's rules, built anew for every pass. The baseline runs the
// same clause tests in the same order with ASCII lower-casing and memmem, lower-casing each
// message's fields once and each rule's texts once per pass, as a plain search would.

#include <benchmark/benchmark.h>

#include <string.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/ProcessSetup.h"
#include "Rules/RuleEngine.h"
#include "Rules/RuleIndex.h"

namespace {

using namespace qh;

// Each pass checks every message of the corpus. Bodies grow until they reach at least kBodyBytes,
// overshooting by at most one word or token and its separator, hence the reserve of kBodyBytes +
// 64 below. Corpus and rules draw references from the same range, ref-0 to ref-2999, so this count
// sets how often a reference clause hits.
constexpr size_t kMessageCount = 10'000;
constexpr size_t kBodyBytes = 4'000;
constexpr int kTokenCount = 3'000;

// Filler vocabulary for English bodies and subjects. Rule phrases are built from references, names
// and foreign words, never from these words, except for the literal "Invoice " prefix of some body
// clauses.
const std::vector<std::string> kWords{
    "the", "meeting", "invoice", "please", "review", "attached", "report", "project", "update", "schedule", "team",
    "account", "payment", "order", "shipping", "delivery", "offer", "discount", "newsletter", "weekly", "monthly",
    "customer", "support", "ticket", "password", "security", "notice", "event", "webinar", "registration", "confirm",
    "subscription", "renewal", "free", "limited", "time", "today", "tomorrow", "Friday", "office", "budget",
    "quarter", "results", "sales", "marketing", "product", "launch", "feedback", "survey", "thanks", "regards",
    "Hello", "dear", "information", "details", "question", "answer", "link", "click", "here", "unsubscribe",
    "privacy", "policy", "terms", "conditions", "contact", "phone", "address", "street", "city", "summer", "winter",
    "holiday", "travel", "flight", "hotel", "booking", "reservation", "and", "of", "to", "in", "for", "with"};

// Precomposed and decomposed accents, sharp s, ligatures, Greek, Cyrillic, CJK, emoji.
const std::vector<std::string> kForeignWords{
    "caf\u00E9", "Stra\u00DFe", "Gr\u00F6\u00DFe", "na\u00EFve", "r\u00E9sum\u00E9", "d\u00E9j\u00E0", "se\u00F1or",
    "Z\u00FCrich", "\u0395\u039B\u039B\u0397\u039D\u0399\u039A\u0386", "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC",
    "\u65E5\u672C\u8A9E\u306E\u30E1\u30FC\u30EB", "\u043F\u0440\u0438\u0432\u0435\u0442",
    "\u041F\u0420\u0418\u0412\u0415\u0422", "\u0130stanbul", "\u0153uvre", "\uFB01nance", "cafe\u0301",
    "\u00C5ngstr\u00F6m", "\U0001F600", "cr\u00E8me", "br\u00FBl\u00E9e", "Dvo\u0159\u00E1k"};

// The last four first names carry non-ASCII letters. upper() changes only a to z, so those letters
// keep their case wherever a name ends up in a rule.
const std::vector<std::string> kFirstNames{"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan",
                                           "Judy", "Mallory", "Niaj", "Olivia", "Peggy", "Rupert", "Sybil", "Trent",
                                           "Victor", "Walter", "Yolanda", "Jos\u00E9", "Zo\u00EB", "Ren\u00E9e", "J\u00FCrgen"};
// fromNameContains clauses pair a first name as spelt here with an ASCII-upper-cased last name, so
// catching one needs case-insensitive matching.
const std::vector<std::string> kLastNames{"Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts",
                                          "Walker", "Wright", "Thompson", "White", "Hughes", "Edwards", "Green",
                                          "Hall", "Wood", "Harris", "Lewis", "Martin", "M\u00FCller", "Garc\u00EDa",
                                          "\u00D6zt\u00FCrk", "Nov\u00E1k"};

// Everyday words of mail in four other languages; Japanese is written without spaces.
struct Language {
    // Vocabulary the body draws from when a message is written in this language.
    std::vector<std::string> words;
    // Goes between words in place of a space; the empty separator runs Japanese words together.
    const char* separator;
};
// Mixed-language mail rotates through these four in order: message 0 is German, 3 French, 6
// Russian, 9 Japanese and 12 German again.
const std::vector<Language> kLanguages{
    {{"Rechnung", "bitte", "\u00FCberpr\u00FCfen", "Gr\u00F6\u00DFe", "Stra\u00DFe", "f\u00FCr", "Gr\u00FC\u00DFe",
      "Bestellung", "Lieferung", "sch\u00F6n", "hei\u00DFen", "Angebot", "Woche", "Konto", "Zahlung", "M\u00E4rz",
      "und", "der", "die", "das", "mit", "ist", "nicht", "wir", "Ihre", "Termin", "Besprechung", "Anhang"},
     " "},
    {{"facture", "s'il", "vous", "pla\u00EEt", "v\u00E9rifier", "\u00E9t\u00E9", "\u00E0", "tr\u00E8s", "d\u00E9j\u00E0",
      "gar\u00E7on", "fran\u00E7ais", "commande", "livraison", "r\u00E9union", "\u00E9quipe", "o\u00F9", "No\u00EBl",
      "et", "le", "la", "les", "des", "pour", "avec", "nous", "votre", "semaine", "paiement", "pi\u00E8ce", "jointe"},
     " "},
    {{"\u0441\u0447\u0451\u0442", "\u043F\u043E\u0436\u0430\u043B\u0443\u0439\u0441\u0442\u0430",
      "\u043F\u0440\u043E\u0432\u0435\u0440\u044C\u0442\u0435", "\u0437\u0430\u043A\u0430\u0437",
      "\u0434\u043E\u0441\u0442\u0430\u0432\u043A\u0430", "\u0432\u0441\u0442\u0440\u0435\u0447\u0430",
      "\u043A\u043E\u043C\u0430\u043D\u0434\u0430", "\u043F\u0440\u0438\u0432\u0435\u0442",
      "\u0441\u043F\u0430\u0441\u0438\u0431\u043E", "\u043D\u0435\u0434\u0435\u043B\u044F",
      "\u043E\u043F\u043B\u0430\u0442\u0430", "\u0438", "\u0432", "\u043D\u0430", "\u041C\u043E\u0441\u043A\u0432\u0430",
      "\u041E\u0448\u0438\u0431\u043A\u0430", "\u0412\u0430\u0448", "\u043C\u044B", "\u043D\u0435", "\u0447\u0442\u043E"},
     " "},
    {{"\u8ACB\u6C42\u66F8", "\u3054\u78BA\u8A8D", "\u304F\u3060\u3055\u3044", "\u6CE8\u6587", "\u914D\u9001",
      "\u4F1A\u8B70", "\u30C1\u30FC\u30E0", "\u3088\u308D\u3057\u304F", "\u304A\u9858\u3044\u3057\u307E\u3059",
      "\u4ECA\u9031", "\u652F\u6255\u3044", "\u306E", "\u306F", "\u3092", "\u6771\u4EAC", "\u3001", "\u3002"},
     ""}};

// Every message and every rule belongs to this one account, so the account test in the baseline
// never skips a rule here.
const UUID kAccount = *UUID::fromString("0B7C3F5E-1D2A-4E8B-9C6D-7A5F4E3D2C1B");

// domains and senders are the pools that both messages and rules draw from, which is what lets
// address clauses hit.
struct Corpus {
    std::vector<std::string> domains;
    std::vector<std::string> senders;
    std::vector<Message> messages;
    // Runs parallel to messages. It is true where the body is written in another language or
    // sprinkled with foreign words, and compareAnswers allows engine and baseline to disagree only
    // on those messages.
    std::vector<bool> nonASCII;
};

// Built by append: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string temporaries.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string result;
    for (auto part : parts) result.append(part);
    return result;
}

// token(42) gives "ref-42". The upper-case form "REF-42" that rules use is reached through ASCII
// lower-casing.
std::string token(int n) { return joined({"ref-", std::to_string(n)}); }
// The corpus writes the lower-case form and rules use the upper-case form. The accented letter
// differs in its bytes between the two, so ASCII lower-casing cannot bring them together and only
// Unicode case folding can.
std::string accentedToken(int n, bool upperCase) {
    return joined({upperCase ? "R\u00C9F-" : "r\u00E9f-", std::to_string(n)});
}

enum class Mail { mostlyEnglish, mixedLanguages };

// Mostly English: one body in ten sprinkles in words of other scripts. Mixed languages: a third of
// the bodies are German, French, Russian or Japanese throughout.
Corpus buildCorpus(Mail kind) {
    Corpus c;
    // Fixed seeds make both corpora identical from run to run, so the counts printed by
    // compareAnswers and the checks per pass can be compared across runs.
    std::mt19937 random(kind == Mail::mostlyEnglish ? 4242 : 4343);
    auto pick = [&](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto anyToken = [&] { return token(std::uniform_int_distribution<int>(0, kTokenCount - 1)(random)); };
    // Draws from 0 to 299, the same range the accented rule clauses use, so those clauses can hit.
    auto accentedToken = [&] {
        return ::accentedToken(std::uniform_int_distribution<int>(0, kTokenCount / 10 - 1)(random), false);
    };
    // There are 300 plain domains: i % 3 is zero for i = 0, 3, …, 297, giving 100 .example.org and
    // 200 .example.com. They are followed by 20 domains with an accented label.
    for (int i = 0; i < 300; ++i) c.domains.push_back(joined({"d", std::to_string(i), i % 3 ? ".example.com" : ".example.org"}));
    for (int i = 0; i < 20; ++i) c.domains.push_back(joined({"caf\u00E9", std::to_string(i), ".fr"}));
    for (int i = 0; i < 2'000; ++i) {
        std::string domain = pick(c.domains);
        // About 30% of senders sit on a "mail." subdomain, which a domain clause naming the parent
        // domain still catches through the subdomain test in addressHolds.
        if (chance(0.3)) domain = joined({"mail.", domain});
        c.senders.push_back(joined({"user", std::to_string(i), "@", domain}));
    }
    for (size_t i = 0; i < kMessageCount; ++i) {
        const Language* language = nullptr;
        // Only every third message of mixed-language mail is written in another language. For
        // example, i = 9 gives (9 / 3) % 4 = 3, the Japanese entry.
        if (kind == Mail::mixedLanguages && i % 3 == 0) language = &kLanguages[(i / 3) % kLanguages.size()];
        // In mostly English mail every tenth message (i = 0, 10, 20, …) is foreign, and its words
        // come from English with one in twelve from kForeignWords.
        const bool foreign = language || (kind == Mail::mostlyEnglish && i % 10 == 0);
        auto word = [&]() -> std::string {
            if (language) return pick(language->words);
            if (foreign && chance(1.0 / 12)) return pick(kForeignWords);
            return pick(kWords);
        };
        std::string body;
        body.reserve(kBodyBytes + 64);
        int tokens = 0;
        while (body.size() < kBodyBytes) {
            // At most four references per body, each tried with a 1% chance per step. In foreign
            // bodies half of them take the accented form.
            if (tokens < 4 && chance(0.01)) {
                // Mail in other languages spells some references with an accent.
                body += foreign && chance(0.5) ? accentedToken() : anyToken();
                ++tokens;
                body += " ";
                continue;
            }
            body += word();
            // The conditional nests as chance ? ".\n" : (language ? separator : " "), so about 8%
            // of words end a sentence with a line break in every language.
            body += chance(0.08) ? ".\n" : language ? language->separator : " ";
        }
        // Half the subjects end in a reference, which subjectContains clauses look for.
        std::string subject = joined({pick(kWords), " ", pick(kWords), " ", pick(kWords)});
        if (chance(0.5)) subject = joined({subject, " ", anyToken()});
        std::optional<std::string> name;
        // Roughly one sender in five has no display name, and fromNameContains clauses never hold
        // for those messages.
        if (chance(0.8)) name = joined({pick(kFirstNames), " ", pick(kLastNames)});
        std::vector<EmailAddress> to;
        // One to three recipients drawn from the same sender pool, without names, for the to
        // clauses.
        const int recipients = std::uniform_int_distribution<int>(1, 3)(random);
        for (int r = 0; r < recipients; ++r) to.push_back(EmailAddress{pick(c.senders), std::nullopt});
        c.messages.push_back(Message{MessageID{ProviderKind::imap, std::to_string(i)}, kAccount,
                                     EmailAddress{pick(c.senders), name}, std::move(to), std::move(subject),
                                     std::move(body), Date{0}});
        // Pushed with each message so that nonASCII[i] describes messages[i].
        c.nonASCII.push_back(foreign);
    }
    return c;
}

// Both corpora are built together on the first call, whichever kind is asked for. main's
// compareAnswers makes that call before any benchmark, so corpus building stays out of every timed
// loop.
const Corpus& corpus(Mail kind) {
    static const Corpus english = buildCorpus(Mail::mostlyEnglish);
    static const Corpus mixed = buildCorpus(Mail::mixedLanguages);
    return kind == Mail::mostlyEnglish ? english : mixed;
}

// Bytes of multi-byte UTF-8 sequences never fall in 'a' to 'z', so non-ASCII letters pass through
// unchanged.
std::string upper(std::string text) {
    for (char& ch : text) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return text;
}

// Rule sets of mixed clause kinds and both combinators; `position` holds the list index. On mixed
// languages some body phrases are words of those languages.
const std::vector<Rule>& rules(Mail mail, size_t count) {
    // Lists are cached per (mail, count). std::map keeps its elements in place, so the references
    // returned stay valid for the whole program, as the matchers holding them need.
    static std::map<std::pair<Mail, size_t>, std::vector<Rule>> built;
    auto& list = built[{mail, count}];
    if (!list.empty()) return list;
    const Corpus& c = corpus(mail);
    // Seeded from the count, so the same key always rebuilds the same list.
    std::mt19937 random(static_cast<unsigned>(count));
    auto pick = [&](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto anyToken = [&] { return token(std::uniform_int_distribution<int>(0, kTokenCount - 1)(random)); };
    for (size_t i = 0; i < count; ++i) {
        std::vector<RuleClause> clauses;
        // Each rule gets one to three clauses. The kinds split 100 draws as 15 from-exact, 15
        // from-domain, 10 to-exact, 10 to-domain, 12 sender name, 15 subject, 18 body reference, 3
        // foreign body word and 2 accented reference.
        const int clauseCount = std::uniform_int_distribution<int>(1, 3)(random);
        for (int k = 0; k < clauseCount; ++k) {
            const int kind = std::uniform_int_distribution<int>(0, 99)(random);
            if (kind < 15) {
                clauses.push_back(RuleClause::from(AddressMatch::makeExact(chance(0.3) ? upper(pick(c.senders)) : pick(c.senders))));
            } else if (kind < 30) {
                clauses.push_back(RuleClause::from(AddressMatch::domain(chance(0.3) ? upper(pick(c.domains)) : pick(c.domains))));
            } else if (kind < 40) {
                clauses.push_back(RuleClause::to(AddressMatch::makeExact(pick(c.senders))));
            } else if (kind < 50) {
                clauses.push_back(RuleClause::to(AddressMatch::makeDomain(pick(c.domains))));
            } else if (kind < 62) {
                clauses.push_back(RuleClause::fromNameContains(joined({pick(kFirstNames), " ", upper(pick(kLastNames))})));
            } else if (kind < 77) {
                // Matching is by substring, so "REF-17" also catches ref-170 to ref-179, and
                // ref-1700 to ref-1799.
                clauses.push_back(RuleClause::subjectContains(upper(anyToken())));
            } else if (kind < 95) {
                // The "Invoice " form holds only where the word invoice comes right before that
                // reference, separated by a single space.
                clauses.push_back(RuleClause::bodyContains(chance(0.5) ? upper(anyToken()) : joined({"Invoice ", anyToken()})));
            } else if (kind < 98) {
                const std::string foreignWord =
                    mail == Mail::mixedLanguages ? upper(pick(pick(kLanguages).words)) : pick(kForeignWords);
                clauses.push_back(RuleClause::bodyContains(chance(0.5) ? foreignWord : joined({foreignWord, " ", anyToken()})));
            } else {
                // Same range as the corpus's accented references, 0 to 299.
                const int n = std::uniform_int_distribution<int>(0, kTokenCount / 10 - 1)(random);
                clauses.push_back(RuleClause::bodyContains(accentedToken(n, true)));
            }
        }
        // About 60% of rules are any and 40% all. position is set to the list index because Engine
        // reports a match through it, and it has to equal the baseline's index for the answers to
        // compare.
        list.push_back(Rule{UUID::random(), kAccount, chance(0.6) ? Combinator::any : Combinator::all,
                            std::move(clauses), Date{0}, std::nullopt, RuleDestination::spam(),
                            static_cast<int64_t>(i)});
    }
    return list;
}

// The baseline: ASCII-only lower-casing and byte search, same clauses, same order.
std::string asciiLowered(std::string_view text) {
    std::string result(text);
    for (char& ch : result) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return result;
}

// The rules with their texts lowered once.
class PlainASCIISearch {
public:
    // Keeps one lowered text per clause, flattened in rule order and then clause order. firstMatch
    // finds a rule's texts by a running offset, so both loops must walk the list in the same
    // order. Address clauses store the address match's value and the others their phrase.
    explicit PlainASCIISearch(const std::vector<Rule>& list) : list_(list) {
        for (const auto& rule : list)
            for (const auto& clause : rule.clauses)
                lowered_.push_back(asciiLowered(clause.kind() == RuleClause::Kind::from || clause.kind() == RuleClause::Kind::to
                                                    ? clause.addressMatch().value
                                                    : clause.phrase()));
    }

    // Index of the first catching rule, or the rule count.
    size_t firstMatch(const Message& message) const {
        // Each message's name, subject and body are lowered once, up front. A missing display name
        // becomes an empty string, and the clause check tests for a name as well.
        const Fields fields{message.from.displayName ? asciiLowered(*message.from.displayName) : std::string(),
                            asciiLowered(message.subject), asciiLowered(message.bodyText)};
        // Running offset into lowered_. It moves past a rule's clauses before the account test, so
        // a skipped rule still consumes its texts.
        size_t text = 0;
        for (size_t i = 0; i < list_.size(); ++i) {
            const Rule& rule = list_[i];
            const size_t first = text;
            text += rule.clauses.size();
            if (rule.accountID != message.accountID) continue;
            // caught starts as what the rule yields if no clause breaks the loop. An all rule with
            // clauses true, false breaks at the false one and ends up false. An any rule with
            // false, true breaks at the true one and ends up true.
            bool caught = rule.combinator == Combinator::all;
            for (size_t k = 0; k < rule.clauses.size(); ++k) {
                if (clauseHolds(rule.clauses[k], lowered_[first + k], message, fields) != caught) {
                    caught = !caught;
                    break;
                }
            }
            // List order decides: the first catching rule wins, as in the engine.
            if (caught) return i;
        }
        // No rule caught the message. checksFor counts this as one check per rule.
        return list_.size();
    }

private:
    struct Fields {
        std::string name, subject, body;
    };

    // An exact match compares the whole address. A domain match takes the same domain or a
    // subdomain: "d5.example.com" catches "mail.d5.example.com" but not "xd5.example.com", because
    // the byte before the suffix must be a dot.
    static bool addressHolds(const AddressMatch& match, const std::string& wanted, const EmailAddress& address) {
        if (match.kind == AddressMatch::Kind::exact) return address.address == wanted;
        const std::string_view domain = address.domain();
        if (domain == wanted) return true;
        return domain.size() > wanted.size() && domain.ends_with(wanted) &&
               domain[domain.size() - wanted.size() - 1] == '.';
    }

    static bool contains(const std::string& field, const std::string& phrase) {
        // An empty phrase never matches. memmem is the GNU and BSD byte search declared in
        // string.h.
        return !phrase.empty() && memmem(field.data(), field.size(), phrase.data(), phrase.size()) != nullptr;
    }

    static bool clauseHolds(const RuleClause& clause, const std::string& wanted, const Message& message,
                            const Fields& fields) {
        switch (clause.kind()) {
            case RuleClause::Kind::from: return addressHolds(clause.addressMatch(), wanted, message.from);
            // A to clause holds as soon as any one recipient matches.
            case RuleClause::Kind::to:
                for (const auto& recipient : message.to) {
                    if (addressHolds(clause.addressMatch(), wanted, recipient)) return true;
                }
                return false;
            case RuleClause::Kind::fromNameContains: return message.from.displayName && contains(fields.name, wanted);
            case RuleClause::Kind::subjectContains: return contains(fields.subject, wanted);
            case RuleClause::Kind::bodyContains: return contains(fields.body, wanted);
        }
        return false;
    }

    // Borrowed rather than copied. The rules must outlive the matcher, which the rules() cache
    // ensures.
    const std::vector<Rule>& list_;
    std::vector<std::string> lowered_;
};

// The engine as a poll runs it: the rule index over the account's rules.
class Engine {
public:
    // Builds the rule index in the constructor. runChecks constructs a matcher inside every timed
    // iteration, so building the index is part of each pass's cost.
    explicit Engine(const std::vector<Rule>& list) : index_(list) {}
    size_t firstMatch(const Message& message) const {
        const Rule* rule = index_.firstMatch(message);
        // A miss reports the rule count, as the baseline does, so the two answers can be compared
        // directly.
        return rule ? static_cast<size_t>(rule->position) : index_.rules().size();
    }

private:
    RuleIndex index_;
};

// A hit at index 4 of 100 rules costs 5 checks; a miss (index 100) costs 100.
int64_t checksFor(size_t index, size_t ruleCount) {
    return static_cast<int64_t>(index < ruleCount ? index + 1 : ruleCount);
}

// Every pass prepares the rules anew, as every poll does.
template <class Matcher, Mail mail>
void runChecks(benchmark::State& state) {
    const auto& messages = corpus(mail).messages;
    const auto& list = rules(mail, static_cast<size_t>(state.range(0)));
    int64_t checks = 0;
    for (auto _ : state) {
        // Constructed inside the timed loop so each pass pays for preparing the rules, as a poll
        // does.
        const Matcher matcher(list);
        for (const Message& message : messages) {
            const size_t index = matcher.firstMatch(message);
            benchmark::DoNotOptimize(index);
            // Sums over every iteration. The counters below turn this total into checks per second
            // (kIsRate divides by elapsed time) and checks per pass (kAvgIterations divides by
            // iterations).
            checks += checksFor(index, list.size());
        }
    }
    state.counters["checks"] = benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
    state.counters["checksPerPass"] =
        benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kAvgIterations);
}

void BM_RuleEngine(benchmark::State& state) { runChecks<Engine, Mail::mostlyEnglish>(state); }
void BM_PlainASCIISearch(benchmark::State& state) { runChecks<PlainASCIISearch, Mail::mostlyEnglish>(state); }
void BM_RuleEngineMixedLanguages(benchmark::State& state) { runChecks<Engine, Mail::mixedLanguages>(state); }
void BM_PlainASCIISearchMixedLanguages(benchmark::State& state) {
    runChecks<PlainASCIISearch, Mail::mixedLanguages>(state);
}

// The rule-set sizes every matcher runs with.
constexpr int ruleCounts[] = {100, 1000};
// Each Arg adds a run named like "BM_RuleEngine/100", the name throughputRatio rebuilds to find
// its figures.
void withRuleCounts(benchmark::internal::Benchmark* benchmark) {
    for (int count : ruleCounts) benchmark->Arg(count);
}

BENCHMARK(BM_RuleEngine)->Apply(withRuleCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainASCIISearch)->Apply(withRuleCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuleEngineMixedLanguages)->Apply(withRuleCounts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainASCIISearchMixedLanguages)->Apply(withRuleCounts)->Unit(benchmark::kMillisecond);

// Keeps the check rate and checks per pass of every run, by name.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double rate = 0;
        double perPass = 0;
    };
    std::map<std::string, Figures> figures;

    // Prints as the console reporter would, then records the two counters of each successful run
    // carrying them under the run's name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || !run.counters.count("checks")) continue;
            figures[run.benchmark_name()] = {run.counters.at("checks").value, run.counters.at("checksPerPass").value};
        }
    }
};

// The engine's answers must equal the baseline's on ASCII mail; on the rest they may differ
// only where Unicode rules catch what a byte search cannot. The index must also give exactly what
// the rule engine gives rule by rule.
void compareAnswers(Mail mail) {
    const Corpus& c = corpus(mail);
    for (const size_t count : ruleCounts) {
        const auto& list = rules(mail, count);
        // Both matchers share one rule list from the cache. Building it here also warms the cache
        // before any timing.
        const Engine engine(list);
        const PlainASCIISearch baseline(list);
        size_t caught = 0;
        size_t differing = 0;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const size_t answer = engine.firstMatch(c.messages[i]);
            const auto ruleByRule = RuleEngine::firstMatch(c.messages[i], list);
            // The index must agree exactly with the rule engine's rule-by-rule answer on every
            // message, in every language, or the program stops with status 1 before benchmarking.
            if (answer != (ruleByRule ? static_cast<size_t>(ruleByRule->position) : count)) {
                std::cerr << "rule index and rule engine disagree on message " << i << "\n";
                std::exit(1);
            }
            caught += answer < count;
            // Agreement with the baseline is always fine. A disagreement is fatal only when the
            // message is flagged as ASCII mail.
            if (answer == baseline.firstMatch(c.messages[i])) continue;
            if (!c.nonASCII[i]) {
                std::cerr << "engine and baseline disagree on ASCII message " << i << "\n";
                std::exit(1);
            }
            ++differing;
        }
        std::cout << (mail == Mail::mostlyEnglish ? "" : "mixed languages, ") << count << " rules: " << caught
                  << " of " << c.messages.size() << " messages caught; " << differing
                  << " non-ASCII messages answered differently from the ASCII baseline\n";
    }
}

// Checks per second of the engine over those of the baseline, over the given rule-set sizes pooled.
template <class Sizes>
double throughputRatio(const CollectingReporter& reporter, const std::string& engineName,
                       const std::string& baselineName, const Sizes& sizes) {
    // perPass / rate gives seconds per pass, so each side's time is summed over the sizes before
    // dividing. For example, an engine doing 1000 checks per pass at 2000 per second takes 0.5 s,
    // a baseline doing 1000 at 1000 per second takes 1 s, and the ratio is 2. Sizes missing either
    // run are skipped, and the result is 0 when nothing is left.
    double engineChecks = 0, engineSeconds = 0, baselineChecks = 0, baselineSeconds = 0;
    for (int size : sizes) {
        const auto engine = reporter.figures.find(engineName + "/" + std::to_string(size));
        const auto baseline = reporter.figures.find(baselineName + "/" + std::to_string(size));
        if (engine == reporter.figures.end() || baseline == reporter.figures.end()) continue;
        engineChecks += engine->second.perPass;
        engineSeconds += engine->second.perPass / engine->second.rate;
        baselineChecks += baseline->second.perPass;
        baselineSeconds += baseline->second.perPass / baseline->second.rate;
    }
    return engineSeconds > 0 && baselineChecks > 0 ? (engineChecks / engineSeconds) / (baselineChecks / baselineSeconds)
                                                   : 0.0;
}

// The pooled line, then one per rule count: the larger set would otherwise hide the smaller.
void printThroughput(const CollectingReporter& reporter, const char* mailLabel, const std::string& engineName,
                     const std::string& baselineName) {
    // The pooled ratio weighs each size by its time, which is why the per-size lines follow.
    std::printf("rule engine throughput%s vs plain ASCII search: %.2f\n", mailLabel,
                throughputRatio(reporter, engineName, baselineName, ruleCounts));
    for (int size : ruleCounts)
        std::printf("rule engine throughput%s with %d rules vs plain ASCII search: %.2f\n", mailLabel, size,
                    throughputRatio(reporter, engineName, baselineName, std::array<int, 1>{size}));
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before anything else, including building the corpora in compareAnswers.
    qh::setUpProcess();  // as the application's main does
    benchmark::Initialize(&argc, argv);
    // Stops with status 1 on flags that benchmark::Initialize did not consume.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Checks every answer before timing anything and also fills the corpus and rule caches that
    // the benchmarks read.
    compareAnswers(Mail::mostlyEnglish);
    compareAnswers(Mail::mixedLanguages);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Printed after all runs. Runs that a filter left out make the affected ratios print as 0.
    printThroughput(reporter, "", "BM_RuleEngine", "BM_PlainASCIISearch");
    printThroughput(reporter, " on mixed-language mail", "BM_RuleEngineMixedLanguages",
                    "BM_PlainASCIISearchMixedLanguages");
    return 0;
}
