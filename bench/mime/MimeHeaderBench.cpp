// Decoding header text with encoded-words (run by hand, not by CI):
//  1. 100,000 subjects as an inbox of mail in legacy charsets has them, each in a charset of its
//     own and now and then two, against GMime's header decoder on the same subjects;
//  2. a 64 KiB header of one-character words whose charsets take turns, 16 charsets a header and the
//     headers in turn drawing from 49, against a 64 KiB header of one-character UTF-8 words.
// The process is set up as the application's: SIGPIPE ignored, large blocks mapped on their own,
// the locale from the environment.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include <clocale>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Core/ProcessSetup.h"
#include "MailProviderIMAP/MimeText.h"

namespace {

// The set-up's converters, each opened once. They are closed before the benchmarks run: open,
// they would keep the charsets' conversion modules loaded, which nothing in the application does.
std::map<std::string, iconv_t>& setUpConverters() {
    static std::map<std::string, iconv_t> converters;
    return converters;
}

void closeSetUpConverters() {
    for (const auto& [charset, cd] : setUpConverters())
        if (cd && cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    setUpConverters().clear();
}

// Text in a charset, for the set-up.
std::string convert(const std::string& utf8, const char* charset) {
    iconv_t& cd = setUpConverters()[charset];
    if (!cd) cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no converter for ") + charset);
    std::string out(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        throw std::runtime_error(std::string("cannot write in ") + charset + ": " + utf8);
    out.resize(out.size() - outLeft);
    return out;
}

std::string encodedWord(const std::string& bytes, const char* charset, bool base64) {
    std::string text;
    if (base64) {
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        text = encoded;
        g_free(encoded);
    } else {
        static const char* hex = "0123456789ABCDEF";
        for (unsigned char c : bytes) {
            if (c == ' ') {
                text += '_';
            } else if (c < 0x80 && g_ascii_isalnum(c)) {
                text += static_cast<char>(c);
            } else {
                text += '=';
                text += hex[c >> 4];
                text += hex[c & 15];
            }
        }
    }
    return std::string("=?") + charset + (base64 ? "?B?" : "?Q?") + text + "?=";
}

struct Sample {
    const char* charset;
    bool base64;
    std::string first;  // a long subject comes as two words
    std::string second;
};

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all{
        {"windows-1251", true, "Привет, как", "дела на работе?"},
        {"koi8-r", true, "Отчёт за", "третий квартал"},
        {"iso-8859-7", false, "Καλημέρα", "σας από την Αθήνα"},
        {"windows-1255", true, "שלום", "עולם ומלואו"},
        {"windows-1258", false, "Thông báo", "cuộc họp"},
        {"gb2312", true, "会议通知", "明天上午"},
        {"iso-2022-jp", true, "お知らせ", "会議の件"},
        {"shift_jis", true, "ご案内", "新製品について"},
        {"euc-kr", true, "안녕하세요", "회의 안내"},
        {"big5", true, "會議通知", "請準時出席"},
        {"iso-8859-1", false, "Grüße aus", "Zürich"},
        {"iso-8859-2", false, "Příloha k", "objednávce"},
        {"windows-1250", false, "Spotkanie w", "Łodzi"},
        {"windows-1252", false, "Café au lait", "pour 5 €"},
        {"iso-8859-9", false, "Merhaba", "dünya"},
        {"utf-8", true, "Nguyễn Văn", "An Bình"},
    };
    return all;
}

struct Subject {
    std::string raw;
    std::string text;  // what it reads as
};

// An inbox's subjects: mostly one word, some split in two, some in two charsets.
std::vector<Subject> mixedSubjects(size_t count) {
    std::mt19937 random(7);
    std::vector<Subject> subjects;
    subjects.reserve(count);
    const char* prefixes[] = {"", "", "Re: ", "Fwd: "};
    for (size_t i = 0; i < count; ++i) {
        const Sample& a = samples()[random() % samples().size()];
        const Sample& b = samples()[random() % samples().size()];
        const std::string prefix = prefixes[random() % 4];
        const unsigned shape = random() % 10;
        Subject subject{prefix, prefix};
        if (shape < 6) {
            subject.raw += encodedWord(convert(a.first + " " + a.second, a.charset), a.charset, a.base64);
            subject.text += a.first + " " + a.second;
        } else if (shape < 9) {
            subject.raw += encodedWord(convert(a.first + " ", a.charset), a.charset, a.base64) + "\r\n " +
                           encodedWord(convert(a.second, a.charset), a.charset, a.base64);
            subject.text += a.first + " " + a.second;
        } else {
            subject.raw += encodedWord(convert(a.first, a.charset), a.charset, a.base64) + " - " +
                           encodedWord(convert(b.second, b.charset), b.charset, b.base64);
            subject.text += a.first + " - " + b.second;
        }
        subjects.push_back(std::move(subject));
    }
    return subjects;
}

// One-character words up to the header bound, the charsets taking turns, with what it reads as.
Subject headerOfWords(const std::vector<std::pair<const char*, std::string>>& letters) {
    Subject header;
    for (size_t i = 0;; ++i) {
        const auto& [charset, letter] = letters[i % letters.size()];
        const std::string word = encodedWord(convert(letter, charset), charset, false) + " ";
        if (header.raw.size() + word.size() > qh::MimeText::maxHeaderLength) break;
        header.raw += word;
        header.text += letter;  // the blank between two words goes
    }
    header.text += ' ';
    return header;
}

const std::vector<Subject>& subjects() {
    static const std::vector<Subject> all = mixedSubjects(100000);
    return all;
}

void BM_OursMixedSubjects(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& subject : subjects()) benchmark::DoNotOptimize(qh::MimeText::decodeHeader(subject.raw));
}

void BM_GMimeMixedSubjects(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& subject : subjects()) {
            char* decoded = g_mime_utils_header_decode_text(nullptr, subject.raw.c_str());
            benchmark::DoNotOptimize(decoded);
            g_free(decoded);
        }
}

