#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace gigrail {

// A source of independent, uniformly distributed 32-bit words.
using RandomWords = std::function<std::uint32_t()>;

// Uniform in [0, bound) by rejection sampling: words at or above the largest multiple of `bound` are drawn
// again, so no value is favoured the way a bare modulo favours the small ones. bound > 0.
std::uint32_t uniform_below(std::uint32_t bound, const RandomWords& words);

// Words from OpenSSL's cryptographic generator. Aborts the process if the generator fails: a PIN
// must never come from a weaker source.
std::uint32_t cryptographic_random_word();

// Six decimal digits, zero-padded, uniform over 000000..999999.
std::string generate_pin(const RandomWords& words = cryptographic_random_word);

}  // namespace gigrail
