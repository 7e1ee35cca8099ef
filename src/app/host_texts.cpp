/*
 * Supplies the host's own texts in six languages and fills in their placeholders. The language
 * comes from the caller or is derived from the locale environment variables. A text is then found
 * by language and key, with a fallback language and finally the key itself when nothing matches.
 * Formatting is a separate step on the returned copy, so a caller looks the text up first and then
 * passes the values for the names in braces.
 */
#include "app/host_texts.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <unordered_map>

namespace gigrail {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Built once, on the first call, and shared read-only afterwards; initialisation of a local static
// is thread-safe. Keys and texts are views of string literals, which last as long as the program,
// so a text built at run time must not be put here. Every translation has to keep {port}, {detail}
// and {marker} spelled exactly so, because format_text() finds them by name.
const std::unordered_map<std::string_view, Table>& tables() {
  static const std::unordered_map<std::string_view, Table> all = {
      {"fr",
       {{"params_word", "Paramètres"},
        {"status_not_started", "Non démarré"},
        {"dlg_port_busy_title", "Port déjà utilisé"},
        {"dlg_port_busy_msg",
         "Le port {port} est déjà utilisé par un autre programme (peut-être une autre copie de Gigrail).\n\n"
         "Ferme ce programme, puis réessaie.\n\nDétail technique : {detail}"},
        {"dlg_conn_fail_title", "Connexion à Ableton impossible"},
        {"dlg_conn_fail_msg",
         "Impossible de récupérer les marqueurs depuis Ableton.\n\n"
         "Vérifie qu'Ableton Live est ouvert, qu'un projet est chargé et qu'AbletonOSC est activé "
         "(Préférences > Link/Tempo/MIDI > Control Surface), puis réessaie."},
        {"dlg_end_marker_missing_title", "Marqueur de fin manquant"},
        {"dlg_end_marker_missing_msg", "Place {marker} à la fin de ton show, avant de démarrer."}}},
      {"en",
       {{"params_word", "Settings"},
        {"status_not_started", "Not started"},
        {"dlg_port_busy_title", "Port already in use"},
        {"dlg_port_busy_msg",
         "Port {port} is already in use by another program (possibly another copy of Gigrail).\n\n"
         "Close that program, then try again.\n\nTechnical detail: {detail}"},
        {"dlg_conn_fail_title", "Cannot connect to Ableton"},
        {"dlg_conn_fail_msg",
         "Could not retrieve cue points from Ableton.\n\n"
         "Check that Ableton Live is open, a project is loaded, and AbletonOSC is enabled "
         "(Preferences > Link/Tempo/MIDI > Control Surface), then try again."},
        {"dlg_end_marker_missing_title", "Missing end locator"},
        {"dlg_end_marker_missing_msg", "Place {marker} at the end of your show, before starting."}}},
      {"es",
       {{"params_word", "Ajustes"},
        {"status_not_started", "No iniciado"},
        {"dlg_port_busy_title", "Puerto ya en uso"},
        {"dlg_port_busy_msg",
         "El puerto {port} ya lo usa otro programa (quizá otra copia de Gigrail).\n\n"
         "Cierra ese programa y vuelve a intentarlo.\n\nDetalle técnico: {detail}"},
        {"dlg_conn_fail_title", "No se puede conectar con Ableton"},
        {"dlg_conn_fail_msg",
         "No se pudieron obtener los localizadores de Ableton.\n\n"
         "Comprueba que Ableton Live está abierto, que hay un proyecto cargado y que AbletonOSC está activado "
         "(Preferencias > Link/Tempo/MIDI > Control Surface) y vuelve a intentarlo."},
        {"dlg_end_marker_missing_title", "Falta el localizador final"},
        {"dlg_end_marker_missing_msg", "Coloca {marker} al final de tu show antes de empezar."}}},
      {"de",
       {{"params_word", "Einstellungen"},
        {"status_not_started", "Nicht gestartet"},
        {"dlg_port_busy_title", "Port bereits belegt"},
        {"dlg_port_busy_msg",
         "Port {port} wird bereits von einem anderen Programm verwendet (vielleicht einer weiteren Gigrail-Kopie).\n\n"
         "Schließe dieses Programm und versuche es erneut.\n\nTechnisches Detail: {detail}"},
        {"dlg_conn_fail_title", "Keine Verbindung zu Ableton"},
        {"dlg_conn_fail_msg",
         "Die Locator konnten nicht von Ableton abgerufen werden.\n\n"
         "Prüfe, dass Ableton Live geöffnet, ein Projekt geladen und AbletonOSC aktiviert ist "
         "(Einstellungen > Link/Tempo/MIDI > Control Surface), und versuche es erneut."},
        {"dlg_end_marker_missing_title", "End-Locator fehlt"},
        {"dlg_end_marker_missing_msg", "Setze {marker} vor dem Start an das Ende deiner Show."}}},
      {"pt",
       {{"params_word", "Definições"},
        {"status_not_started", "Não iniciado"},
        {"dlg_port_busy_title", "Porta já em uso"},
        {"dlg_port_busy_msg",
         "A porta {port} já está a ser usada por outro programa (talvez outra cópia do Gigrail).\n\n"
         "Fecha esse programa e tenta de novo.\n\nDetalhe técnico: {detail}"},
        {"dlg_conn_fail_title", "Não é possível ligar ao Ableton"},
        {"dlg_conn_fail_msg",
         "Não foi possível obter os localizadores do Ableton.\n\n"
         "Verifica se o Ableton Live está aberto, se há um projeto carregado e se o AbletonOSC está ativado "
         "(Preferências > Link/Tempo/MIDI > Control Surface) e tenta de novo."},
        {"dlg_end_marker_missing_title", "Falta o localizador final"},
        {"dlg_end_marker_missing_msg", "Coloca {marker} no fim do teu espetáculo antes de começar."}}},
      {"ko",
       {{"params_word", "설정"},
        {"status_not_started", "시작 안 됨"},
        {"dlg_port_busy_title", "포트가 이미 사용 중입니다"},
        {"dlg_port_busy_msg",
         "포트 {port}을(를) 다른 프로그램이 이미 사용 중입니다 (다른 Gigrail 사본일 수 있습니다).\n\n"
         "그 프로그램을 닫은 뒤 다시 시도하세요.\n\n기술 정보: {detail}"},
        {"dlg_conn_fail_title", "Ableton에 연결할 수 없습니다"},
        {"dlg_conn_fail_msg",
         "Ableton에서 로케이터를 가져올 수 없습니다.\n\n"
         "Ableton Live가 열려 있고 프로젝트가 로드되어 있으며 AbletonOSC가 활성화되어 있는지 확인한 뒤 "
         "(Preferences > Link/Tempo/MIDI > Control Surface) 다시 시도하세요."},
        {"dlg_end_marker_missing_title", "끝 로케이터가 없습니다"},
        {"dlg_end_marker_missing_msg", "시작하기 전에 쇼의 끝에 {marker}을(를) 놓으세요."}}},
  };
  return all;
}

// Answers nullopt both for an unknown language and for a key missing from a known one, and applies
// no fallback itself; host_text() decides that. The returned view points at a literal, so it stays
// valid after the call.
std::optional<std::string_view> lookup(std::string_view lang, std::string_view key) {
  const auto& all = tables();
  auto table = all.find(lang);
  if (table == all.end()) return std::nullopt;
  auto text = table->second.find(key);
  if (text == table->second.end()) return std::nullopt;
  return text->second;
}

}  // namespace

