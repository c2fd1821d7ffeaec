#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qh {

// Takes the exact secrets a request carried out of texts taken from its answer, whatever key or
// format the server echoed them under: the text is compared as it stands and with its escapes read
// (JSON string escapes, \u in any case included, our own quoted texts' escapes, percent-encoding in
// either case, and HTML character references, numeric and named, with or without their ";"), in any
// letter case (by full case folding, with Turkish "İ", "I", "ı" and "i" all alike), composed or
// decomposed, by compatibility too (NFC, NFD, NFKC or NFKD: fullwidth letters and digits), inside a
// longer cluster (marks the text adds to its letters), broken by a line break anywhere, and in base64
// (of the secret alone or inside a longer text such as "user:secret", also broken into lines), and
// what matched is replaced in the text as it stands. A secret cut short by an excerpt (before a
// "\u2026 [cut, " marker, or at the end of a text cut there) goes too, in every one of these forms.
// A secret too short to tell from ordinary text goes only where it stands whole, as a word or a
// quoted value.
class SecretScrubber {
  public:
    SecretScrubber() = default;
    explicit SecretScrubber(const std::vector<std::string>& secrets);
    // The bearer token and every text the JSON body holds under a key that names a token,
    // password, secret or credentials. Defined with the API client, which knows what a request
    // carries.
    static SecretScrubber forRequest(const std::optional<std::string>& token,
                                     const std::optional<std::string>& body);

    std::string scrub(std::string_view text, bool cutAtEnd = false) const;
    bool empty() const { return secrets_.empty(); }

  private:
    struct Secret {
        // As the text is compared (see folded()).
        std::string folded;
        // The secret with its own escape-like text read, as the text is compared: a server that
        // escapes the rest of it leaves that text to be read with its escapes.
        std::vector<std::string> foldedReadForms;
        // Too short to take out anywhere but where it stands whole.
        bool onlyWhole = false;
        // What base64 writes of it alone, whatever came before it: compared in its own case.
        std::vector<std::string> base64Forms;
    };
    // The length of the longest head of a secret that ends at `end`, long enough to tell; 0 when none.
    size_t secretHeadBefore(std::string_view folded, size_t end) const;
    // The same for the heads of the secrets' base64 forms, in the text as it stands.
    size_t base64HeadBefore(std::string_view text, size_t end) const;

    std::vector<Secret> secrets_;  // longest first
    // The combining marks the secrets hold as they compare, sorted: a text's other marks are left
    // out of the comparison.
    std::vector<int32_t> keptMarks_;
};

}  // namespace qh
