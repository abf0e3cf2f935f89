#include "utils/utils.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace utils {

namespace {
// The task pool's workers are detached and may still use the crypto library
// while the process exits, so the library must not tear itself down at exit.
[[maybe_unused]] const bool kCryptoKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<uint64_t> acc{0};

uint64_t RandU64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    throw std::runtime_error("random source failed");
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
}  // namespace

Bytes Uint64ToBytes(uint64_t n) {
  Bytes b(8, '\0');
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return b;
}

uint64_t BytesToUint64(std::string_view b) {
  if (b.size() < 8) return 0;
  uint64_t n = 0;
  for (int i = 7; i >= 0; i--) n = (n << 8) | static_cast<unsigned char>(b[i]);
  return n;
}

int64_t BytesToInt64(std::string_view b) { return static_cast<int64_t>(BytesToUint64(b)); }

std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

Bytes Hash_SHA3_256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr) != 1)
    throw std::runtime_error("sha3-256 failed");
  return Bytes(reinterpret_cast<char*>(out), 32);
}

int64_t GetRandNum(int64_t n) {
  if (n <= 0) return 0;
  const uint64_t un = static_cast<uint64_t>(n);
  // Reject the top partial range so every value is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % un);
  for (;;) {
    uint64_t v = RandU64();
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

int64_t GetRandomOneInt64() {
  Bytes bound = Uint64ToBytes(9223372036854775807ULL);
  return GetRandNum(static_cast<int64_t>(BytesToUint64(bound)));
}

uint64_t GetAccNumber() { return acc.fetch_add(1) + 1; }

Bytes FullHighPositionZero(std::string_view b, size_t n) {
  if (b.size() >= n) return Bytes(b);
  Bytes out(n - b.size(), '\0');
  out.append(b);
  return out;
}

std::string FormatTimeToSecond(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool IsOnlyIp(std::string_view addr) {
  if (addr == "0.0.0.0" || addr == "255.255.255.255" || addr == "127.0.0.1" ||
      addr == "localhost" || addr.empty())
    return false;
  auto parts = Split(addr, '.');
  // A text of "192" or "172" with no second part is not a private address.
  if (parts.size() < 2) return parts[0] != "10";
  if (parts[0] == "192" && parts[1] == "168") return false;
  if (parts[0] == "10") return false;
  if (parts[0] == "172") {
    // The whole second part must be a decimal integer: " 16" and "16abc" are
    // unreadable.
    std::string_view s = parts[1];
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    if (i >= s.size()) return false;
    for (size_t j = i; j < s.size(); j++)
      if (s[j] < '0' || s[j] > '9') return false;
    // A signed 64-bit value; one out of that range is unreadable too.
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    const bool neg = s[0] == '-';
    if (v > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) return false;
    if (!neg && v >= 16 && v <= 31) return false;
  }
  return true;
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string msg;
  if (n < 0) {
    msg = fmt;
  } else if (static_cast<size_t>(n) < sizeof small) {
    msg.assign(small, static_cast<size_t>(n));
  } else {
    msg.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(msg.data(), msg.size(), fmt, again);
    msg.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return msg;
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

void TuneAllocator() {
#if defined(__GLIBC__)
  // Packets below 512 KiB come from the heap rather than fresh mappings, and
  // the heap gives memory back once 16 MiB lie unused at its top. Larger
  // ones are mapped and given back when freed: a flood of large packets
  // handled on many threads would otherwise stay in their heaps.
  mallopt(M_MMAP_THRESHOLD, 512 << 10);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

}  // namespace utils
