// Keys of the multi-coin wallet derivation: the derivation options, one node
// of the BIP-44 tree (`Key`) with its secp256k1, P-256 and sr25519 views and
// its address and key texts, and the wallet interface (`ReturnFunc`) that
// the coin wallets answer.
//
// A Key, its options and its wallet belong to the caller that made them and
// must not be changed by two threads at once; reading one Key from several
// threads is safe. Derivation only reads the coin tables, which are filled
// once and never changed, so any number of derivations may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expand/bip32.h"
#include "expand/chain_params.h"
#include "expand/sr25519.h"
#include "utils/result.h"

namespace expand {

inline constexpr const char* ERROR_no_network = "no network";
inline constexpr const char* ERROR_unknow_coin_type = "unknow coin type";
inline constexpr const char* ERROR_unknown_network_parameters = "unknown network parameters";
inline constexpr const char* ERROR_keybytes_len = "Len of Keybytes is not equal to 32 ";
inline constexpr const char* ERROR_no_public_key = "no public key";

// Derivation options: the defaults, then each option in order.
struct Options {
  const ChainParams* Params = &MainNetParams();  // null: no chain parameters
  std::string Password;                          // secret URI of the sr25519 key pair
  uint32_t Purpose = 0x8000002C;
  uint32_t CoinType = 0x80000000;
  uint32_t Account = 0x80000000;
  uint32_t Change = 0;
  uint32_t AddressIndex = 0;
  std::string Mnemonic;  // carried, not read
  std::string Language;  // carried, not read
  utils::Bytes Seed;     // carried, not read
};

using Option = std::function<void(Options&)>;

Options NewOpt(const std::vector<Option>& opts);

Option WithParams(const ChainParams* p);
Option WithPassword(std::string password);
Option WithPurpose(uint32_t v);
Option WithCoinType(uint32_t v);
Option WithAccount(uint32_t v);
Option WithChange(uint32_t v);
Option WithAddressIndex(uint32_t v);
Option WithMnemonic(std::string m);
Option WithLanguage(std::string l);
Option WithSeed(utils::Bytes s);

// The request a wallet's operations take.
struct GetKeys {
  std::string Mnemonic;
  uint32_t CoinType = 0;
  uint32_t Account = 0;
  uint32_t Purpose = 0;  // not read
  uint32_t AddressIndex = 0;
};

enum class Curve { Secp256k1, P256 };

struct EcPrivateKey {
  Curve curve = Curve::Secp256k1;
  utils::Bytes D;     // 32-byte big-endian scalar
  utils::Bytes X, Y;  // the public point, 32 bytes each (empty if none)
};

struct EcPublicKey {
  Curve curve = Curve::Secp256k1;
  utils::Bytes X, Y;
};

class ReturnFunc;

class Key {
 public:
  Options Opt;
  std::optional<ExtendedKey> Extended;
  EcPrivateKey Private;
  utils::Bytes Public;  // 33-byte compressed secp256k1 public key
  EcPrivateKey PrivateECDSA;
  EcPublicKey PublicECDSA;
  std::optional<Sr25519KeyPair> KeyPair;

  // A root Key over an extended private (or public) key.
  static Key Root(ExtendedKey extended);

  utils::Result<std::shared_ptr<Key>> GetChildKey(const std::vector<Option>& opts) const;
  utils::Result<std::shared_ptr<ReturnFunc>> GetWallet(const std::vector<Option>& opts) const;
  std::array<uint32_t, 5> GetPath(const GetKeys& req) const;
  utils::Error init();

  // Texts of the node.
  std::string PrivateHex() const;
  std::string PrivateHex2() const;
  utils::Result<std::string> PrivateWIF(bool compress) const;
  std::string PublicHex(bool compress) const;
  utils::Result<utils::Bytes> PublicHash() const;
  std::string PublicHash1() const;
  utils::Result<std::string> AddressBTC() const;
  utils::Result<std::string> AddressBCH() const;
  utils::Result<std::string> AddressP2WPKH() const;
  utils::Result<std::string> AddressBNB(const std::string& network) const;
  utils::Result<std::string> AddressFIL(const std::string& network) const;
  // Address forms shared by several wallets.
  std::string AddressETH() const;
  std::string AddressTRX() const;
  // Replaces Private by the P-256 key of the same scalar (NEO and ONT).
  void UseP256();
};

// The wallet of one coin over one Key.
class ReturnFunc {
 public:
  virtual ~ReturnFunc() = default;
  virtual utils::Result<std::string> GetAddress(const GetKeys& req) = 0;
  virtual std::shared_ptr<Key> GetKey() = 0;
  virtual std::string GetName() = 0;
  virtual std::array<uint32_t, 5> GetPath(const GetKeys& req) = 0;
  virtual utils::Result<std::string> GetPrivateKey(const GetKeys& req) = 0;
  virtual std::string GetPubKey(const GetKeys& req) = 0;
  virtual std::string GetSymbol() = 0;
  virtual uint32_t GetType() = 0;
};

}  // namespace expand
