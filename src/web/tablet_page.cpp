/*
 * Builds the tablet page as one HTML string, passing the values that go into markup through
 * escape_html and the whole values object, for the page's script, through json_for_script.
 */
#include "web/tablet_page.hpp"

#include "web/text_escaping.hpp"

namespace gigrail {

std::string render_tablet_page(const nlohmann::json& values) {
  // value() falls back only when the key is absent; a key that holds null or another non-string
  // throws a type_error, and so does a values that is not an object.
  const std::string lang = values.value("default_lang", "fr");
  const std::string band = values.value("band_name", "");
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"" + escape_html(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + escape_html(band.empty() ? std::string("Gigrail") : band) + "</title>\n";
  page += "<script>window.GIGRAIL_PAGE = " + json_for_script(values) + ";</script>\n";
  page += "<script src=\"/static/socket.io.min.js\"></script>\n</head>\n<body>\n";
  page += "<h1 id=\"band\">" + escape_html(band) + "</h1>\n";
  page += "<p id=\"venue\">" + escape_html(values.value("venue", "")) + "</p>\n";
  page += "<p id=\"status\"></p>\n";
  page += "<script>const socket = io();"
          "socket.on(\"connect\", () => { document.getElementById(\"status\").textContent = \"●\"; });"
          "socket.on(\"disconnect\", () => { document.getElementById(\"status\").textContent = \"○\"; });</script>\n";
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace gigrail
