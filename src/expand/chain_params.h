// Chain-parameter sets of the Bitcoin-like coins: the network name, the
// P2PKH and WIF version bytes and the SegWit prefix, the only fields the
// wallet derivation reads. The sets are constants; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace expand {

struct ChainParams {
  std::string Name;              // network name, e.g. "mainnet"
  uint8_t PubKeyHashAddrID = 0;  // P2PKH version
  uint8_t PrivateKeyID = 0;      // WIF version
  std::string Bech32HRPSegwit;   // SegWit prefix
};

const ChainParams& MainNetParams();
const ChainParams& LitecoinParams();
const ChainParams& DogecoinParams();
const ChainParams& DashParams();
const ChainParams& BitcoinCashParams();
const ChainParams& QtumParams();
const ChainParams& USDTParams();

}  // namespace expand
