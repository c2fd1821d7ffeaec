#pragma once

#include <cstdint>

namespace qh::test {

// Characters handed to the text shaper since the process began, counted on their way to it: every
// layout of a text shapes it again, a layout kept from before does not.
struct ShapedText {
    int64_t calls = 0;
    // Characters beyond Latin (code points from U+0300 on): the scripts of the mail under test,
    // apart from the Latin captions, titles and headers around them.
    int64_t beyondLatin = 0;
    // Of those, the pictographic planes' (emoji and the letters of flags).
    int64_t pictographs = 0;
};
ShapedText shapedSoFar();

}  // namespace qh::test
