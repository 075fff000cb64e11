#pragma once

#include <cstddef>
#include <string>

namespace dakro {

// One learned merge: `left` followed by `right` becomes one symbol, whose vocabulary id is `id`.
struct Merge {
    std::string left;
    std::string right;
    size_t id = 0;
};

}  // namespace dakro
