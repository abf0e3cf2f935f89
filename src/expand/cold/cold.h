// The cold-signing version table: for a coin symbol, a chain-parameter set
// holding only its P2PKH version, and the signature hash type. Built once;
// read-only and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "expand/chain_params.h"

namespace expand::cold {

inline constexpr uint32_t SigHashAll = 1;

struct params {
  ChainParams netParams;  // only PubKeyHashAddrID is set
  uint32_t sigHashType = SigHashAll;
};

// "LTC", "DOGE" and "DASH".
const std::map<std::string, params>& networkVersion();

}  // namespace expand::cold
