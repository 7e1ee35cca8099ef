/*
 * Builds the PIN entry page as one string: head with icons, theme script and inline style, then a
 * form that posts the name and PIN to /pin, and an error line when there is one. Texts are looked
 * up by key in the normalised language, and the texts, the name and the icon address are escaped
 * before they enter the markup.
 */
#include "web/pin_page.hpp"

#include "web/text_escaping.hpp"
#include "web/web_texts.hpp"

namespace gigrail {

namespace {

// The colours are variables on :root, and :root.light redefines them, so the rules below serve
// both themes without change. The CSS delimiter of the raw string lets quotes and parentheses
// stand in the text unescaped.
constexpr const char* PAGE_STYLE = R"CSS(
@font-face { font-family: "Bebas Neue"; font-weight: 100 900; font-display: swap;
  src: url("/static/fonts/bebas-neue-400.woff2") format("woff2"); }
@font-face { font-family: "Barlow Semi Condensed"; font-weight: 400; font-display: swap;
  src: url("/static/fonts/barlow-semi-condensed-400.woff2") format("woff2"); }
@font-face { font-family: "Barlow Semi Condensed"; font-weight: 600; font-display: swap;
  src: url("/static/fonts/barlow-semi-condensed-600.woff2") format("woff2"); }
:root { --page: #0B0B0D; --card: #111113; --raised: #1C1C1F; --border: #232326; --text: #EDEDEF;
  --secondary: #A3A3AB; --faint: #6B6B73; --accent: #6E93C2; --stop: #E5534B; }
:root.light { --page: #FAF9F6; --card: #FFFFFF; --raised: #EEEBE3; --border: #DEDBD3; --text: #181714;
  --secondary: #5C5A54; --faint: #8B887F; --accent: #3E6DA0; --stop: #C93B32; }
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; background: var(--page); color: var(--text);
  font-family: "Barlow Semi Condensed", system-ui, sans-serif; }
body { display: flex; align-items: center; justify-content: center; padding: 16px; }
.card { width: 100%; max-width: 320px; background: var(--card); border: 1px solid var(--border);
  border-radius: 14px; padding: 24px; text-align: center; }
h1 { font-family: "Bebas Neue", sans-serif; font-weight: 400; font-size: 34px; letter-spacing: 1px; margin: 0 0 8px; }
p.subtitle { color: var(--secondary); margin: 0 0 20px; font-size: 16px; }
input { width: 100%; margin: 0 0 12px; padding: 12px; border-radius: 10px; border: 1px solid var(--border);
  background: var(--raised); color: var(--text); font: inherit; font-size: 18px; text-align: center; }
input:focus { outline: 2px solid var(--accent); }
/* The indent balances the spacing after the last digit, so the digits sit in the middle. */
input.pin { font-size: 32px; letter-spacing: 12px; text-indent: 12px; font-variant-numeric: tabular-nums;
  font-weight: 600; }
button { width: 100%; padding: 12px; border: 0; border-radius: 10px; background: var(--accent); color: #fff;
  font-family: "Bebas Neue", sans-serif; font-size: 24px; letter-spacing: 1px; cursor: pointer; }
.error { color: var(--stop); margin-top: 14px; font-size: 16px; }
)CSS";

}  // namespace

std::string render_pin_page(const PinPageValues& values) {
  // The html attribute and the text lookups both use this normalised value, never values.lang
  // itself.
  const std::string lang = normalize_language(values.lang);
  auto text = [&](const char* key) { return escape_html(pin_page_text(lang, key)); };
  // rfind with start 0 can match only at the beginning, so this is a prefix test:
  // "data:image/png;base64,..." passes, while an empty value or another kind of address falls back
  // to the static logo.
  const bool logo_is_image = values.logo_data_url.rfind("data:image/", 0) == 0;
  // Escaped because it goes inside the quoted href attributes below.
  const std::string icon = escape_html(logo_is_image ? values.logo_data_url : "/static/logo.png");

  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"" + lang + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Code d'accès</title>\n";
  page += "<link rel=\"icon\" href=\"" + icon + "\">\n<link rel=\"apple-touch-icon\" href=\"" + icon + "\">\n";
  // Same theme as the tablet page, chosen there and kept in the browser.
  page += "<script>try{if(localStorage.getItem(\"tovo-theme\")===\"light\")"
          "document.documentElement.classList.add(\"light\");}catch(e){}</script>\n";
  // The script above runs while the head is parsed, so the light class is in place before the body
  // is drawn. Its try block covers browsers where reading localStorage throws.
  page += "<style>" + std::string(PAGE_STYLE) + "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  page += "<h1>" + text("title") + "</h1>\n<p class=\"subtitle\">" + text("subtitle") + "</p>\n";
  page += "<form method=\"post\" action=\"/pin\">\n";
  page += "<input type=\"text\" name=\"name\" maxlength=\"40\" autocomplete=\"off\" placeholder=\"" +
          text("name_placeholder") + "\" value=\"" + escape_html(values.name) + "\">\n";
  // A tel field keeps its content as text, so a PIN such as 004217 keeps its leading zeros. The
  // oninput handler removes other characters as they are typed, whereas the pattern is checked
  // only on submit.
  page += "<input class=\"pin\" type=\"tel\" name=\"pin\" inputmode=\"numeric\" pattern=\"[0-9]*\" maxlength=\"6\" "
          "autocomplete=\"off\" autofocus "
          "oninput=\"this.value=this.value.replace(/[^0-9]/g,'')\">\n";
  page += "<button type=\"submit\">" + text("button") + "</button>\n</form>\n";
  if (!values.error_key.empty()) {
    page += "<div class=\"error\">" + escape_html(pin_page_text(lang, values.error_key)) + "</div>\n";
  }
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace gigrail
