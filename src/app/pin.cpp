/*
 * Draws PINs by reducing random 32-bit words to a range; the word source is a parameter, so a
 * caller can supply its own sequence.
 */
#include "app/pin.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace gigrail {

std::uint32_t uniform_below(std::uint32_t bound, const RandomWords& words) {
  constexpr std::uint64_t WORD_RANGE = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  // For a bound of 1,000,000 this is 4,294,000,000, so the top 967,296 words are redrawn. It needs
  // 64 bits: a bound that divides 2^32 gives 2^32 itself.
  const std::uint64_t accepted_limit = WORD_RANGE - WORD_RANGE % bound;
  for (;;) {
    const std::uint32_t word = words();
    if (word < accepted_limit) return static_cast<std::uint32_t>(word % bound);
  }
}

std::uint32_t cryptographic_random_word() {
  std::uint32_t word = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) {
    std::fputs("gigrail: the system's cryptographic random source failed\n", stderr);
    std::abort();
  }
  return word;
}

std::string generate_pin(const RandomWords& words) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(uniform_below(1'000'000, words)));
  return digits;
}

}  // namespace gigrail
