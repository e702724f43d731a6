// One send from a channel into a later one.
#pragma once

#include <cstdint>

namespace zef {

struct Route {
    uint8_t source;
    uint8_t destination;
    uint8_t amount;  // gain amount / 255
};

}  // namespace zef
