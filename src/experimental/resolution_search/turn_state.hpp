// What one turn of the search step read before it narrowed: the ends, the
// tolerance and both probes, each kept as a value whose sameness with a
// later one can be told without running code of the caller's.
#pragma once

namespace aurisect {

template <typename Value>
struct TurnState {
    Value a;
    Value b;
    Value tol;
    Value c;
    Value d;

    bool same_as(const TurnState& other) const
    {
        return a.same_as(other.a) && b.same_as(other.b) && tol.same_as(other.tol) && c.same_as(other.c)
            && d.same_as(other.d);
    }
};

}  // namespace aurisect
