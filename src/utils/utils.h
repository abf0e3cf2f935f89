// Small shared functions: the 8-byte little-endian integer codec, hex text, SHA3-256,
// cryptographic random integers, the process-wide message counter, left-padding
// of big-integer bytes, a date-time text, the public-address test, and for the
// loggers printf into a string and the file name of a source path.
// All are safe from any thread.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// 8 bytes, least significant first.
Bytes Uint64ToBytes(uint64_t n);
// Read the first 8 bytes the same way; shorter input gives 0.
uint64_t BytesToUint64(std::string_view b);
int64_t BytesToInt64(std::string_view b);

// Lower-case hexadecimal text of b, two digits per byte in byte order.
std::string Hex(std::string_view b);

// FIPS 202 SHA3-256 (not Keccak-256).
Bytes Hash_SHA3_256(std::string_view data);

// Uniform in [0, n) from the cryptographic random source; 0 when n <= 0.
int64_t GetRandNum(int64_t n);
// GetRandNum(2^63 - 1).
int64_t GetRandomOneInt64();
// 1, 2, 3, ... for the life of the process.
uint64_t GetAccNumber();

// Bytes shorter than n get zero bytes in front up to n; longer are unchanged.
Bytes FullHighPositionZero(std::string_view b, size_t n);

// Local date and time as "YYYY-MM-DD hh:mm:ss".
std::string FormatTimeToSecond(std::chrono::system_clock::time_point t);

// True for a text that is not a known private or special IPv4 address.
bool IsOnlyIp(std::string_view addr);

// fmt filled printf-style from ap (which is used up), of any length; fmt
// itself when it cannot be filled.
std::string VFormat(const char* fmt, va_list ap);

// What follows the last '/' or '\\' of path (all of it when there is none).
const char* BaseName(const char* path);

// Process-wide allocator settings for a node: packets of up to a few MiB are
// allocated by one thread and freed by another, many times a second, and the
// default policy returns the heap's top to the system after nearly every one,
// so that the next packet faults its pages in again. Call once, early.
void TuneAllocator();

}  // namespace utils
