#include <gtest/gtest.h>

#include <string>

#include "Features/Cloud/SecretScrubber.h"
#include "Providers/Gmail/Base64.h"

namespace qh {
namespace {

struct EchoForm {
    std::string name;
    std::string secret;
    std::string text;  // as the server wrote it back
    std::string expected;
    bool cutAtEnd = false;
};

void PrintTo(const EchoForm& form, std::ostream* os) {
    *os << form.name;
}

// 80 characters: their base64 runs past the 76 of a mail line.
const std::string longToken = "tok-" + std::string(36, 'q') + "-" + std::string(39, 'Z');
const std::string longTokenBase64 = base64Encode(longToken);

class SecretEchoForms : public ::testing::TestWithParam<EchoForm> {};

TEST_P(SecretEchoForms, TakesTheSecretOutOfEveryFormAServerWritesItIn) {
    const EchoForm& form = GetParam();
    EXPECT_EQ(SecretScrubber({form.secret}).scrub(form.text, form.cutAtEnd), form.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SecretEchoForms,
    ::testing::Values(
        // Letters whose upper case lowers to another letter, or to more than one.
        EchoForm{"FinalSigmaInUpperCase", "pass\u03c2", "login PASS\u03a3 refused", "login <redacted> refused"},
        EchoForm{"MicroSignInUpperCase", "12\u00b5m", "size 12\u039cM", "size <redacted>"},
        EchoForm{"DotlessIInUpperCase", "k\u0131r\u0131k", "[KIRIK]", "[<redacted>]"},
        EchoForm{"SharpSInUpperCase", "stra\u00dfe1", "STRASSE1.", "<redacted>."},
        // Turkish upper case: "i" becomes "İ", and "ı" becomes "I"; every one of the four meets the others.
        EchoForm{"TurkishUpperCase", "kilit-sifre-99", "login KİLİT-SİFRE-99 refused", "login <redacted> refused"},
        EchoForm{"DottedCapitalIEchoedWithI", "\u0130stanbul-42", "[istanbul-42]", "[<redacted>]"},
        EchoForm{"DottedCapitalIEchoedWithDotlessI", "\u0130stanbul-42", "[\u0131stanbul-42]", "[<redacted>]"},
        EchoForm{"IEchoedWithDotlessI", "kilit-99", "k\u0131l\u0131t-99", "<redacted>"},
        EchoForm{"TurkishUpperCaseDecomposed", "kilit-sifre-99", "KI\u0307LI\u0307T-SI\u0307FRE-99.",
                 "<redacted>."},
        // Accents as NFD writes them, or as NFC does, whichever the secret holds; marks in any order.
        EchoForm{"DecomposedEcho", "caf\u00e9-cr\u00e8me", "x cafe\u0301-cre\u0300me y", "x <redacted> y"},
        EchoForm{"ComposedEcho", "cafe\u0301-cr\u00e8me", "CAF\u00c9-CRE\u0300ME", "<redacted>"},
        EchoForm{"MarksOutOfOrder", "vi\u1ec7t-pass", "vie\u0302\u0323t-pass", "<redacted>"},
        // A mark of the text's own after the secret's last letter, of a class that sorts before its accent.
        EchoForm{"InsideALongerCluster", "Jose-1998\u00e9", "login Jose-1998\u00e9\u0323 refused",
                 "login <redacted> refused"},
        EchoForm{"InsideALongerClusterDecomposed", "Jose-1998\u00e9", "[JOSE-1998E\u0301\u0323]", "[<redacted>]"},
        // What NFKC folds: fullwidth letters, digits and signs.
        EchoForm{"FullwidthLettersAndDigits", "Hunter2-IMAP-pass",
                 "login \uff28\uff55\uff4e\uff54\uff45\uff52\uff12\uff0d\uff29\uff2d\uff21\uff30-\uff50\uff41"
                 "\uff53\uff53 refused",
                 "login <redacted> refused"},
        // Long lines wrapped by the server, inside the secret.
        EchoForm{"BrokenByLF", "Hunter2-IMAP-pass", "login Hunter2-IM\nAP-pass refused", "login <redacted> refused"},
        EchoForm{"BrokenByCRLF", "Hunter2-IMAP-pass", "login hunter2-imap-\r\nPASS refused",
                 "login <redacted> refused"},
        EchoForm{"HeadBrokenBeforeACut", "Hunter2-IMAP-pass", "login Hunter2-\r\nIM\u2026 [cut, 2000 bytes in all]",
                 "login <redacted>\u2026 [cut, 2000 bytes in all]"},
        // Two characters that share a place in the scrubber's cache of character forms, each of the
        // secret's in another letter case in the text.
        EchoForm{"CharactersSharingACacheSlot", "\u00e9-ja\u01e9ob-99", "\u00c9-JA\u01e8OB-99", "<redacted>"},
        EchoForm{"CharactersSharingACacheSlotInTurn", "\u00c9-JA\u01e8OB-99", "\u01e9-\u00e9-ja\u01e9ob-99",
                 "\u01e9-<redacted>"},
        // The head of a base64 form before an excerpt's cut, also cut inside a group of four.
        EchoForm{"Base64HeadBeforeACut", "SESSION-TOKEN-0123456789a", "auth U0VTU0lPTi1UT0tF\u2026 [cut, 2000 bytes in all]",
                 "auth <redacted>\u2026 [cut, 2000 bytes in all]"},
        EchoForm{"Base64HeadCutInsideAGroup", "SESSION-TOKEN-0123456789a", "auth: U0VTU0lPTi1UT0t\u2026 [cut, 90 bytes in all]",
                 "auth: <redacted>\u2026 [cut, 90 bytes in all]"},
        EchoForm{"Base64HeadAfterAUserAtTheEnd", "SESSION-TOKEN-0123456789a",
                 "Basic " + base64Encode("ann:SESSION-TOKEN-0123456789a").substr(0, 20), "Basic YW5uOl<redacted>", true},
        EchoForm{"Base64HeadBrokenBeforeACut", longToken,
                 longTokenBase64.substr(0, 76) + "\r\n" + longTokenBase64.substr(76, 8) + "\u2026 [cut, 200 bytes in all]",
                 "<redacted>\u2026 [cut, 200 bytes in all]"},
        // Named references beyond Latin-1, one of them two characters long.
        EchoForm{"EuroSign", "p\u20acss1234", "<b>p&euro;ss1234</b>", "<b><redacted></b>"},
        EchoForm{"GreekLetters", "\u03b1\u03b2\u03b3\u03b4\u03c3-key", "&alpha;&beta;&gamma;&delta;&sigma;-key",
                 "<redacted>"},
        EchoForm{"TwoCharacterReference", "x\u2242\u0338yz", "is x&NotEqualTilde;yz", "is <redacted>"},
        // References as browsers read them: without ";", and with many leading zeros.
        EchoForm{"DecimalWithoutSemicolon", "pAss1", "p&#65ss1", "<redacted>"},
        EchoForm{"HexWithoutSemicolon", "pAss1", "p&#x41ss1", "<redacted>"},
        EchoForm{"LeadingZeros", "pAss1", "p&#00000065;ss1 p&#x000000041;ss1", "<redacted> <redacted>"},
        EchoForm{"OlderNamesWithoutSemicolon", "a&b<c>d", "a&ampb&ltc&gtd", "<redacted>"},
        // A cut head holding "&" near its end: what follows the "&" is the secret's, not an escape.
        EchoForm{"CutHeadWithAmpersand", "pa&ss<wo>rd-and-more", "x pa&ss", "x <redacted>", true},
        // Escape-like text of the secret's own, left as it was while the rest was escaped.
        EchoForm{"EscapeLikeTextInJSON", "100%ab\"", R"({"echo":"100%ab\""})", R"({"echo":"<redacted>"})"},
        EchoForm{"EscapeLikeTextInHTML", "a&#x41;<b>", "a&#x41;&lt;b&gt;", "<redacted>"},
        // Base64 broken into lines as mail writes it, also inside JSON.
        EchoForm{"Base64BrokenWithCRLF", longToken,
                 "X-Token: " + longTokenBase64.substr(0, 76) + "\r\n" + longTokenBase64.substr(76) + "\r\n",
                 "X-Token: <redacted>\r\n"},
        EchoForm{"Base64BrokenWithLF", longToken,
                 longTokenBase64.substr(0, 76) + "\n" + longTokenBase64.substr(76), "<redacted>"},
        EchoForm{"Base64BrokenInsideJSON", longToken,
                 R"({"raw":")" + longTokenBase64.substr(0, 76) + R"(\r\n)" + longTokenBase64.substr(76) + R"("})",
                 R"({"raw":"<redacted>"})"},
        // What is no secret stays as written.
        EchoForm{"OtherTextStays", "hunter2-secret",
                 "&euro; &#65 &ampx &#00000065; STRASSE \u03a3 ZnJlZA==\r\nZQ==",
                 "&euro; &#65 &ampx &#00000065; STRASSE \u03a3 ZnJlZA==\r\nZQ=="},
        EchoForm{"OtherAccentedTextStays", "kilit-sifre-99", "KİLİT-SİFRE-98 cafe\u0302\u0323 \u0130I\u0131",
                 "KİLİT-SİFRE-98 cafe\u0302\u0323 \u0130I\u0131"},
        EchoForm{"OtherBase64AndLinesStay", "SESSION-TOKEN-0123456789a",
                 "U0VTU\u2026 [cut, 90 bytes in all] U0VTU0lPTi1U SESSION-\nTOKEN \uff33\uff25\uff33",
                 "U0VTU\u2026 [cut, 90 bytes in all] U0VTU0lPTi1U SESSION-\nTOKEN \uff33\uff25\uff33"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