// A letter in each of 49 charsets, enough that an inbox's headers pass more charsets than a thread
// keeps converters for by name.
const std::vector<std::pair<const char*, std::string>>& charsetLetters() {
    static const std::vector<std::pair<const char*, std::string>> all{
        {"windows-1251", "ж"}, {"koi8-r", "ж"},       {"koi8-u", "ї"},       {"iso-8859-5", "ж"},
        {"cp866", "ж"},        {"ibm855", "ж"},       {"koi8-t", "ж"},       {"cp1125", "ж"},
        {"iso-8859-7", "λ"},   {"windows-1253", "λ"}, {"cp737", "λ"},        {"ibm869", "λ"},
        {"windows-1255", "ש"}, {"iso-8859-8", "ש"},   {"cp862", "ש"},        {"windows-1258", "ạ"},
        {"tcvn", "ạ"},         {"viscii", "ạ"},       {"iso-8859-1", "é"},   {"iso-8859-15", "€"},
        {"windows-1252", "é"}, {"cp850", "é"},        {"iso-8859-3", "ĝ"},   {"iso-8859-9", "ğ"},
        {"windows-1254", "ğ"}, {"iso-8859-10", "ŋ"},  {"iso-8859-14", "ŵ"},  {"iso-8859-16", "ș"},
        {"macintosh", "é"},    {"cp437", "é"},        {"hp-roman8", "é"},    {"iso-8859-2", "ł"},
        {"windows-1250", "ł"}, {"cp852", "ł"},        {"iso-8859-4", "ą"},   {"iso-8859-13", "ą"},
        {"windows-1257", "ą"}, {"windows-1256", "ب"}, {"iso-8859-6", "ب"},   {"tis-620", "ก"},
        {"cp874", "ก"},        {"armscii-8", "ա"},    {"georgian-ps", "ა"},  {"cp775", "ą"},
        {"cp857", "ğ"},        {"cp860", "ã"},        {"cp861", "ð"},        {"cp863", "é"},
        {"cp865", "ø"},
    };
    return all;
}

