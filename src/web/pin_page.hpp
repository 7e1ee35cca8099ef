#pragma once
// The PIN entry page.

#include <string>

namespace gigrail {

struct PinPageValues {
  std::string lang;           // server language; texts fall back to French
  std::string error_key;      // "err_blocked", "err_rate_limited", "err_wrong_pin" or empty
  std::string name;           // pre-filled first name
  std::string logo_data_url;  // icon when it is an image data URI, else /static/logo.png
};

std::string render_pin_page(const PinPageValues& values);

}  // namespace gigrail
