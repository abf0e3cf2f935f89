// Fixed numbers of the network library that the node store needs: the id
// length, the number of logic slots, the network kinds and the node-record
// versions. Plain constants; safe from any thread.
//
// These belong with the network settings; they live here until the settings
// package exists, under the same names, so moving them is a rename of the
// include only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marvok::nodeStore {

// Length of every id the system makes (SHA-256 output).
inline constexpr size_t Addr_byte_length = 32;

// Number of logic slots of every slot table the network layer builds: one per
// bit of a 32-byte id.
inline constexpr uint32_t NodeIdLevel = 256;

// Network kind read by the handshake.
using NetModel = uint8_t;
inline constexpr NetModel NetType_release = 0;
inline constexpr NetModel NetType_test = 1;

// Node record versions: the own record carries Version_0, the dialler
// announces Version_1.
inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;

}  // namespace marvok::nodeStore
