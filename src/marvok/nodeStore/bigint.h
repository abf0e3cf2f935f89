// Unsigned big-endian integer arithmetic on byte strings, as ids need it:
// an id is read as an unsigned big-endian number (leading zero bytes add
// nothing), the distance between two ids is their exclusive or. Every function
// works on any length without a bignum library and without allocating where it
// only compares. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace marvok::nodeStore {

// The minimal big-endian bytes of the number (empty for zero).
utils::Bytes TrimLeadingZeros(std::string_view a);

// Compares a and b as numbers: negative, zero or positive.
int CompareUint(std::string_view a, std::string_view b);

// a XOR b as a number, in its minimal bytes.
utils::Bytes XorUint(std::string_view a, std::string_view b);

// Compares the distances (a XOR target) and (b XOR target): negative when a is
// nearer, zero when a and b are the same number, positive when b is nearer.
int CompareDistance(std::string_view a, std::string_view b, std::string_view target);

// The number a with bit i (counted from the least significant end) flipped,
// in its minimal bytes.
utils::Bytes FlipBit(std::string_view a, uint32_t i);

// floor(a / n) for n > 0, in minimal bytes.
utils::Bytes DivSmall(std::string_view a, uint32_t n);

// a * k, in minimal bytes.
utils::Bytes MulSmall(std::string_view a, uint32_t k);

}  // namespace marvok::nodeStore
