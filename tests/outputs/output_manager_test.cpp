// The dispatch of the active song to the registered outputs.
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outputs/output_manager.hpp"
#include "outputs/web_control_output.hpp"

namespace gigrail::outputs {
namespace {

// Test double that writes one journal line per marker received and one per close. Outputs in a
// test share the same journal, so it shows the order in which the manager reached them, not just
// that it did.
class RecordingOutput : public OutputTarget {
 public:
  // The journal is held by reference and must outlive the output. The tests declare it before the
  // manager, so it is destroyed after it.
  RecordingOutput(std::string name, std::vector<std::string>& journal, bool fails = false)
      : OutputTarget(std::move(name)), _journal(journal), _fails(fails) {}
  void send_marker(const show::Marker& marker) override {
    // Throwing before the push means a failing output leaves no line in the journal; its attempt
    // can be seen through the reported error alone.
    if (_fails) throw std::runtime_error("périphérique absent");
    _journal.push_back(name() + " <- " + marker.name);
  }
  void close() override { _journal.push_back(name() + " closed"); }

 private:
  std::vector<std::string>& _journal;
  bool _fails;
};

// Stands in for the web server behind WebControlOutput and keeps the announced names in order of
// arrival.
class RecordingBoard : public ActiveMarkerBoard {
 public:
  void set_active_marker(const std::string& name) override { names.push_back(name); }
  std::vector<std::string> names;
};

// The position plays no part in these checks: the journal and the board record the name alone.
const show::Marker SONG{"Song A", 32.0};

// The failing output sits between two working ones, so "last" in the journal proves that the
// exception did not end the loop. Dispatching twice shows that a failure neither removes nor mutes
// the output: two dispatches give four journal lines and two errors.
TEST(OutputManager, AFailingOutputIsReportedEachTimeAndTheNextOnesStillReceive) {
  std::vector<std::string> journal;
  std::vector<std::string> errors;
  OutputManager manager;
  manager.add_target(std::make_shared<RecordingOutput>("first", journal));
  manager.add_target(std::make_shared<RecordingOutput>("broken", journal, true));
  manager.add_target(std::make_shared<RecordingOutput>("last", journal));
  // The callback receives the output's name and the exception's text separately; the wording
  // around them is added here, so the expected strings below test both arguments.
  manager.set_error_callback([&](const std::string& name, const std::string& error) {
    errors.push_back("Erreur sortie " + name + " : " + error);
  });
  manager.dispatch(SONG);
  manager.dispatch(SONG);
  EXPECT_THAT(journal, ::testing::ElementsAre("first <- Song A", "last <- Song A", "first <- Song A", "last <- Song A"));
  EXPECT_THAT(errors, ::testing::ElementsAre("Erreur sortie broken : périphérique absent",
                                             "Erreur sortie broken : périphérique absent"));
}

// With no callback set, the manager writes its own message, trailing newline included. The
// comparison is exact, so any other text sent to stderr during the dispatch would fail the test.
TEST(OutputManager, WithoutCallbackTheErrorGoesToTheErrorStream) {
  std::vector<std::string> journal;
  OutputManager manager;
  manager.add_target(std::make_shared<RecordingOutput>("broken", journal, true));
  ::testing::internal::CaptureStderr();
  manager.dispatch(SONG);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[output_manager] Erreur sur la sortie 'broken': périphérique absent\n");
}

// One journal follows three rules in turn, and is cleared between stages so that each expectation
// covers one stage.
TEST(OutputManager, SameNameReplacesInPlaceDisabledIsSkippedCloseAllEmpties) {
  std::vector<std::string> journal;
  OutputManager manager;
  manager.add_target(std::make_shared<RecordingOutput>("a", journal));
  manager.add_target(std::make_shared<RecordingOutput>("b", journal));
  auto replacement = std::make_shared<RecordingOutput>("a", journal);
  // Adding a second "a" must keep the first one's place: appending it would give b, a and keeping
  // both would give a, b, a. The expected journal also has no "a closed", so replacement does not
  // call close() on the old output.
  manager.add_target(replacement);
  auto disabled = std::make_shared<RecordingOutput>("c", journal);
  // A disabled output stays registered: dispatch passes over it, yet close_all() below still
  // closes it.
  disabled->set_enabled(false);
  manager.add_target(disabled);
  manager.dispatch(SONG);
  EXPECT_THAT(journal, ::testing::ElementsAre("a <- Song A", "b <- Song A"));
  journal.clear();
  manager.close_all();
  EXPECT_THAT(journal, ::testing::ElementsAre("a closed", "b closed", "c closed"));
  journal.clear();
  // Nothing is received after close_all(), which shows that the outputs were dropped from the list
  // as well as closed.
  manager.dispatch(SONG);
  EXPECT_TRUE(journal.empty());
}

// Both outputs carry the same fixed name, so the manager's replace-by-name rule leaves the second
// in place. The first board therefore stays empty although its output was registered too.
TEST(WebControlOutput, AnnouncesTheSongNameAndASecondOneReplacesTheFirst) {
  RecordingBoard first_server;
  RecordingBoard second_server;
  OutputManager manager;
  manager.add_target(std::make_shared<WebControlOutput>(first_server));
  manager.add_target(std::make_shared<WebControlOutput>(second_server));
  manager.dispatch(SONG);
  EXPECT_TRUE(first_server.names.empty());
  EXPECT_THAT(second_server.names, ::testing::ElementsAre("Song A"));
  EXPECT_EQ(WebControlOutput(first_server).name(), "Contrôle Web");
}

}  // namespace
}  // namespace gigrail::outputs
