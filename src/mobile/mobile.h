// The SDK's exported calls: the entry points through which the program
// initialises the node's identity, starts the network and the SDK web server,
// uploads its user info and asks for its id and online state. All but SetLang
// and SetWallet return the JSON result text {"code":..,"data":..} with 200 on
// success and 500 on failure; no call raises an error.
//
// Each call comes twice: on a given SDK node (tests run several) and on the
// process default node (`sdk::Default()`), which the program uses.
//
// Init is meant to run once, before every other call. The calls keep no lock
// of their own; the node's state is read and written atomically.
#pragma once

#include <cstdint>
#include <string>

#include "keystore/crypto/bip39.h"
#include "mobile/sdk/sdk.h"

namespace mobile {

// Loads or creates the key store "<conf>/key.json", builds the identity, adds
// the log file "<conf>/log.txt"; {"curpub","edpub","nodeid"}.
std::string Init(sdk::Sdk& s, const std::string& conf, const std::string& addrpre, const std::string& pwd);
// The current wallet's coinbase address: {"Addr","Puk"}.
std::string GetCoinbase(sdk::Sdk& s);
// The key-store wrapper's mnemonic word list.
void SetLang(sdk::Sdk& s, const ::keystore::crypto::WordList& lang);
// Makes wallet number index current when the key store has it.
void SetWallet(sdk::Sdk& s, int64_t index);
// A decimal port for the web server ("fail" otherwise) and for the network
// (the parser's error otherwise); a number beyond 16 bits keeps its low bits.
std::string SetServerPort(sdk::Sdk& s, const std::string& port);
std::string SetP2pPort(sdk::Sdk& s, const std::string& port);
// Runs the SDK web server; returns only when it ends.
std::string RunServer(sdk::Sdk& s);
// Starts the network with the seed "host:port"; "kstore error" before Init.
std::string RunP2p(sdk::Sdk& s, const std::string& remoteaddr);
// {"nodeid"} from the key store; does not wait for the network.
std::string GetNodeId(sdk::Sdk& s);
// Uploads the user info once the network has started.
std::string UpdateUserInfo(sdk::Sdk& s, int64_t version, const std::string& content);
// "ok" when started, with an area and at least one peer session.
std::string CheckOnline(sdk::Sdk& s);

// The same on the process default node.
std::string Init(const std::string& conf, const std::string& addrpre, const std::string& pwd);
std::string GetCoinbase();
void SetLang(const ::keystore::crypto::WordList& lang);
void SetWallet(int64_t index);
std::string SetServerPort(const std::string& port);
std::string SetP2pPort(const std::string& port);
std::string RunServer();
std::string RunP2p(const std::string& remoteaddr);
std::string GetNodeId();
std::string UpdateUserInfo(int64_t version, const std::string& content);
std::string CheckOnline();

// The decimal parser of the port calls: an optional sign and digits; the
// error text names the input.
utils::Result<int64_t> ParseDecimal(const std::string& text);

}  // namespace mobile
