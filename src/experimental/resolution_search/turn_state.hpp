// What one turn of the search step read before it narrowed: the ends, the
// tolerance and both probes, each kept as a value whose sameness with a
// later one can be told without running code of the caller's. Both the
// faithful step and the plain turns keep their turns in this shape.
#pragma once

#include "module/plain_value.hpp"

namespace aurisect {

struct Turn {
    PlainValue a;
    PlainValue b;
    PlainValue tol;
    PlainValue c;
    PlainValue d;

    bool same_as(const Turn& other) const
    {
        return a.same_as(other.a) && b.same_as(other.b) && tol.same_as(other.tol) && c.same_as(other.c)
            && d.same_as(other.d);
    }
};

}  // namespace aurisect
