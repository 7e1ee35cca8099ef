/*
 * Looks up short translated texts by language and key. A language code is first turned into a
 * column number, and that number then picks the text from a row of six, both for the guest label
 * and for the PIN page table. An unknown language falls back to column 0, French, so lookups by
 * language cannot fail. The tables are constant, and nothing here keeps state between calls.
 */
#include "web/web_texts.hpp"

#include <array>
#include <map>

namespace gigrail {

namespace {

// This order fixes the column order of each Row below. A new language needs an entry here, a
// larger size in both arrays and a new last text in each row.
constexpr std::array<std::string_view, 6> LANGUAGES = {"fr", "en", "es", "de", "pt", "ko"};

// The match is exact: "de" gives 3, while "DE" or "de-AT" gives 0 and so French.
std::size_t language_index(std::string_view lang) {
  for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
    if (LANGUAGES[i] == lang) return i;
  }
  return 0;
}

using Row = std::array<const char*, 6>;

const std::map<std::string_view, Row>& pin_page_texts() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string_view, Row> texts = {
      {"title", {"Accès protégé", "Protected access", "Acceso protegido", "Geschützter Zugang", "Acesso protegido", "보호된 접속"}},
      {"subtitle",
       {"Entre ton prénom et le code affiché sur l'ordinateur de contrôle",
        "Enter your first name and the code shown on the control computer",
        "Introduce tu nombre y el código mostrado en el ordenador de control",
        "Gib deinen Vornamen und den auf dem Steuerungscomputer angezeigten Code ein",
        "Digite seu nome e o código exibido no computador de controle",
        "이름과 제어용 컴퓨터에 표시된 코드를 입력하세요"}},
      {"name_placeholder", {"Ton prénom", "Your first name", "Tu nombre", "Dein Vorname", "Seu nome", "이름"}},
      {"button", {"Continuer", "Continue", "Continuar", "Weiter", "Continuar", "계속"}},
      {"err_blocked",
       {"Accès bloqué par l'administrateur pour cet appareil.",
        "Access blocked by the administrator for this device.",
        "Acceso bloqueado por el administrador para este dispositivo.",
        "Zugang für dieses Gerät vom Administrator gesperrt.",
        "Acesso bloqueado pelo administrador para este dispositivo.",
        "관리자가 이 기기의 접속을 차단했어요."}},
      {"err_rate_limited",
       {"Trop de tentatives -- réessaie dans une minute.", "Too many attempts -- try again in a minute.",
        "Demasiados intentos -- inténtalo de nuevo en un minuto.",
        "Zu viele Versuche -- versuche es in einer Minute erneut.",
        "Muitas tentativas -- tente novamente em um minuto.", "시도 횟수가 너무 많아요 -- 1분 후 다시 시도하세요."}},
      {"err_wrong_pin",
       {"Code incorrect, réessaie.", "Incorrect code, try again.", "Código incorrecto, inténtalo de nuevo.",
        "Falscher Code, versuche es erneut.", "Código incorreto, tente novamente.",
        "코드가 올바르지 않아요. 다시 시도하세요."}},
  };
  return texts;
}

}  // namespace

std::string normalize_language(std::string_view lang) { return std::string(LANGUAGES[language_index(lang)]); }

// Only the exact text "12h" selects the 12-hour form.
std::string normalize_time_format(std::string_view format) { return format == "12h" ? "12h" : "24h"; }

std::string guest_label(std::string_view lang) {
  static constexpr Row LABELS = {"Invité", "Guest", "Invitado", "Gast", "Convidado", "손님"};
  return LABELS[language_index(lang)];
}

std::string pin_page_text(std::string_view lang, std::string_view key) {
  const auto found = pin_page_texts().find(key);
  // The key is checked but the language is not, since language_index cannot leave the row.
  return found == pin_page_texts().end() ? std::string{} : found->second[language_index(lang)];
}

}  // namespace gigrail
