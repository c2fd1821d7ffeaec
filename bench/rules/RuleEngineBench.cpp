// Rule engine throughput against a plain ASCII search over the same synthetic mail.
//
// One check is one rule tested against one message: a message caught by the rule at index i
// costs i + 1 checks, a message caught by none costs one check per rule. The baseline runs the
// same clause tests in the same order, but with ASCII lower-casing and std::string::find.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Rules/RuleEngine.h"

namespace {

using namespace qh;

constexpr size_t kMessageCount = 10'000;
constexpr size_t kBodyBytes = 4'000;
constexpr int kTokenCount = 3'000;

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

const std::vector<std::string> kFirstNames{"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan",
                                           "Judy", "Mallory", "Niaj", "Olivia", "Peggy", "Rupert", "Sybil", "Trent",
                                           "Victor", "Walter", "Yolanda", "Jos\u00E9", "Zo\u00EB", "Ren\u00E9e", "J\u00FCrgen"};
const std::vector<std::string> kLastNames{"Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts",
                                          "Walker", "Wright", "Thompson", "White", "Hughes", "Edwards", "Green",
                                          "Hall", "Wood", "Harris", "Lewis", "Martin", "M\u00FCller", "Garc\u00EDa",
                                          "\u00D6zt\u00FCrk", "Nov\u00E1k"};

const UUID kAccount = *UUID::fromString("0B7C3F5E-1D2A-4E8B-9C6D-7A5F4E3D2C1B");

struct Corpus {
    std::vector<std::string> domains;
    std::vector<std::string> senders;
    std::vector<Message> messages;
    std::vector<bool> nonASCII;
};

// Built by append: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string temporaries.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string result;
    for (auto part : parts) result.append(part);
    return result;
}

std::string token(int n) { return joined({"ref-", std::to_string(n)}); }
std::string accentedToken(int n, bool upperCase) {
    return joined({upperCase ? "R\u00C9F-" : "r\u00E9f-", std::to_string(n)});
}

const Corpus& corpus() {
    static const Corpus built = [] {
        Corpus c;
        std::mt19937 random(4242);
        auto pick = [&](const auto& list) -> const auto& {
            return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
        };
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
        auto anyToken = [&] { return token(std::uniform_int_distribution<int>(0, kTokenCount - 1)(random)); };
        auto accentedToken = [&] {
            return ::accentedToken(std::uniform_int_distribution<int>(0, kTokenCount / 10 - 1)(random), false);
        };
        for (int i = 0; i < 300; ++i) c.domains.push_back(joined({"d", std::to_string(i), i % 3 ? ".example.com" : ".example.org"}));
        for (int i = 0; i < 20; ++i) c.domains.push_back(joined({"caf\u00E9", std::to_string(i), ".fr"}));
        for (int i = 0; i < 2'000; ++i) {
            std::string domain = pick(c.domains);
            if (chance(0.3)) domain = joined({"mail.", domain});
            c.senders.push_back(joined({"user", std::to_string(i), "@", domain}));
        }
        for (size_t i = 0; i < kMessageCount; ++i) {
            const bool foreign = i % 10 == 0;
            auto word = [&]() -> std::string {
                if (foreign && chance(1.0 / 12)) return pick(kForeignWords);
                return pick(kWords);
            };
            std::string body;
            body.reserve(kBodyBytes + 64);
            int tokens = 0;
            while (body.size() < kBodyBytes) {
                if (tokens < 4 && chance(0.01)) {
                    // Mail in other languages spells some references with an accent.
                    body += foreign && chance(0.5) ? accentedToken() : anyToken();
                    ++tokens;
                } else {
                    body += word();
                }
                body += chance(0.08) ? ".\n" : " ";
            }
            std::string subject = joined({word(), " ", word(), " ", word()});
            if (chance(0.5)) subject = joined({subject, " ", anyToken()});
            std::optional<std::string> name;
            if (chance(0.8)) name = joined({pick(kFirstNames), " ", pick(kLastNames)});
            std::vector<EmailAddress> to;
            const int recipients = std::uniform_int_distribution<int>(1, 3)(random);
            for (int r = 0; r < recipients; ++r) to.push_back(EmailAddress{pick(c.senders), std::nullopt});
            c.messages.push_back(Message{MessageID{ProviderKind::imap, std::to_string(i)}, kAccount,
                                         EmailAddress{pick(c.senders), name}, std::move(to), std::move(subject),
                                         std::move(body), Date{0}});
            c.nonASCII.push_back(foreign);
        }
        return c;
    }();
    return built;
}

std::string upper(std::string text) {
    for (char& ch : text) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return text;
}

