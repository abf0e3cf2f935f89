// Hex helpers for the wallet tests.
#pragma once

#include <string>

#include "expand/encoding.h"

namespace expand::testing {

inline std::string Unhex(const std::string& h) { return FromHex(h).value; }

}  // namespace expand::testing
