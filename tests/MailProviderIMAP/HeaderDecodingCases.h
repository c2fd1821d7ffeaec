#pragma once
// Encoded header text and what a reader sees; both the IMAP and the Gmail paths decode by it.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace qh::test {

struct HeaderCase {
    std::string label;
    std::string raw;
    std::string decoded;
};

inline void PrintTo(const HeaderCase& c, std::ostream* out) { *out << c.label; }

inline std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

inline const std::vector<HeaderCase>& headerDecodingCases() {
    static const std::vector<HeaderCase> cases{
        {"paddedBase64Words", "=?utf-8?b?SGksIA==?= =?utf-8?b?dGhlcmU=?=", "Hi, there"},
        {"unpaddedLastWord", "=?utf-8?b?SGk?=", "Hi"},
        {"unpaddedTwoCharacterLastGroup", "=?utf-8?b?SA?=", "H"},
        {"paddingThatEndsNoGroup", "=?UTF-8?B?5bGx==?=", "山"},
        {"characterSplitAcrossWords", "=?utf-8?b?4bo=?= =?utf-8?b?oQ==?=", "ạ"},
        {"charsetNamesDifferInCase", "=?UTF-8?B?4bo=?=\r\n =?utf-8?b?oQ==?=", "ạ"},
        {"characterSplitAfterALanguage", "=?utf-8*vi?b?4bo=?= =?utf-8?b?oQ==?=", "ạ"},
        {"qNextToBSplittingACharacter", "=?utf-8?q?Gr=C3?= =?utf-8?b?vMOfZQ==?=", "Grüße"},
        {"twoCharsetsSideBySide", "=?iso-8859-1?q?K=F6ln?= =?utf-8?b?w7wgdW5kIMOf?=", "Kölnü und ß"},
        {"windows1251", "=?windows-1251?b?z/Do4uXyLCDs6PA=?=", "Привет, мир"},
        {"byteTheCharsetLacks", "=?windows-1251?q?a=98b?=", "a?b"},
        {"iso88597", "=?iso-8859-7?q?=C3=E5=E9=DC_=F3=EF=F5?=", "Γειά σου"},
        {"gb18030SplitAcrossWords", "=?gb18030?b?xA==?= =?gb18030?b?47rDysC95w==?=", "你好世界"},
        {"iso2022jp", "=?iso-2022-jp?b?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
        // The first word never shifts back to ASCII; the second starts afresh.
        {"shiftStateEndsWithItsWord", "=?iso-2022-jp?b?GyRCJDMkcw==?= und =?iso-2022-jp?q?abc?=", "こん und abc"},
        // These converters hold a letter back until told that no combining mark follows.
        {"windows1255", "=?windows-1255?Q?=F9=EC=E5=ED?=", "שלום"},
        {"windows1258", "=?windows-1258?Q?Th=F4ng_b=E1o?=", "Thông báo"},
        {"windows1258Ascii", "=?windows-1258?q?abc?=", "abc"},
        {"tcvn", "=?tcvn?q?Vi=D6t_Nam?=", "Việt Nam"},
        // One byte of TSCII is four letters, more than a kilobyte of them here.
        {"tscii", "=?tscii?q?" + repeated("=82", 100) + "?=", repeated("ஸ்ரீ", 100)},
        // Each word in the byte order of its own mark, whatever words came before.
        {"byteOrderMarkOfEachWord",
         "=?utf-16?b?/v8AYQBi?= + =?utf-16?b?//5hAGIA?= + =?utf-32?b?//4AAGEAAAA=?= + "
         "=?UTF-32?b?AAD+/wAAAGE=?= + =?utf16?b?/v8AYg==?=",
         "ab + ab + a + a + b"},
        {"heldLetterBeforeAnotherCharset", "=?windows-1255?Q?=F9=EC=E5=ED?= =?utf-8?q?!?=", "שלום!"},
        {"languageSuffix", "=?utf-8*vi?q?Vi=E1=BB=87t?=", "Việt"},
        {"plainWordsBetweenEncodedOnes",
         "=?UTF-8?B?R3LDvMOfZQ==?= und =?iso-8859-1?q?K=F6ln?= (=?utf-8?q?=E2=82=AC5?=)", "Grüße und Köln (€5)"},
        {"blanksAroundTheHeaderStay", " Re: =?utf-8?q?x?= ", " Re: x "},
        {"wordGluedToText", "Re:=?utf-8?q?x?=,=?utf-8?q?y?=", "Re:x,y"},
        {"splitDisplayName", "=?utf-8?b?Tmd1eeE=?= =?utf-8?b?u4VuIFbEg24gQW4gQsOsbmg=?=", "Nguyễn Văn An Bình"},
        {"quotedDisplayName", "\"=?utf-8?q?Zo=C3=AB?=\"", "\"Zoë\""},
        {"rawUTF8", "Grüße 8-bit", "Grüße 8-bit"},
        {"raw8BitLatin1", "caf\xe9 cr\xc3\xa8me", "café crème"},
        {"foldedPlainText", "plain\r\n folded", "plain\r\n folded"},
        {"unknownEncodingStays", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"unterminatedWordStays", "=?utf-8?q?a?= =?utf-8?q?b", "a =?utf-8?q?b"},
        {"emptyCharsetStays", "=??q?abc?=", "=??q?abc?="},
        {"strayMarkerBeforeAWord", "=?utf-8?=?utf-8?q?a?=", "=?utf-8?a"},
        {"badQEscapeStays", "=?utf-8?q?a=ZZb?=", "a=ZZb"},
        {"badBase64GivesNothing", "x =?utf-8?b?!!!?= y", "x  y"},
        {"invalidUTF8BytesBecomeQuestionMarks", "=?utf-8?q?=E9=E9a?=", "??a"},
        {"nulInsideAWord", "=?iso-8859-1?q?a=00b=E9?= =?utf-8?q?c=00d?=", "a?béc?d"},
        // A charset nobody can name is read as raw 8-bit text is, whatever the locale.
        {"unknownCharset", "=?x-unknown?q?plain_text?=", "plain text"},
        {"unknownCharsetUTF8", "=?x-unknown?q?caf=C3=A9?=", "café"},
        {"unknownCharsetLatin1", "=?x-unknown?q?caf=E9?=", "café"},
        {"charsetIconvCannotOpen", "=?x-foo-bar?q?caf=C3=A9?=", "café"},
        {"charsetIconvCannotOpenLatin1", "=?x-foo-bar?q?caf=E9?=", "café"},
        {"charsetNameLongerThanAnyCharsets", "=?" + repeated("iso-8859-1", 10) + "?q?caf=E9?=", "café"},
    };
    return cases;
}

}  // namespace qh::test
