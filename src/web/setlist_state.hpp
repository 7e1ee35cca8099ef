#pragma once
// The show choices the band makes on the tablets: the setlist and its order, chain flags, whole-song loops,
// planned section loops, section cues and the mixer's pinned tracks, with the rules that keep them consistent
// with the songs of the Live set. Plain data: the web-control server holds one under its show-state lock and
// does the broadcasts and host callbacks itself, after the lock, from what each operation reports.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gigrail {

// Above this many songs the setlist is never completed automatically: the band picks from the library.
inline constexpr std::size_t LARGE_LIBRARY_THRESHOLD = 30;
inline constexpr double LOOP_PLAN_POSITION_EPSILON_BEATS = 0.1;
// Stands for an absent position when matching, so that such an entry never matches a section.
inline constexpr double MISSING_POSITION_BEATS = -1'000'000'000.0;
inline constexpr const char* LOOP_PLAN_VALID_MODES[] = {"x1", "x2", "infinite"};

struct LoopPlanEntry {
  std::string section_name;
  std::optional<double> position_beats;  // the section's own start; absent only in entries read from old files
  std::string mode;                      // "x1", "x2" or "infinite"

  bool operator==(const LoopPlanEntry&) const = default;
};

struct SectionCue {
  std::string source_name;
  double source_start_beats = 0.0;
  std::string target_name;
  double target_start_beats = 0.0;

  bool operator==(const SectionCue&) const = default;
};

// A current section of a song, as the marker engine knows it.
struct SongSection {
  std::string name;
  double start_beats = 0.0;
};

using LoopPlans = std::map<std::string, std::vector<LoopPlanEntry>>;
using SectionCues = std::map<std::string, std::vector<SectionCue>>;

bool is_valid_loop_plan_mode(const std::string& mode);
bool positions_match(double a, double b);  // within LOOP_PLAN_POSITION_EPSILON_BEATS

// The entries that are maps with a text `section_name`, a number `position_beats` and a valid `mode`, matching
// one of `sections` by name and start (the first such section); each kept entry takes that section's own start.
std::vector<LoopPlanEntry> validate_loop_plan_entries(const nlohmann::json& entries,
                                                      const std::vector<SongSection>& sections);

struct CycledLoopPlan {
  std::vector<LoopPlanEntry> entries;
  std::optional<std::string> mode;  // the entry's new mode; null when it was removed
};
// absent -> "x1" -> "x2" -> "infinite" -> absent, for the first entry of that name and position.
CycledLoopPlan cycle_loop_plan_entry(const std::vector<LoopPlanEntry>& entries, const std::string& section_name,
                                     double position_beats);

// The tracks (maps with `name`) whose name is pinned, in the order of `tracks`.
nlohmann::json resolve_mixer_strips(const nlohmann::json& tracks, const std::set<std::string>& pinned_names);

// JSON forms as the settings file, the callbacks and the pages hold them.
nlohmann::json loop_plan_entry_json(const LoopPlanEntry& entry);
nlohmann::json loop_plans_json(const LoopPlans& plans);
nlohmann::json section_cues_json(const SectionCues& cues);
// Lenient readers for stored or relayed maps: an entry without a text name (or, for plans, a text mode) is
// dropped; a plan entry's position may be absent; a song's plan is kept as stored, even when it has no entry.
LoopPlans loop_plans_from_json(const nlohmann::json& plans);
SectionCues section_cues_from_json(const nlohmann::json& cues);

// One changed plan entry or cue after a mirror operation, as `loop_plan_entry_changed` / `section_cue_changed`
// carry it.
struct LoopPlanChange {
  std::string song_name;
  std::string section_name;
  std::optional<double> position_beats;
  std::optional<std::string> mode;  // null: the entry is gone
};
struct SectionCueChange {
  std::string song_name;
  std::string source_name;
  double source_start_beats = 0.0;
  std::optional<std::string> target_name;  // null with target_start_beats: the cue is gone
  std::optional<double> target_start_beats;
};

class SetlistState {
 public:
  struct SongListUpdate {
    bool order_changed = false;
    bool chain_changed = false;
    bool song_loop_changed = false;
  };
  struct Removal {
    bool chain_changed = false;
    bool song_loop_changed = false;
    bool plans_changed = false;
    bool cues_changed = false;
  };

