// open62541 values held by scope, for the op and for the application's probe of a meter.
#pragma once

#include <open62541/types.h>

namespace brenlow_ua {

// A library value of the UA_TYPES entry `TypeIndex`, freed with UA_clear when the scope ends.
template <typename T, int TypeIndex>
struct Scoped {
    T value;

    explicit Scoped(T initial) : value(initial) {}
    ~Scoped() { UA_clear(&value, &UA_TYPES[TypeIndex]); }
    Scoped(const Scoped &) = delete;
    Scoped &operator=(const Scoped &) = delete;
};

} // namespace brenlow_ua
