/*
 * Builds a constant parameter set per coin on first call and returns a reference that stays valid
 * until the program exits, so a Key may hold its address.
 */
#include "expand/chain_params.h"

namespace expand {

namespace {
// The name is the same for all sets, so it cannot tell coins apart; Bitcoin, Bitcoin Cash and USDT
// are equal in every field.
ChainParams Make(uint8_t p2pkh, uint8_t wif, const char* segwit) {
  return ChainParams{"mainnet", p2pkh, wif, segwit};
}
}  // namespace

const ChainParams& MainNetParams() {
  static const ChainParams p = Make(0x00, 0x80, "bc");
  return p;
}
const ChainParams& LitecoinParams() {
  static const ChainParams p = Make(0x30, 0xB0, "ltc");
  return p;
}
const ChainParams& DogecoinParams() {
  static const ChainParams p = Make(0x1E, 0x9E, "bc");
  return p;
}
const ChainParams& DashParams() {
  static const ChainParams p = Make(0x4C, 0xCC, "bc");
  return p;
}
const ChainParams& BitcoinCashParams() {
  static const ChainParams p = Make(0x00, 0x80, "bc");
  return p;
}
const ChainParams& QtumParams() {
  static const ChainParams p = Make(0x3A, 0x80, "bc");
  return p;
}
const ChainParams& USDTParams() {
  static const ChainParams p = Make(0x00, 0x80, "bc");
  return p;
}

}  // namespace expand