// Headers of words in as many charsets as one header decodes, each header taking the next ones of
// the 49 in turn, so that the headers in turn draw their words from all of them.
const std::vector<Subject>& alternatingHeaders() {
    static const std::vector<Subject> all = [] {
        const auto& letters = charsetLetters();
        std::vector<Subject> headers;
        for (size_t start = 0;; start += qh::MimeText::maxHeaderCharsets) {
            std::vector<std::pair<const char*, std::string>> some;
            for (size_t i = 0; i < qh::MimeText::maxHeaderCharsets; ++i)
                some.push_back(letters[(start + i) % letters.size()]);
            headers.push_back(headerOfWords(some));
            if ((start + qh::MimeText::maxHeaderCharsets) % letters.size() == 0) break;
        }
        return headers;
    }();
    return all;
}

const std::string& utf8Header() {
    static const std::string header = headerOfWords({{"utf-8", "а"}}).raw;
    return header;
}

// One header an iteration, the headers in turn.
void BM_AlternatingCharsetHeader(benchmark::State& state) {
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qh::MimeText::decodeHeader(alternatingHeaders()[next].raw));
        next = (next + 1) % alternatingHeaders().size();
    }
}

void BM_UTF8Header(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qh::MimeText::decodeHeader(utf8Header()));
}

BENCHMARK(BM_OursMixedSubjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GMimeMixedSubjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AlternatingCharsetHeader)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UTF8Header)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the median of each benchmark's repetitions, or its single run.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    // Without colour, which would leave a code before the ratio lines.
    MedianReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration) singles[name] = run.GetAdjustedRealTime();
        }
    }
    double figure(const std::string& name) const {
        if (auto it = medians.find(name); it != medians.end()) return it->second;
        if (auto it = singles.find(name); it != singles.end()) return it->second;
        return 0;
    }
    std::map<std::string, double> medians, singles;
};

// Both decoders read every subject, so the times compare the same work. GMime stops at the padding
// of a base64 word that another follows, so its text may end early.
void checkBothRead() {
    for (const auto& subject : subjects()) {
        char* theirs = g_mime_utils_header_decode_text(nullptr, subject.raw.c_str());
        const bool theyRead = subject.text.starts_with(theirs) && std::string_view(theirs).size() > subject.raw.find("=?");
        g_free(theirs);
        if (!theyRead) throw std::runtime_error("GMime misread " + subject.raw);
        if (qh::MimeText::decodeHeader(subject.raw) != subject.text) throw std::runtime_error("misread " + subject.raw);
    }
    for (const auto& header : alternatingHeaders())
        if (qh::MimeText::decodeHeader(header.raw) != header.text)
            throw std::runtime_error("misread " + header.raw.substr(0, 200));
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    std::setlocale(LC_ALL, "");  // as the application's toolkit does
    g_mime_init();
    // The repetitions take turns, so a busy spell of the machine weighs on both sides of a ratio.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string repetitions = "--benchmark_repetitions=5";
    args.insert(args.begin() + 1, {interleave.data(), repetitions.data()});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        checkBothRead();
        utf8Header();
        closeSetUpConverters();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ours = reporter.figure("BM_OursMixedSubjects"), gmime = reporter.figure("BM_GMimeMixedSubjects");
    if (ours > 0 && gmime > 0)
        std::printf("decoding 100000 subjects in mixed charsets vs GMime's header decoder time ratio: %.2f\n",
                    ours / gmime);
    const double alternating = reporter.figure("BM_AlternatingCharsetHeader"), utf8 = reporter.figure("BM_UTF8Header");
    if (alternating > 0 && utf8 > 0)
        std::printf("decoding a 64 KiB header of words in alternating charsets vs a 64 KiB header of UTF-8 words "
                    "time ratio: %.2f\n",
                    alternating / utf8);
    return 0;
}
