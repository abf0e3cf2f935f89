// The coin table of the wallet derivation: coin-type numbers, the map of
// types derived along another type, the symbol table, and the wallet
// constructors of the 21 coins. The tables are filled once, on first use,
// and only read afterwards; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "expand/key.h"

namespace expand {

// Token numbers count up from these two bases. Bit 31 is clear in both, so tokens cannot collide
// with the coin types below, which have it set.
inline constexpr uint32_t BTCToken = 0x10000000;
inline constexpr uint32_t ETHToken = 0x20000000;
// Bit 31 marks a hardened BIP-32 step, written with an apostrophe in path text, so this value is
// the step 0'.
inline constexpr uint32_t ZeroQuote = 0x80000000;
inline constexpr uint32_t Apostrophe = 0x80000000;
inline constexpr uint32_t Zero = 0;
// The purpose steps include the hardened bit: 0x8000002C is 2^31 + 44, that is 44'.
inline constexpr uint32_t PurposeBIP44 = 0x8000002C;
inline constexpr uint32_t PurposeBIP49 = 0x80000031;
inline constexpr uint32_t PurposeBIP84 = 0x80000054;
inline constexpr uint32_t BTCTestnet = 0x80000001;
inline constexpr uint32_t GL = 0x80000031;
inline constexpr uint32_t XMR = 0x80000080;
inline constexpr uint32_t CKB = 0x80000135;

// Coin types carry the hardened bit too, so they have the form of a path step: ETH is 2^31 + 60,
// or 60'. Clear bit 31 before comparing one with a plain coin number.
inline constexpr uint32_t BTC = 0x80000000;
inline constexpr uint32_t LTC = 0x80000002;
inline constexpr uint32_t DOGE = 0x80000003;
inline constexpr uint32_t DASH = 0x80000005;
inline constexpr uint32_t ETH = 0x8000003C;
inline constexpr uint32_t ETC = 0x8000003D;
// 0x76 is 118, the coin step that AtomPath spells out as 118'.
inline constexpr uint32_t ATOM = 0x80000076;
inline constexpr uint32_t BCH = 0x80000091;
inline constexpr uint32_t EOS = 0x800000C2;
inline constexpr uint32_t TRX = 0x800000C3;
inline constexpr uint32_t DOT = 0x80000162;
inline constexpr uint32_t KSM = 0x800001B2;
inline constexpr uint32_t FIL = 0x800001CD;
inline constexpr uint32_t BNB = 0x800002CA;
inline constexpr uint32_t NEO = 0x80000378;
inline constexpr uint32_t ONT = 0x80000400;
inline constexpr uint32_t XTZ = 0x800006C1;
inline constexpr uint32_t QTUM = 0x800008FD;
// The value is 0x10000001, a table key and not a hardened step; coinTypes leads from it to BTC.
inline constexpr uint32_t USDT = BTCToken + 1;
inline constexpr uint32_t IOST = ETHToken + 1;
inline constexpr uint32_t USDC = ETHToken + 2;

using WalletConstructor = std::function<std::shared_ptr<ReturnFunc>(std::shared_ptr<Key>)>;

const std::map<uint32_t, WalletConstructor>& NewCoins();
const std::map<uint32_t, uint32_t>& coinTypes();
const std::map<uint32_t, std::string>& BinType();

// The constructors for LTC, DOGE, DASH, BCH, NEO, ONT, QTUM and USDT alter the key passed in. Give
// each record its own Key: after newLTC and then newDOGE on one key, both records would hold
// Dogecoin's parameters.
std::shared_ptr<ReturnFunc> newBTC(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newLTC(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newDOGE(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newDASH(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newETH(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newETC(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newATOM(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newBCH(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newEos(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newTRX(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newDOT(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newKSM(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newFIL(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newBNB(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newNEO(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newONT(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newXTZ(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newQTUM(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newUSDT(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newIOST(std::shared_ptr<Key> k);
std::shared_ptr<ReturnFunc> newUSDC(std::shared_ptr<Key> k);

}  // namespace expand
