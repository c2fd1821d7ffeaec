// Decoding header text with encoded-words (run by hand, not by CI):
//  1. 100,000 subjects as an inbox of mail in legacy charsets has them, each in a charset of its
//     own and now and then two, against GMime's header decoder on the same subjects;
//  2. a 64 KiB header of one-character words whose charsets take turns, against a 64 KiB header of
//     one-character UTF-8 words.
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

// Text in a charset, for the set-up; each converter is opened once.
std::string convert(const std::string& utf8, const char* charset) {
    static std::map<std::string, iconv_t> converters;
    iconv_t& cd = converters[charset];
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

// One-character words up to the header bound; the charsets take turns when there are several.
std::string headerOfWords(const std::vector<const char*>& charsets) {
    const std::string letters[] = {"а", "λ", "ש", "ạ", "é", "ł", "ж", "ß"};
    std::string header;
    for (size_t i = 0;; ++i) {
        const char* charset = charsets[i % charsets.size()];
        std::string letter = letters[i % charsets.size() % std::size(letters)];
        const std::string word = encodedWord(convert(letter, charset), charset, false) + " ";
        if (header.size() + word.size() > qh::MimeText::maxHeaderLength) break;
        header += word;
    }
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

const std::string& alternatingHeader() {
    static const std::string header = headerOfWords(
        {"windows-1251", "iso-8859-7", "windows-1255", "windows-1258", "iso-8859-1", "iso-8859-2", "koi8-r",
         "iso-8859-15"});
    return header;
}

const std::string& utf8Header() {
    static const std::string header = headerOfWords({"utf-8"});
    return header;
}

void BM_AlternatingCharsetHeader(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qh::MimeText::decodeHeader(alternatingHeader()));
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
