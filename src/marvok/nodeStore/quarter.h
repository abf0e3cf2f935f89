// Responsible addresses of an id: the id and the id XOR one, two and three
// quarters of the largest 256-bit number. The instant-messaging layer keeps a
// user's or a group's data at the nodes nearest to these four addresses.
//
// The offset lists are computed once, on first use, and only read afterwards;
// every function is safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "marvok/nodeStore/addr.h"

namespace marvok::nodeStore {

// For a count n: step = floor((2^256 - 1) / n) and the list step * k for
// k = 1 .. n-1, each in minimal big-endian bytes. Empty for n < 2.
std::vector<utils::Bytes> initData(uint32_t n);

// q, 2q, 3q with q = floor((2^256 - 1) / 4).
const std::vector<utils::Bytes>& Number_quarter();
// k * s for k = 1 .. 15 with s = floor((2^256 - 1) / 16).
const std::vector<utils::Bytes>& Number_interval();

// Always four ids: the given one, then id XOR q, 2q and 3q, each left-padded
// to 32 bytes.
std::vector<AddressNet> GetQuarterLogicAddrNetByAddrNet(const AddressNet& id);

}  // namespace marvok::nodeStore
