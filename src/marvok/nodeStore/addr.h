// Node, user and group ids (`AddressNet`): 32 bytes derived by SHA-256 of
// SHA-256, shown as Base58 text. An id is a plain byte string: compared by
// length and bytes, its raw bytes serve as map keys. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace marvok::nodeStore {

using AddressNet = utils::Bytes;

// SHA-256 of the SHA-256 of the bytes (32 bytes); never fails.
AddressNet BuildAddr(std::string_view pukBytes);

// Base58 text (Bitcoin alphabet) of the id's bytes.
std::string B58String(const AddressNet& id);

// The id of a Base58 text; a character outside the alphabet gives an empty id.
AddressNet AddressFromB58String(std::string_view text);

// True when addr equals BuildAddr(puk).
bool CheckPukAddr(std::string_view puk, const AddressNet& addr);

}  // namespace marvok::nodeStore
