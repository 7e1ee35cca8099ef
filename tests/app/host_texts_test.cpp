/*
 * Checks the lookups the host makes before any engine runs: dialog texts by language, marker
 * replacement, the language taken from the locale, and the process role read from the command
 * line.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/host_texts.hpp"
#include "app/process_role.hpp"

namespace gigrail {
namespace {

// host_text answers with the key itself when it finds no text, so a result equal to the key means
// a missing entry.
TEST(HostTexts, EveryLanguageHasTheStartFailureTexts) {
  for (const char* lang : {"fr", "en", "es", "de", "pt", "ko"})
    for (const char* key : {"dlg_port_busy_title", "dlg_port_busy_msg", "dlg_conn_fail_title", "dlg_conn_fail_msg",
                            "dlg_end_marker_missing_title", "dlg_end_marker_missing_msg", "status_not_started",
                            "params_word"})
      EXPECT_NE(host_text(lang, key), key) << lang << " " << key;
}

TEST(HostTexts, FallsBackToFrenchThenToTheKey) {
  EXPECT_EQ(host_text("xx", "dlg_conn_fail_title"), "Connexion à Ableton impossible");
  EXPECT_EQ(host_text("en", "no_such_key"), "no_such_key");
}

// The value put in for {a} is itself "{a}" and must stay as it is: inserted text is not scanned
// again.
TEST(HostTexts, FormatReplacesEveryMarkerAndLeavesUnknownOnes) {
  EXPECT_EQ(format_text("{a}-{b}-{a}-{c}", {{"a", "{a}"}, {"b", "2"}}), "{a}-2-{a}-{c}");
}

TEST(HostTexts, SystemLanguageFromLocale) {
  const struct {
    const char* lang;
    const char* expected;
  } cases[] = {{"fr_FR.UTF-8", "fr"}, {"de_AT", "de"}, {"ko_KR.UTF-8", "ko"}, {"it_IT", "en"}, {"C", "en"}};
  // LC_ALL and LC_MESSAGES take precedence over LANG, so either one left set would hide the case's
  // value.
  for (const auto& c : cases) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(system_default_lang(), c.expected) << c.lang;
  }
}

TEST(CommandLine, Roles) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(parse_command_line(Args{}).role, ProcessRole::main);
  // --selftest wins even after --webcontrol.
  EXPECT_EQ(parse_command_line(Args{"--webcontrol", "x", "--selftest"}).role, ProcessRole::selftest);
  const auto webcontrol = parse_command_line(Args{"--webcontrol", "http://h:8765", "Band", "Venue", "2026-12-18", "en", "extra"});
  EXPECT_EQ(webcontrol.role, ProcessRole::webcontrol);
  // Five arguments are kept and the sixth, "extra", is dropped.
  EXPECT_EQ(webcontrol.webcontrol_arguments, (Args{"http://h:8765", "Band", "Venue", "2026-12-18", "en"}));
  const auto headless = parse_command_line(Args{"--headless", "--demo", "--debug"});
  EXPECT_TRUE(headless.headless && headless.demo && headless.debug);
}

}  // namespace
}  // namespace gigrail