// Matches the bare code exactly, case included: "fr" passes, while "fr_FR" and "FR" do not. The
// list is kept apart from tables(), so a new language must be added to both, and to the candidates
// in system_default_lang() if the locale should select it.
bool is_supported_lang(std::string_view code) {
  static constexpr std::array<std::string_view, 6> CODES = {"fr", "en", "es", "de", "pt", "ko"};
  for (auto supported : CODES)
    if (code == supported) return true;
  return false;
}

std::string system_default_lang() {
  std::string code;
  // The first variable that is set and not empty decides, in the usual POSIX order of precedence,
  // even if its language is not supported. With LC_ALL=C and LANG=fr_FR.UTF-8 the code is "C", and
  // the result is "en", not "fr".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      code = value;
      break;
    }
  }
  // Only the start is compared, since locale values usually carry a region and an encoding:
  // "de_DE.UTF-8" gives "de". English needs no entry here because it is what remains when nothing
  // matches, including when no variable is set.
  for (std::string_view candidate : {"fr", "es", "de", "pt", "ko"})
    if (code.starts_with(candidate)) return std::string(candidate);
  return "en";
}

// Tries the requested language, then the fallback language, then returns the key itself. A missing
// translation thus shows as readable text or a visible key instead of an empty dialog or an
// exception.
std::string host_text(std::string_view lang, std::string_view key) {
  if (auto text = lookup(lang, key)) return std::string(*text);
  if (auto text = lookup(FALLBACK_LANG, key)) return std::string(*text);
  return std::string(key);
}

// Works on its own copy of the text, so the table entries stay unchanged. A placeholder with no
// entry in values remains in the result with its braces, and a value whose name does not occur is
// ignored.
std::string format_text(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string marker = "{" + name + "}";
    // The search resumes after the inserted value, so a value that contains its own marker cannot
    // make the loop endless. In "Port {port} busy" with 8080, the marker is found at 5, its six
    // characters are replaced, and the search goes on from 9. Repeated markers are all replaced.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
      text.replace(at, marker.size(), value);
  }
  return text;
}

}  // namespace gigrail