  SetlistState() = default;
  // The saved choices; songs are unknown until the first set_all_songs.
  SetlistState(std::vector<std::string> visible_order, const std::vector<std::string>& chain_next,
               LoopPlans loop_plans, const std::vector<std::string>& song_loop_songs,
               const std::vector<std::string>& pinned_tracks);

  // Song list (the marker engine's order) and everything that depends on it.
  SongListUpdate set_all_songs(const std::vector<std::string>& names);
  bool is_known(const std::string& song) const;

  // Setlist edits from the pages.
  void reorder(const nlohmann::json& order);  // the texts naming known songs, first occurrence only
  bool add_song(const std::string& name);     // true when appended
  bool add_songs(const nlohmann::json& names);  // only the first N entries, N = number of known songs
  Removal remove_songs(const std::set<std::string>& names);
  std::optional<bool> toggle_chain(const std::string& name);  // the flag now; null for an unknown song
  bool toggle_song_loop(const std::string& name);  // false for an unknown song (nothing changed)
  bool clear_song_loop(const std::string& name);   // true when it was set
  bool toggle_pinned_track(const std::string& name);  // true when now pinned
  void apply_preset(const std::vector<std::string>& visible_order, const std::vector<std::string>& chain_next,
                    const LoopPlans& loop_plans, const std::vector<std::string>& song_loop_songs);

  // Loop plans.
  void set_loop_plan(const std::string& song, std::vector<LoopPlanEntry> entries);  // empty removes the plan
  std::optional<std::string> toggle_loop_plan_entry(const std::string& song, const std::string& section_name,
                                                    double position_beats);
  std::optional<LoopPlanEntry> loop_plan_entry(const std::string& song, const std::string& section_name,
                                               double position_beats) const;
  std::vector<LoopPlanEntry> loop_plan_for_song(const std::string& song) const;

  // Section cues.
  void set_section_cue(const std::string& song, const SectionCue& cue);
  bool clear_section_cue(const std::string& song, const std::string& source_name, double source_start_beats);
  std::optional<SectionCue> section_cue(const std::string& song, const std::string& source_name,
                                        double source_start_beats) const;
  std::vector<SectionCue> section_cues_for_song(const std::string& song) const;

  // Mirror operations of a standby. Only known names are taken; the visible order is completed.
  void apply_peer_snapshot(const std::vector<std::string>& visible_order, const std::vector<std::string>& chain_next);
  void apply_visible_order(const std::vector<std::string>& order);
  void apply_chain_next(const std::vector<std::string>& names);
  std::vector<LoopPlanChange> apply_loop_plans(const LoopPlans& plans);
  void apply_song_loop_songs(const std::vector<std::string>& names);
  std::vector<SectionCueChange> apply_section_cues(const SectionCues& cues);
  bool reconcile_visible_order(const std::vector<std::string>& order);  // true when it changed
  bool reconcile_chain_next(const std::vector<std::string>& names);     // true when it changed

  // Readers.
  const std::vector<std::string>& visible_order() const { return _visible_order; }
  const std::vector<std::string>& all_songs() const { return _all_songs; }
  const std::set<std::string>& chain_next() const { return _chain_next; }
  const LoopPlans& loop_plans() const { return _loop_plans; }
  const SectionCues& section_cues() const { return _section_cues; }
  const std::set<std::string>& song_loop_songs() const { return _song_loop_songs; }
  const std::set<std::string>& pinned_tracks() const { return _pinned_tracks; }
  bool is_chained(const std::string& name) const { return _chain_next.count(name) != 0; }
  bool is_song_looped(const std::string& name) const { return _song_loop_songs.count(name) != 0; }
  std::optional<std::string> next_visible(const std::string& name) const;
  std::optional<std::string> previous_visible(const std::string& name) const;

 private:
  std::vector<std::string> known_unique(const std::vector<std::string>& names) const;
  std::set<std::string> known_set(const std::vector<std::string>& names) const;
  void complete_visible_order();
  void set_filtered_order(const std::vector<std::string>& order);

  std::vector<std::string> _all_songs;
  std::vector<std::string> _visible_order;
  std::set<std::string> _chain_next;
  LoopPlans _loop_plans;
  SectionCues _section_cues;
  std::set<std::string> _song_loop_songs;
  std::set<std::string> _pinned_tracks;
};

}  // namespace gigrail
