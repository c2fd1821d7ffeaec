#include "Core/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qh {
namespace {

struct LowerCase {
    std::string input;
    std::string expected;
};

class LowercasedTest : public testing::TestWithParam<LowerCase> {};

TEST_P(LowercasedTest, MapsToFullLowerCase) {
    const auto& c = GetParam();
    EXPECT_EQ(lowercased(c.input), c.expected);
    EXPECT_EQ(detail::lowercasedUnicode(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LowercasedTest,
    testing::Values(LowerCase{"", ""}, LowerCase{"Alice@Example.COM", "alice@example.com"},
                    LowerCase{" Mixed Case 123 ", " mixed case 123 "},
                    LowerCase{"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
                    // Root locale: dotted capital I keeps its dot as a combining mark.
                    LowerCase{"\u0130stanbul", "i\u0307stanbul"},
                    LowerCase{"ISTANBUL", "istanbul"},
                    LowerCase{"\u1E9E", "\u00DF"},
                    // Final sigma at the end of a word, medial sigma elsewhere.
                    LowerCase{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
                    LowerCase{"\u03A3\u0391\u03A3 \u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2 \u03C3\u03B1\u03C2"},
                    LowerCase{"\u03A3", "\u03C3"},
                    LowerCase{"\u212A", "k"},  // Kelvin sign
                    LowerCase{"\u01C5", "\u01C6"},
                    LowerCase{"\u65E5\u672C", "\u65E5\u672C"},
                    // Ill-formed bytes come out as U+FFFD, never as invalid UTF-8.
                    LowerCase{"A\xFF" "B", "a\uFFFD" "b"}, LowerCase{"\xE2\x82", "\uFFFD"},
                    LowerCase{"\xC0\x80", "\uFFFD\uFFFD"}, LowerCase{"X\xED\xA0\x80", "x\uFFFD\uFFFD\uFFFD"}));

struct Containment {
    std::string haystack;
    std::string needle;
    bool expected;
};

void PrintTo(const Containment& c, std::ostream* os) {
    *os << '"' << c.haystack << "\" / \"" << c.needle << '"';
}

class ContainsIgnoringCaseTest : public testing::TestWithParam<Containment> {};

TEST_P(ContainsIgnoringCaseTest, FindsPhrase) {
    const auto& c = GetParam();
    EXPECT_EQ(containsIgnoringCase(c.haystack, c.needle), c.expected);
    EXPECT_EQ(detail::containsIgnoringCaseUnicode(c.haystack, c.needle), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, ContainsIgnoringCaseTest,
    testing::Values(Containment{"Hello World", "WORLD", true}, Containment{"Hello World", "lo w", true},
                    Containment{"Hello World", "low", false}, Containment{"Hello World", "Hello World!", false},
                    Containment{"abc", "", false}, Containment{"", "", false}, Containment{"", "a", false},
                    Containment{"aaab", "aab", true}, Containment{"[Sale] 50% off", "[sale]", true},
                    // Long enough for the vector loop, with near misses before the hit.
                    Containment{std::string(100, 'x') + "NeedlE" + std::string(40, 'y'), "needle", true},
                    Containment{std::string(100, 'x') + "needl" + std::string(40, 'y'), "needle", false},
                    Containment{std::string(37, 'n') + "eedlx" + std::string(30, 'n') + "EEDLE", "needle", true}));

INSTANTIATE_TEST_SUITE_P(
    Unicode, ContainsIgnoringCaseTest,
    testing::Values(
        // Full case folding: sharp s folds to "ss", but a match never splits it.
        Containment{"STRASSE", "stra\u00DFe", true}, Containment{"Stra\u00DFe", "STRASSE", true},
        Containment{"Stra\u00DFe", "strass", true}, Containment{"Stra\u00DFe", "stras", false}, Containment{"\u00DF", "s", false},
        Containment{"\u1E9E", "ss", true}, Containment{"\uFB01le", "FILE", true},
        Containment{"file", "\uFB01", true}, Containment{"\uFB01le", "i", false},
        Containment{"KELVIN", "\u212A", true}, Containment{"\u212Aelvin", "kel", true},
        // Accents count in both directions; canonical forms do not.
        Containment{"caf\u00E9", "cafe", false}, Containment{"cafe\u0301", "cafe", false},
        Containment{"cafe", "caf\u00E9", false}, Containment{"CAF\u00C9 au lait", "caf\u00E9", true},
        Containment{"cafe\u0301 au lait", "CAF\u00C9", true}, Containment{"CAF\u00C9", "cafe\u0301", true},
        Containment{"caf\u00E9", "caf", true}, Containment{"r\u00E9sum\u00E9", "SUM", true},
        Containment{"a\u0323\u0301", "a\u0323", false},
        Containment{"xa\u0301\u0323y", "A\u0323\u0301", true},  // marks in another order
        Containment{"caf\u00E9", "\u0301", false},
        // Turkish dotted and dotless i get no locale rules.
        Containment{"\u0130stanbul", "istanbul", false}, Containment{"\u0130stanbul", "i\u0307stanbul", true},
        Containment{"ISTANBUL", "\u0131stanbul", false}, Containment{"i\u0307stanbul", "\u0130STANBUL", true},
        // Greek sigma: final and medial forms fold alike.
        Containment{"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", true},
        Containment{"\u03BF\u03B4\u03BF\u03C2 x", "\u039F\u0394\u039F\u03A3", true},
        Containment{"\u03BF\u03B4\u03BF\u03C3", "\u03BF\u03B4\u03BF\u03C2", true},
        // A Hangul syllable is one character whether precomposed or not.
        Containment{"\uD55C\uAD6D", "\uD558", false}, Containment{"\u1112\u1161\u11AB\uAD6D", "\uD558", false},
        Containment{"\u1112\u1161\u11AB\uAD6D", "\uD55C", true}, Containment{"\uD55C\uAD6D", "\u1112\u1161\u11AB", true},
        // A variation selector extends the character before it.
        Containment{"I \u2764\uFE0F it", "\u2764", false}, Containment{"I \u2764\uFE0F it", "\u2764\uFE0F", true},
        // A spacing vowel sign belongs to the letter before it.
        Containment{"\u0B95\u0BCA x", "\u0B95", false}, Containment{"ab\u0BCA", "AB", false},
        Containment{"s\u017Ft", "SST", true}, Containment{"a\u037Eb", "a;b", true},
        Containment{"\u65E5\u672C\u8A9E\u306E\u30E1\u30FC\u30EB", "\u30E1\u30FC\u30EB", true},
        Containment{"\u041F\u0420\u0418\u0412\u0415\u0422 \u043C\u0438\u0440", "\u043F\u0440\u0438\u0432\u0435\u0442", true}));

INSTANTIATE_TEST_SUITE_P(
    IllFormed, ContainsIgnoringCaseTest,
    testing::Values(Containment{"ab\xFF" "cd", "CD", true}, Containment{"ab\xFF" "cd", "b\xFE" "c", true},
                    Containment{"\xFF", "\uFFFD", true}, Containment{"\xE2\x82", "a", false},
                    Containment{"caf\xC3", "caf", true}, Containment{"abc", "\xC3", false},
                    Containment{"\xF0\x9F\x98", "\xF0", true}));

struct Pair {
    std::string a;
    std::string b;
    bool expected;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << '"' << p.a << "\" / \"" << p.b << '"'; }

class CanonicallyEqualTest : public testing::TestWithParam<Pair> {};

TEST_P(CanonicallyEqualTest, ComparesCanonicalForms) {
    const auto& p = GetParam();
    EXPECT_EQ(canonicallyEqual(p.a, p.b), p.expected);
    EXPECT_EQ(canonicallyEqual(p.b, p.a), p.expected);
    EXPECT_EQ(detail::canonicallyEqualUnicode(p.a, p.b), p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicallyEqualTest,
    testing::Values(Pair{"", "", true}, Pair{"a@b.com", "a@b.com", true}, Pair{"a@b.com", "A@b.com", false},
                    Pair{"a@b.com", "a@b.co", false}, Pair{"\u00E9", "e\u0301", true}, Pair{"\u00C9", "\u00E9", false},
                    Pair{"\u212B", "\u00C5", true}, Pair{"\u212A", "K", true}, Pair{"\u212A", "k", false},
                    Pair{"a\u0301\u0323", "a\u0323\u0301", true}, Pair{"\u00DF", "ss", false},
                    Pair{"\uD55C", "\u1112\u1161\u11AB", true},
                    // Ill-formed bytes read as U+FFFD, so they compare like it.
                    Pair{"\xFF", "\xFE", true}, Pair{"a\xFF", "a", false}, Pair{"\xFF", "\uFFFD", true}));

class CanonicalLessTest : public testing::TestWithParam<Pair> {};

TEST_P(CanonicalLessTest, OrdersByScalarValuesOfNfc) {
    const auto& p = GetParam();
    EXPECT_EQ(canonicalLess(p.a, p.b), p.expected);
    EXPECT_EQ(detail::canonicalLessUnicode(p.a, p.b), p.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalLessTest,
    testing::Values(Pair{"Archive", "archive", true}, Pair{"archive", "Archive", false}, Pair{"a", "a", false},
                    Pair{"", "a", true}, Pair{"a", "", false}, Pair{"Z", "a", true}, Pair{"ab", "abc", true},
                    Pair{"f", "\u00E9", true},
                    // Composed, e + U+0301 is U+00E9 and sorts after "f".
                    Pair{"e\u0301", "f", false}, Pair{"e\u0301", "\u00E9", false}, Pair{"\u00E9", "e\u0301", false},
                    // Scalar values, not UTF-16 units: U+FFFD < U+1F600.
                    Pair{"\uFFFD", "\U0001F600", true}, Pair{"\U0001F600", "\uFFFD", false},
                    Pair{"\xFF", "\U0001F600", true}, Pair{"\x7F", "\xC2\x80", true}));

// The ASCII shortcuts must answer exactly as the Unicode path does.
TEST(TextAsciiShortcut, AgreesWithUnicodePath) {
    std::vector<std::string> samples{"", "a", "A", "ab", "aB", "Ab", "abc", "ABC", "hello world", "Hello World",
                                     "lo w", "LO W", "@", "a@b.com", "A@B.COM", "b.com", "[x]", "x y", "~", "`"};
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> byte(0, 127);
    std::uniform_int_distribution<int> letter(0, 5);
    std::uniform_int_distribution<int> length(0, 40);
    for (int i = 0; i < 150; ++i) {
        std::string s;
        const int n = length(random);
        for (int k = 0; k < n; ++k) {
            // Mostly a few letters in both cases, so that matches happen, plus any ASCII byte.
            const int pick = letter(random);
            s.push_back(pick < 4 ? "aAbB"[pick] : static_cast<char>(byte(random)));
        }
        samples.push_back(s);
    }
    for (const auto& a : samples) {
        ASSERT_TRUE(detail::isASCII(a));
        ASSERT_EQ(lowercased(a), detail::lowercasedUnicode(a)) << a;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        for (size_t j = 0; j < samples.size(); j += 1 + i % 7) {
            const auto& a = samples[i];
            const auto& b = samples[j];
            ASSERT_EQ(containsIgnoringCase(a, b), detail::containsIgnoringCaseUnicode(a, b)) << a << " / " << b;
            ASSERT_EQ(canonicallyEqual(a, b), detail::canonicallyEqualUnicode(a, b)) << a << " / " << b;
            ASSERT_EQ(canonicalLess(a, b), detail::canonicalLessUnicode(a, b)) << a << " / " << b;
        }
    }
}

// The fast paths for mixed text (ASCII runs, cached characters, the direct search of an ASCII
// phrase) must answer as the all-ICU path does, on random mixes of the awkward cases.
TEST(TextUnicodeShortcut, AgreesWithUnicodePath) {
    const std::vector<std::string> fragments{
        "a", "A", "s", "S", "e", "E", "i", "I", "k", "f", "fi", " ", ".",
        "\u00E9", "\u00C9", "\u0301", "\u0323", "\u00DF", "\u1E9E", "\u017F", "\uFB01", "\uFB00", "\u212A",
        "\u0130", "\u0131", "\u03A3", "\u03C2", "\u03C3", "\u0345", "\uFE0F", "\u200D", "\u2764", "\uD55C",
        "\u1112", "\u1161", "\u11AB", "\u0BC6", "\u0BBE", "\u0BCA", "\u037E", ";", "\u1FEF", "`", "\u65E5",
        "\U0001F600", "\U0001F3FB", "\xFF", "\xC3", "\xE2\x82"};
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> fragment(0, fragments.size() - 1);
    std::uniform_int_distribution<int> asciiFragment(0, 12);
    // Characters whose folded form is ASCII; a third of the texts go without them.
    const std::vector<std::string> foldToASCII{"\u00DF", "\u1E9E", "\u017F", "\uFB01", "\uFB00", "\u212A", "\u037E", "\u1FEF"};
    auto text = [&](int length, bool asciiOnly, bool withFoldToASCII) {
        std::string s;
        while (length > 0) {
            const std::string& p = fragments[asciiOnly ? static_cast<size_t>(asciiFragment(random)) : fragment(random)];
            if (!withFoldToASCII && std::find(foldToASCII.begin(), foldToASCII.end(), p) != foldToASCII.end()) continue;
            s += p;
            --length;
        }
        return s;
    };
    int found = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string haystack = text(std::uniform_int_distribution<int>(0, 30)(random), false, i % 3 != 0);
        const std::string needle = text(std::uniform_int_distribution<int>(1, 3)(random), i % 2 == 0, true);
        const bool expected = detail::containsIgnoringCaseUnicode(haystack, needle);
        found += expected;
        ASSERT_EQ(containsIgnoringCase(haystack, needle), expected) << haystack << " / " << needle;
        ASSERT_EQ(canonicallyEqual(haystack, needle), detail::canonicallyEqualUnicode(haystack, needle));
        ASSERT_EQ(canonicalLess(haystack, needle), detail::canonicalLessUnicode(haystack, needle));
    }
    EXPECT_GT(found, 300);  // the mix must produce matches for the comparison to mean anything
}

TEST(TextIsASCII, SeesAnyHighByte) {
    for (size_t length : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 100u}) {
        for (size_t at = 0; at < length; ++at) {
            std::string s(length, 'a');
            EXPECT_TRUE(detail::isASCII(s));
            s[at] = static_cast<char>(0x80);
            EXPECT_FALSE(detail::isASCII(s)) << length << " " << at;
        }
    }
    EXPECT_TRUE(detail::isASCII(""));
}

TEST(StripHTML, RemovesElementsTagsAndFoldsWhiteSpace) {
    struct Case {
        std::string html;
        const char* text;
    };
    const std::vector<Case> cases{
        {"<p>One <b>two</b><br/>\n three<script type=\"x\">alert(1)</script></p>", "One two three"},
        {"<html><head><style type=\"text/css\">p { color: red }</style><script>var a = '<p>';\nalert(a);</script>"
         "</head><body>\n  <p>Hello&nbsp;there</p>\n\n<!-- note --><p>Fish &amp; chips</p>  </body></html>",
         "Hello&nbsp;there Fish &amp; chips"},
        {"<script>a</script>keep<script>b</script>", "keep"},
        // Capital element names lose only their tags.
        {"<SCRIPT>kept()</SCRIPT>text", "kept()text"},
        {" \n\t ", ""},
        {"", ""},
        // A long script element must not exhaust the stack.
        {"<script>" + std::string(2'000'000, 'x') + "</script>done", "done"},
        // What an element holds never ends the tag or element around it.
        {"<!-- <style>p { margin: 0 }</style> -->text", "text"},
        {"<style>a<script>'</style>'</script>b</style>after", "after"},
        // Without a closing tag an opening one is a tag like any other.
        {"<script src=x>kept", "kept"},
        {"c <> d", "c <> d"},
        {"a < b", "a < b"},
        // Unicode white space folds too; an ill-formed byte reads as U+FFFD.
        {"one\u00A0\u2028 <br> two\u3000", "one two"},
        {"bad \xFF byte", "bad \uFFFD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(stripHTML(c.html), c.text) << c.html.substr(0, 60);
}

TEST(UTF8, ValidityCodePointsAndEncoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::u32string codePoints;
    };
    const std::vector<Case> cases{
        {"", true, U""},
        {"plain ascii text that is longer than one word", true, U"plain ascii text that is longer than one word"},
        {"Grüße €𝄞", true, U"Grüße €𝄞"},
        {"\xC3", false, U"\uFFFD"},                  // cut short
        {"\xC0\xAF", false, U"\uFFFD\uFFFD"},        // overlong "/"
        {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"ok\xFFok", false, U"ok\uFFFDok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(codePointsOf(c.bytes), c.codePoints) << c.bytes;
    }
    std::string out;
    for (char32_t scalar : {U'a', U'ß', U'€', U'𝄞', char32_t{0xD800}, char32_t{0x110000}}) appendUTF8(out, scalar);
    EXPECT_EQ(out, "aß€𝄞\uFFFD\uFFFD");
}

// A head never ends inside a character, whatever the bound, in text with no ASCII at all too.
TEST(UTF8, AHeadEndsBetweenCharacters) {
    struct Case {
        std::string text;
        size_t bytes;
        std::string head;
    };
    const std::vector<Case> cases{
        {"plain", 3, "pla"},
        {"short", 10, "short"},
        {"a\u00e9", 2, "a"},                        // inside a two-byte letter
        {"\u6f22\u5b57\u7684", 5, "\u6f22"},          // three-byte characters only
        {"\U0001F1EF\U0001F1F5", 7, "\U0001F1EF"},  // four-byte ones
        {"\u00e9\u00e9", 1, ""},
        {"\u00e9", 0, ""},
        // Texts already cut inside their last character, within the bound and right at it.
        {"a\xC3", 5, "a"},
        {"ab\xE6\xBC", 4, "ab"},
        {"\xF0\x9F\x87", 8, ""},
        {"\u6f22\xE6\xBC", 5, "\u6f22"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8Head(c.text, c.bytes), c.head) << c.text << " to " << c.bytes;
        EXPECT_TRUE(isValidUTF8(utf8Head(c.text, c.bytes)));
    }
}

}  // namespace
}  // namespace qh
