// Saves ever newer large settings, from the generation after argv[1], until it is killed; the kill test runs it.

#include <cstdlib>

#include "core/settings.hpp"
#include "large_settings.hpp"

int main(int argc, char** argv) {
  long generation = argc > 1 ? std::atol(argv[1]) : 0;
  for (;;) gigrail::save_settings(gigrail::testing::large_settings(++generation));
}
