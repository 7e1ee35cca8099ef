/*
 * Keeps the full name in a thread-local string, which needs no lock, and gives the system a
 * shortened copy.
 */
#include "core/thread_name.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace gigrail {

namespace {
thread_local std::string full_thread_name = "?";

std::string cut_to_utf8_bytes(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // With "é" in bytes 14 and 15 and a limit of 15, byte 15 is a continuation byte, so the cut
  // moves back to 14.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // never split a character
  return text.substr(0, end);
}
}  // namespace

void set_current_thread_name(const std::string& name) {
  full_thread_name = name;
  const std::string os_name = cut_to_utf8_bytes(name, 15);
#if defined(__linux__)
  pthread_setname_np(pthread_self(), os_name.c_str());
#elif defined(__APPLE__)
  pthread_setname_np(os_name.c_str());
#endif
}

const std::string& current_thread_name() { return full_thread_name; }

}  // namespace gigrail
