// Cryptographic random bytes for the key store.
//
// A `RandSource` fills a buffer; the default is the system's cryptographic
// source. The key store takes a source so that a test can give it fixed bytes.
// `Rand32Byte`, `Rand16Byte` and the system source are safe from any thread; an
// injected source must be too if it is shared.
#pragma once

#include <cstddef>
#include <functional>

#include "utils/result.h"

namespace keystore::crypto {

inline constexpr const char* ERROR_rand_read_fail = "crypto/rand: read from the random source failed";

// Fills n bytes at buf; an error when the source cannot deliver them all.
// Called only during the call it is given to; nothing keeps it.
using RandSource = std::function<utils::Error(unsigned char* buf, size_t n)>;

// The system's cryptographic random source.
utils::Error SystemRand(unsigned char* buf, size_t n);

// 32 or 16 bytes from the source (the system's when none is given). On a
// failure: the source's error and that many zero bytes.
utils::Result<utils::Bytes> Rand32Byte(const RandSource& src = {});
utils::Result<utils::Bytes> Rand16Byte(const RandSource& src = {});

}  // namespace keystore::crypto
