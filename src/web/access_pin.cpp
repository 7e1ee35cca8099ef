/*
 * Draws a PIN by rejection sampling over 32-bit random values, and compares two texts without
 * stopping at the first differing byte.
 */
#include "web/access_pin.hpp"

#include <cstdint>
#include <cstdio>
#include <random>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace gigrail {

namespace {

std::uint32_t secure_random_u32() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = std::random_device{}();
  return value;
}

}  // namespace

std::string generate_access_pin() {
  // Rejection sampling: the largest multiple of 10^6 below 2^32 keeps every PIN equally likely.
  constexpr std::uint32_t RANGE = 1'000'000;
  // 4294967295 % 1000000 is 967295, so LIMIT is 4294000000 and the 967296 values from there up are
  // redrawn.
  constexpr std::uint32_t LIMIT = UINT32_MAX - UINT32_MAX % RANGE;
  std::uint32_t value = secure_random_u32();
  while (value >= LIMIT) value = secure_random_u32();
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % RANGE));
  return text;
}

bool texts_equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp reads a.size() bytes from both, hence the length check first.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gigrail