// Rule sets of mixed clause kinds and both combinators; `position` holds the list index.
const std::vector<Rule>& rules(size_t count) {
    static std::map<size_t, std::vector<Rule>> built;
    auto& list = built[count];
    if (!list.empty()) return list;
    const Corpus& c = corpus();
    std::mt19937 random(static_cast<unsigned>(count));
    auto pick = [&](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto anyToken = [&] { return token(std::uniform_int_distribution<int>(0, kTokenCount - 1)(random)); };
    for (size_t i = 0; i < count; ++i) {
        std::vector<RuleClause> clauses;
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
                clauses.push_back(RuleClause::subjectContains(upper(anyToken())));
            } else if (kind < 95) {
                clauses.push_back(RuleClause::bodyContains(chance(0.5) ? upper(anyToken()) : joined({"Invoice ", anyToken()})));
            } else if (kind < 98) {
                clauses.push_back(RuleClause::bodyContains(joined({pick(kForeignWords), " ", anyToken()})));
            } else {
                const int n = std::uniform_int_distribution<int>(0, kTokenCount / 10 - 1)(random);
                clauses.push_back(RuleClause::bodyContains(accentedToken(n, true)));
            }
        }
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

bool baselineAddress(const AddressMatch& match, const EmailAddress& address) {
    const std::string wanted = asciiLowered(match.value);
    if (match.kind == AddressMatch::Kind::exact) return address.address == wanted;
    const std::string_view domain = address.domain();
    if (domain == wanted) return true;
    return domain.size() > wanted.size() && domain.ends_with(wanted) &&
           domain[domain.size() - wanted.size() - 1] == '.';
}

bool baselineContains(std::string_view field, const std::string& phrase) {
    return !phrase.empty() && asciiLowered(field).find(asciiLowered(phrase)) != std::string::npos;
}

bool baselineClause(const RuleClause& clause, const Message& message) {
    switch (clause.kind()) {
        case RuleClause::Kind::from: return baselineAddress(clause.addressMatch(), message.from);
        case RuleClause::Kind::to:
            for (const auto& recipient : message.to) {
                if (baselineAddress(clause.addressMatch(), recipient)) return true;
            }
            return false;
        case RuleClause::Kind::fromNameContains:
            return message.from.displayName && baselineContains(*message.from.displayName, clause.phrase());
        case RuleClause::Kind::subjectContains: return baselineContains(message.subject, clause.phrase());
        case RuleClause::Kind::bodyContains: return baselineContains(message.bodyText, clause.phrase());
    }
    return false;
}

// Index of the first catching rule, or the rule count.
size_t baselineFirstMatch(const Message& message, const std::vector<Rule>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        const Rule& rule = list[i];
        if (rule.accountID != message.accountID) continue;
        bool caught = rule.combinator == Combinator::all;
        for (const auto& clause : rule.clauses) {
            if (baselineClause(clause, message) != caught) {
                caught = !caught;
                break;
            }
        }
        if (caught) return i;
    }
    return list.size();
}

size_t engineFirstMatch(const Message& message, const std::vector<Rule>& list) {
    const auto rule = RuleEngine::firstMatch(message, list);
    return rule ? static_cast<size_t>(rule->position) : list.size();
}

int64_t checksFor(size_t index, size_t ruleCount) {
    return static_cast<int64_t>(index < ruleCount ? index + 1 : ruleCount);
}

template <size_t (*firstMatch)(const Message&, const std::vector<Rule>&)>
void runChecks(benchmark::State& state) {
    const auto& messages = corpus().messages;
    const auto& list = rules(static_cast<size_t>(state.range(0)));
    int64_t checks = 0;
    for (auto _ : state) {
        for (const Message& message : messages) {
            const size_t index = firstMatch(message, list);
            benchmark::DoNotOptimize(index);
            checks += checksFor(index, list.size());
        }
    }
    state.counters["checks"] = benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kIsRate);
    state.counters["checksPerPass"] =
        benchmark::Counter(static_cast<double>(checks), benchmark::Counter::kAvgIterations);
}

void BM_RuleEngine(benchmark::State& state) { runChecks<engineFirstMatch>(state); }
void BM_PlainASCIISearch(benchmark::State& state) { runChecks<baselineFirstMatch>(state); }

BENCHMARK(BM_RuleEngine)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainASCIISearch)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Keeps the check rate and checks per pass of every run, by name.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double rate = 0;
        double perPass = 0;
    };
    std::map<std::string, Figures> figures;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || !run.counters.count("checks")) continue;
            figures[run.benchmark_name()] = {run.counters.at("checks").value, run.counters.at("checksPerPass").value};
        }
    }
};

// The engine's answers must equal the baseline's on ASCII mail; on the rest they may differ
// only where Unicode rules catch what a byte search cannot.
void compareAnswers() {
    const Corpus& c = corpus();
    for (size_t count : {size_t{100}, size_t{1000}}) {
        const auto& list = rules(count);
        size_t caught = 0;
        size_t differing = 0;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const size_t engine = engineFirstMatch(c.messages[i], list);
            const size_t baseline = baselineFirstMatch(c.messages[i], list);
            caught += engine < count;
            if (engine == baseline) continue;
            if (!c.nonASCII[i]) {
                std::cerr << "engine and baseline disagree on ASCII message " << i << "\n";
                std::exit(1);
            }
            ++differing;
        }
        std::cout << count << " rules: " << caught << " of " << c.messages.size() << " messages caught; "
                  << differing << " non-ASCII messages answered differently from the ASCII baseline\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    compareAnswers();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double engineChecks = 0, engineSeconds = 0, baselineChecks = 0, baselineSeconds = 0;
    for (const char* size : {"100", "1000"}) {
        const auto engine = reporter.figures.find(std::string("BM_RuleEngine/") + size);
        const auto baseline = reporter.figures.find(std::string("BM_PlainASCIISearch/") + size);
        if (engine == reporter.figures.end() || baseline == reporter.figures.end()) continue;
        engineChecks += engine->second.perPass;
        engineSeconds += engine->second.perPass / engine->second.rate;
        baselineChecks += baseline->second.perPass;
        baselineSeconds += baseline->second.perPass / baseline->second.rate;
        std::printf("%s rules: engine %.0f checks/s, plain ASCII search %.0f checks/s, ratio %.2f\n", size,
                    engine->second.rate, baseline->second.rate, engine->second.rate / baseline->second.rate);
    }
    const double ratio = engineSeconds > 0 && baselineChecks > 0
                             ? (engineChecks / engineSeconds) / (baselineChecks / baselineSeconds)
                             : 0.0;
    std::printf("rule engine throughput vs plain ASCII search: %.2f\n", ratio);
    return 0;
}
