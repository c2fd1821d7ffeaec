#include "ShapedText.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// The shaper's own types, as far as they are read here.
struct ShaperGlyphInfo {
    uint32_t codepoint;  // before shaping, the character
    uint32_t mask;
    uint32_t cluster;
    uint32_t var1;
    uint32_t var2;
};
using ShapeFull = int (*)(void*, void*, const void*, unsigned int, const char* const*);
using GlyphInfos = ShaperGlyphInfo* (*)(void*, unsigned int*);

std::atomic<int64_t> calls{0};
std::atomic<int64_t> beyondLatin{0};
std::atomic<int64_t> pictographs{0};

template <class Function>
Function shaperFunction(void* library, const char* name) {
    auto* found = reinterpret_cast<Function>(dlsym(library, name));
    if (!found) {
        std::fprintf(stderr, "the text shaper has no %s\n", name);
        std::abort();
    }
    return found;
}

}  // namespace

// Qt reaches the shaper through this name; the test program's own definition comes first, counts,
// and hands on to the shaper's.
extern "C" int hb_shape_full(void* font, void* buffer, const void* features, unsigned int featureCount,
                             const char* const* shapers) {
    static const ShapeFull shape = shaperFunction<ShapeFull>(RTLD_NEXT, "hb_shape_full");
    static const GlyphInfos infos = shaperFunction<GlyphInfos>(RTLD_DEFAULT, "hb_buffer_get_glyph_infos");
    unsigned int length = 0;
    const ShaperGlyphInfo* characters = infos(buffer, &length);
    int64_t counted = 0, pictographic = 0;
    for (unsigned int i = 0; i < length; ++i) {
        counted += characters[i].codepoint >= 0x300;
        pictographic += characters[i].codepoint >= 0x1F000 && characters[i].codepoint <= 0x1FAFF;
    }
    calls.fetch_add(1, std::memory_order_relaxed);
    beyondLatin.fetch_add(counted, std::memory_order_relaxed);
    pictographs.fetch_add(pictographic, std::memory_order_relaxed);
    return shape(font, buffer, features, featureCount, shapers);
}

namespace qh::test {

ShapedText shapedSoFar() {
    return {calls.load(std::memory_order_relaxed), beyondLatin.load(std::memory_order_relaxed),
            pictographs.load(std::memory_order_relaxed)};
}

}  // namespace qh::test
