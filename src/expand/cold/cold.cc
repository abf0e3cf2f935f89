/*
 * Looks up cold-signing parameters by coin symbol in a table built on first call.
 */
#include "expand/cold/cold.h"

#include "expand/config/config.h"

namespace expand::cold {

namespace {
params Version(uint8_t p2pkh) {
  params p;
  p.netParams.PubKeyHashAddrID = p2pkh;
  p.sigHashType = SigHashAll;
  return p;
}
}  // namespace

const std::map<std::string, params>& networkVersion() {
  // These decimals match the hex versions in chain_params.cc: 48 is 0x30, 30 is 0x1E and 76 is
  // 0x4C.
  static const std::map<std::string, params> table = {
      {config::LTC, Version(48)},
      {config::DOGE, Version(30)},
      {config::DASH, Version(76)},
  };
  return table;
}

}  // namespace expand::cold
