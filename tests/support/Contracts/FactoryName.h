#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace qh::test {

// Names each instantiation of a contract suite after its factory.
template <class Factory>
std::string factoryName(const testing::TestParamInfo<Factory>& info) {
    return info.param.name;
}

// Keeps test listings readable: a parameter prints as its name.
template <class Factory>
    requires requires(const Factory& f) { f.name; }
void PrintTo(const Factory& factory, std::ostream* out) {
    *out << factory.name;
}

}  // namespace qh::test
