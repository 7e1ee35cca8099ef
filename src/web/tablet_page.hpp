#pragma once
// The page served at "/" to an authenticated browser. It carries the template values as JSON for the page's
// script; the full tablet interface builds on these values.

#include <string>

#include <nlohmann/json.hpp>

namespace gigrail {

// `values`: band_name, show_date, venue, logo_data_url, end_time, pin, default_lang, default_time_format,
// peer_address, manual_os_query.
std::string render_tablet_page(const nlohmann::json& values);

}  // namespace gigrail
