// Fixed numbers of the network library that the node store uses: the id
// length, the number of logic slots, the network kinds and the node-record
// versions. Plain constants; safe from any thread.
#pragma once

#include <cstdint>

#include "marvok/config/config.h"

namespace marvok::nodeStore {

using config::Addr_byte_length;
using config::NetModel;
using config::NetType_release;
using config::NetType_test;
using config::Version_0;
using config::Version_1;

// Number of slots of every slot table (one per bit of a 32-byte id).
inline constexpr uint32_t NodeIdLevel = 256;

}  // namespace marvok::nodeStore
