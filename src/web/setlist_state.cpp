/*
 * Keeps the visible song order and what is attached to songs by name: chaining, whole-song loops,
 * loop plans and section cues, next to the pinned mixer tracks. JSON plans and cues pass through
 * the free functions, which drop malformed entries; the class filters song lists against
 * _all_songs, so set_all_songs has to fill that first. The apply methods replace whole
 * collections, and those for loop plans and section cues also report what changed. No lock is
 * taken here, so a caller sharing one object between threads must serialise the calls.
 */
#include "web/setlist_state.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace gigrail {

using nlohmann::json;

namespace {

// Tests the key only. map.erase returns the following iterator, so the loop advances by itself
// only when nothing was erased.
template <typename Map, typename Drop>
bool erase_songs_if(Map& map, Drop&& drop) {
  bool changed = false;
  for (auto it = map.begin(); it != map.end();) {
    if (drop(it->first)) {
      it = map.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed;
}

template <typename Set, typename Drop>
bool erase_names_if(Set& set, Drop&& drop) {
  return std::erase_if(set, [&](const std::string& name) { return drop(name); }) != 0;
}

// Positions a JSON round trip may have nudged compare equal at one decimal.
long long rounded_tenths(double beats) { return std::llround(beats * 10.0); }

// Infinity and NaN are refused along with non-numbers, because neither can be matched against a
// section start or rounded to tenths.
std::optional<double> number_of(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

}  // namespace

bool is_valid_loop_plan_mode(const std::string& mode) {
  return std::any_of(std::begin(LOOP_PLAN_VALID_MODES), std::end(LOOP_PLAN_VALID_MODES),
                     [&](const char* valid) { return mode == valid; });
}

// The limit itself still matches. Matching is not transitive: a can match b and b match c while a
// and c are too far apart.
bool positions_match(double a, double b) { return std::abs(a - b) <= LOOP_PLAN_POSITION_EPSILON_BEATS; }

// Keeps the entries that name a real section of the song and silently skips the others, so one bad
// entry does not cost the whole plan. Anything but an array gives an empty plan.
std::vector<LoopPlanEntry> validate_loop_plan_entries(const json& entries, const std::vector<SongSection>& sections) {
  std::vector<LoopPlanEntry> valid;
  if (!entries.is_array()) return valid;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("section_name");
    const auto mode = entry.find("mode");
    const auto position = entry.find("position_beats");
    if (name == entry.end() || !name->is_string() || mode == entry.end() || !mode->is_string() ||
        position == entry.end() || !number_of(*position) || !is_valid_loop_plan_mode(mode->get<std::string>())) {
      continue;
    }
    const std::string section_name = name->get<std::string>();
    const double sent = position->get<double>();
    // Name and position must both match, since a song may hold several sections of the same name.
    const auto section = std::find_if(sections.begin(), sections.end(), [&](const SongSection& s) {
      return s.name == section_name && positions_match(s.start_beats, sent);
    });
    if (section == sections.end()) continue;
    // Stores the section's own start rather than the position sent, so small deviations from a
    // client do not build up in the plan.
    valid.push_back({section_name, section->start_beats, mode->get<std::string>()});
  }
  return valid;
}

// One press moves a section a step along none, x1, x2, infinite and back to none. It works on a
// copy of the entries; the mode in the result is the new one, or null when the entry was removed.
CycledLoopPlan cycle_loop_plan_entry(const std::vector<LoopPlanEntry>& entries, const std::string& section_name,
                                     double position_beats) {
  CycledLoopPlan result{entries, std::nullopt};
  // An entry stored without a position is compared as if it stood at MISSING_POSITION_BEATS.
  const auto entry = std::find_if(result.entries.begin(), result.entries.end(), [&](const LoopPlanEntry& e) {
    return e.section_name == section_name &&
           positions_match(e.position_beats.value_or(MISSING_POSITION_BEATS), position_beats);
  });
  if (entry == result.entries.end()) {
    result.entries.push_back({section_name, position_beats, "x1"});
    result.mode = "x1";
  } else if (entry->mode == "x1") {
    entry->mode = "x2";
    result.mode = "x2";
  } else if (entry->mode == "x2") {
    entry->mode = "infinite";
    result.mode = "infinite";
  } else {
    // Reached for "infinite" and also for any mode not known here, which loop_plans_from_json lets
    // through; a press then clears the entry.
    result.entries.erase(entry);
  }
  return result;
}

// The result follows the order of the tracks, not of the pins. A pinned name without a track adds
// nothing, and two tracks sharing a pinned name both appear.
json resolve_mixer_strips(const json& tracks, const std::set<std::string>& pinned_names) {
  json strips = json::array();
  if (!tracks.is_array()) return strips;
  for (const auto& track : tracks) {
    if (!track.is_object()) continue;
    const auto name = track.find("name");
    if (name != track.end() && name->is_string() && pinned_names.count(name->get<std::string>())) {
      strips.push_back(track);
    }
  }
  return strips;
}

json loop_plan_entry_json(const LoopPlanEntry& entry) {
  // A missing position is written as null, which loop_plans_from_json reads back as missing.
  return {{"section_name", entry.section_name},
          {"position_beats", entry.position_beats ? json(*entry.position_beats) : json()},
          {"mode", entry.mode}};
}

json loop_plans_json(const LoopPlans& plans) {
  // Starting from an explicit object makes an empty set of plans come out as {} instead of null.
  json all = json::object();
  for (const auto& [song, entries] : plans) {
    json list = json::array();
    for (const auto& entry : entries) list.push_back(loop_plan_entry_json(entry));
    all[song] = std::move(list);
  }
  return all;
}

json section_cues_json(const SectionCues& cues) {
  json all = json::object();
  for (const auto& [song, entries] : cues) {
    json list = json::array();
    for (const auto& cue : entries) {
      list.push_back({{"source_name", cue.source_name},
                      {"source_start_beats", cue.source_start_beats},
                      {"target_name", cue.target_name},
                      {"target_start_beats", cue.target_start_beats}});
    }
    all[song] = std::move(list);
  }
  return all;
}

// Looser than validate_loop_plan_entries, as it has no sections to check against: the mode may be
// any text, and a missing or unusable position becomes null instead of dropping the entry. A song
// whose entries are all refused keeps an empty list, which apply_loop_plans and apply_preset skip.
LoopPlans loop_plans_from_json(const json& plans) {
  LoopPlans result;
  if (!plans.is_object()) return result;
  for (const auto& [song, entries] : plans.items()) {
    if (!entries.is_array()) continue;
    std::vector<LoopPlanEntry> kept;
    for (const auto& entry : entries) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("section_name");
      const auto mode = entry.find("mode");
      if (name == entry.end() || !name->is_string() || mode == entry.end() || !mode->is_string()) continue;
      const auto position = entry.find("position_beats");
      kept.push_back({name->get<std::string>(), position == entry.end() ? std::nullopt : number_of(*position),
                      mode->get<std::string>()});
    }
    result[song] = std::move(kept);
  }
  return result;
}

// All four fields are required here, positions included, because a cue without its source or
// target start could not be placed. Unlike loop plans, a song left with no usable cue is omitted.
SectionCues section_cues_from_json(const json& cues) {
  SectionCues result;
  if (!cues.is_object()) return result;
  for (const auto& [song, entries] : cues.items()) {
    if (!entries.is_array()) continue;
    std::vector<SectionCue> kept;
    for (const auto& cue : entries) {
      if (!cue.is_object()) continue;
      const auto source = cue.find("source_name");
      const auto target = cue.find("target_name");
      const auto source_start = cue.find("source_start_beats");
      const auto target_start = cue.find("target_start_beats");
      if (source == cue.end() || !source->is_string() || target == cue.end() || !target->is_string() ||
          source_start == cue.end() || !number_of(*source_start) || target_start == cue.end() ||
          !number_of(*target_start)) {
        continue;
      }
      kept.push_back({source->get<std::string>(), source_start->get<double>(), target->get<std::string>(),
                      target_start->get<double>()});
    }
    if (!kept.empty()) result[song] = std::move(kept);
  }
  return result;
}

// ---- SetlistState ----

SetlistState::SetlistState(std::vector<std::string> visible_order, const std::vector<std::string>& chain_next,
                           LoopPlans loop_plans, const std::vector<std::string>& song_loop_songs,
                           const std::vector<std::string>& pinned_tracks)
    : _loop_plans(std::move(loop_plans)),
      _song_loop_songs(song_loop_songs.begin(), song_loop_songs.end()),
      _pinned_tracks(pinned_tracks.begin(), pinned_tracks.end()) {
  std::set<std::string> seen;
  for (auto& name : visible_order) {
    // The first occurrence wins, so A, B, A becomes A, B. insert copies the name before it is
    // moved away. Names are not checked against the known songs here; set_all_songs does that
    // later.
    if (seen.insert(name).second) _visible_order.push_back(std::move(name));
  }
  _chain_next = {chain_next.begin(), chain_next.end()};
}

bool SetlistState::is_known(const std::string& song) const {
  return std::find(_all_songs.begin(), _all_songs.end(), song) != _all_songs.end();
}

// Keeps the given order and the first of any duplicates: with A and B known, the list B, X, B, A
// gives B, A.
std::vector<std::string> SetlistState::known_unique(const std::vector<std::string>& names) const {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (is_known(name) && seen.insert(name).second) kept.push_back(name);
  }
  return kept;
}

std::set<std::string> SetlistState::known_set(const std::vector<std::string>& names) const {
  std::set<std::string> kept;
  for (const auto& name : names) {
    if (is_known(name)) kept.insert(name);
  }
  return kept;
}

// The one completion rule of every caller, so that a primary and its standby always agree.
void SetlistState::complete_visible_order() {
  // In a large library, missing songs are not added by themselves; add_song or add_songs has to
  // bring them in. At or below the threshold, an order C, A with songs A, B, C becomes C, A, B.
  if (_all_songs.size() > LARGE_LIBRARY_THRESHOLD) return;
  for (const auto& song : _all_songs) {
    if (std::find(_visible_order.begin(), _visible_order.end(), song) == _visible_order.end()) {
      _visible_order.push_back(song);
    }
  }
}

// The filter runs before the completion, so songs from the given order keep their places and the
// missing ones follow in library order.
void SetlistState::set_filtered_order(const std::vector<std::string>& order) {
  _visible_order = known_unique(order);
  complete_visible_order();
}

// Replaces the library, then brings what depends on it into line. _all_songs must be complete
// before the rest runs, since is_known reads it both in set_filtered_order and in the filter used
// for the erasures.
SetlistState::SongListUpdate SetlistState::set_all_songs(const std::vector<std::string>& names) {
  SongListUpdate update;
  _all_songs.clear();
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) _all_songs.push_back(name);
  }
  // This copy serves as the order to filter and as the state to compare the result with.
  const auto before = _visible_order;
  set_filtered_order(before);
  update.order_changed = _visible_order != before;
  const auto unknown = [&](const std::string& song) { return !is_known(song); };
  update.chain_changed = erase_names_if(_chain_next, unknown);
  update.song_loop_changed = erase_names_if(_song_loop_songs, unknown);
  erase_songs_if(_loop_plans, unknown);
  erase_songs_if(_section_cues, unknown);
  return update;
}

// Skips entries that are not text. Unlike set_filtered_order it does not complete the list, so
// known songs absent from the order are no longer visible afterwards, and anything but an array
// empties it.
void SetlistState::reorder(const json& order) {
  std::vector<std::string> texts;
  if (order.is_array()) {
    for (const auto& entry : order) {
      if (entry.is_string()) texts.push_back(entry.get<std::string>());
    }
  }
  _visible_order = known_unique(texts);
}

// False for an unknown song as well as for one already visible, so the visible order never gains a
// duplicate here.
bool SetlistState::add_song(const std::string& name) {
  if (!is_known(name) || std::find(_visible_order.begin(), _visible_order.end(), name) != _visible_order.end()) {
    return false;
  }
  _visible_order.push_back(name);
  return true;
}

bool SetlistState::add_songs(const json& names) {
  bool added = false;
  if (!names.is_array()) return added;
  // Reads no more entries than there are songs, which bounds the work for an oversized list.
  // Entries past that point are ignored, even when earlier ones added nothing.
  const std::size_t considered = std::min(names.size(), _all_songs.size());
  for (std::size_t i = 0; i < considered; ++i) {
    // add_song stands first on purpose: with the operands swapped, || would skip the call after
    // the first success and add one song only.
    if (names[i].is_string()) added = add_song(names[i].get<std::string>()) || added;
  }
  return added;
}

// Takes the songs out of the visible order and out of the four collections keyed by song name,
// with a flag for each of those four. The songs stay known, so they can be added again, but their
// plans and cues are gone.
SetlistState::Removal SetlistState::remove_songs(const std::set<std::string>& names) {
  Removal removal;
  const auto listed = [&](const std::string& song) { return names.count(song) != 0; };
  std::erase_if(_visible_order, listed);
  removal.chain_changed = erase_names_if(_chain_next, listed);
  removal.song_loop_changed = erase_names_if(_song_loop_songs, listed);
  removal.plans_changed = erase_songs_if(_loop_plans, listed);
  removal.cues_changed = erase_songs_if(_section_cues, listed);
  return removal;
}

// Returns the new state, true when the song now chains, or null for an unknown song. erase doubles
// as the test: it reports whether the name was there.
std::optional<bool> SetlistState::toggle_chain(const std::string& name) {
  if (!is_known(name)) return std::nullopt;
  if (_chain_next.erase(name)) return false;
  _chain_next.insert(name);
  return true;
}

// Returns whether the song is known, not the new state as toggle_chain does.
bool SetlistState::toggle_song_loop(const std::string& name) {
  if (!is_known(name)) return false;
  if (!_song_loop_songs.erase(name)) _song_loop_songs.insert(name);
  return true;
}

bool SetlistState::clear_song_loop(const std::string& name) { return _song_loop_songs.erase(name) != 0; }

// Returns true when the track is now pinned. The name is not checked against any track list, so a
// pin can exist before its track and take effect once resolve_mixer_strips meets that name.
bool SetlistState::toggle_pinned_track(const std::string& name) {
  if (_pinned_tracks.erase(name)) return false;
  _pinned_tracks.insert(name);
  return true;
}

// Replaces order, chaining, loop plans and song loops with the preset's, dropping unknown songs.
// Section cues and pinned tracks are left as they are. Because the order is completed, a small
// library shows songs the preset lacks at the end.
void SetlistState::apply_preset(const std::vector<std::string>& visible_order,
                                const std::vector<std::string>& chain_next, const LoopPlans& loop_plans,
                                const std::vector<std::string>& song_loop_songs) {
  set_filtered_order(visible_order);
  _chain_next = known_set(chain_next);
  _loop_plans.clear();
  for (const auto& [song, entries] : loop_plans) {
    if (is_known(song) && !entries.empty()) _loop_plans[song] = entries;
  }
  _song_loop_songs = known_set(song_loop_songs);
}

// An empty plan removes the song's key, so a song without a plan and one whose plan was emptied
// look the same to readers.
void SetlistState::set_loop_plan(const std::string& song, std::vector<LoopPlanEntry> entries) {
  if (entries.empty()) {
    _loop_plans.erase(song);
  } else {
    _loop_plans[song] = std::move(entries);
  }
}

std::optional<std::string> SetlistState::toggle_loop_plan_entry(const std::string& song,
                                                                const std::string& section_name,
                                                                double position_beats) {
  // loop_plan_for_song returns a copy, so the stored plan changes only through set_loop_plan.
  // Removing the last entry therefore also removes the song's key.
  auto cycled = cycle_loop_plan_entry(loop_plan_for_song(song), section_name, position_beats);
  set_loop_plan(song, std::move(cycled.entries));
  return cycled.mode;
}

std::optional<LoopPlanEntry> SetlistState::loop_plan_entry(const std::string& song, const std::string& section_name,
                                                           double position_beats) const {
  // The copy returned by loop_plan_for_song lives until the loop ends, and the entry handed back
  // is a copy as well.
  for (const auto& entry : loop_plan_for_song(song)) {
    if (entry.section_name == section_name &&
        positions_match(entry.position_beats.value_or(MISSING_POSITION_BEATS), position_beats)) {
      return entry;
    }
  }
  return std::nullopt;
}

std::vector<LoopPlanEntry> SetlistState::loop_plan_for_song(const std::string& song) const {
  const auto plan = _loop_plans.find(song);
  return plan == _loop_plans.end() ? std::vector<LoopPlanEntry>{} : plan->second;
}

// A section has at most one cue leaving it: any cue from the same source name and a matching start
// is removed before the new one goes to the end. The song's list is created when it has none.
void SetlistState::set_section_cue(const std::string& song, const SectionCue& cue) {
  auto& cues = _section_cues[song];
  std::erase_if(cues, [&](const SectionCue& c) {
    return c.source_name == cue.source_name && positions_match(c.source_start_beats, cue.source_start_beats);
  });
  cues.push_back(cue);
}

bool SetlistState::clear_section_cue(const std::string& song, const std::string& source_name,
                                     double source_start_beats) {
  const auto cues = _section_cues.find(song);
  if (cues == _section_cues.end()) return false;
  const auto removed = std::erase_if(cues->second, [&](const SectionCue& c) {
    return c.source_name == source_name && positions_match(c.source_start_beats, source_start_beats);
  });
  // Drops the key with the last cue, so no empty list remains.
  if (cues->second.empty()) _section_cues.erase(cues);
  return removed != 0;
}

std::optional<SectionCue> SetlistState::section_cue(const std::string& song, const std::string& source_name,
                                                    double source_start_beats) const {
  for (const auto& cue : section_cues_for_song(song)) {
    if (cue.source_name == source_name && positions_match(cue.source_start_beats, source_start_beats)) return cue;
  }
  return std::nullopt;
}

std::vector<SectionCue> SetlistState::section_cues_for_song(const std::string& song) const {
  const auto cues = _section_cues.find(song);
  return cues == _section_cues.end() ? std::vector<SectionCue>{} : cues->second;
}

// Takes over only order and chaining from the peer; loop plans, song loops and cues have their own
// apply methods.
void SetlistState::apply_peer_snapshot(const std::vector<std::string>& visible_order,
                                       const std::vector<std::string>& chain_next) {
  set_filtered_order(visible_order);
  _chain_next = known_set(chain_next);
}

void SetlistState::apply_visible_order(const std::vector<std::string>& order) { set_filtered_order(order); }

void SetlistState::apply_chain_next(const std::vector<std::string>& names) { _chain_next = known_set(names); }

// Replaces all plans and returns the differences by song, section and position. Both states are
// indexed under the same key, the union of keys is walked, and a key counts as changed when its
// mode differs or exists on one side only. A null mode in a change means the entry is gone.
std::vector<LoopPlanChange> SetlistState::apply_loop_plans(const LoopPlans& plans) {
  using Key = std::tuple<std::string, std::string, long long>;
  // The key holds the position in rounded tenths, so the exact one is kept beside the mode for the
  // report.
  struct Seen {
    std::optional<double> position;
    std::string mode;
  };
  const auto index = [](const LoopPlans& source) {
    std::map<Key, Seen> indexed;
    for (const auto& [song, entries] : source) {
      for (const auto& entry : entries) {
        // 15.96 and 16.04 beats both give 160 and so count as the same entry.
        const Key key{song, entry.section_name, rounded_tenths(entry.position_beats.value_or(MISSING_POSITION_BEATS))};
        // emplace does not overwrite, so the first of two entries with one key is the one
        // compared.
        indexed.emplace(key, Seen{entry.position_beats, entry.mode});
      }
    }
    return indexed;
  };
  // Must be taken before the clear below, or every incoming entry would look new.
  const auto before = index(_loop_plans);
  _loop_plans.clear();
  for (const auto& [song, entries] : plans) {
    if (is_known(song) && !entries.empty()) _loop_plans[song] = entries;
  }
  const auto after = index(_loop_plans);

  // The set merges keys found on both sides and sorts them, so changes come out by song, then
  // section, then position.
  std::set<Key> keys;
  for (const auto& [key, seen] : before) keys.insert(key);
  for (const auto& [key, seen] : after) keys.insert(key);
  std::vector<LoopPlanChange> changes;
  for (const auto& key : keys) {
    const auto old_entry = before.find(key);
    const auto new_entry = after.find(key);
    const std::optional<std::string> old_mode =
        old_entry == before.end() ? std::nullopt : std::optional<std::string>(old_entry->second.mode);
    const std::optional<std::string> new_mode =
        new_entry == after.end() ? std::nullopt : std::optional<std::string>(new_entry->second.mode);
    // An entry that was x1 and is x1 again is no change, even if its exact position moved within
    // the same tenth; the new position is stored all the same.
    if (old_mode == new_mode) continue;
    // A removed entry has no new record, so its position comes from the old one.
    const auto& source = new_entry != after.end() ? new_entry->second : old_entry->second;
    changes.push_back({std::get<0>(key), std::get<1>(key), source.position, new_mode});
  }
  return changes;
}

void SetlistState::apply_song_loop_songs(const std::vector<std::string>& names) {
  _song_loop_songs = known_set(names);
}

// Works like apply_loop_plans, but what is compared under each source section is the cue's target:
// its name and its start in tenths. Changes carry the new target, or null for both target fields
// when the cue was removed.
std::vector<SectionCueChange> SetlistState::apply_section_cues(const SectionCues& cues) {
  using Key = std::tuple<std::string, std::string, long long>;
  const auto index = [](const SectionCues& source) {
    std::map<Key, SectionCue> indexed;
    for (const auto& [song, entries] : source) {
      for (const auto& cue : entries) indexed.emplace(Key{song, cue.source_name, rounded_tenths(cue.source_start_beats)}, cue);
    }
    return indexed;
  };
  const auto before = index(_section_cues);
  _section_cues.clear();
  for (const auto& [song, entries] : cues) {
    if (is_known(song) && !entries.empty()) _section_cues[song] = entries;
  }
  const auto after = index(_section_cues);

  std::set<Key> keys;
  for (const auto& [key, cue] : before) keys.insert(key);
  for (const auto& [key, cue] : after) keys.insert(key);
  std::vector<SectionCueChange> changes;
  for (const auto& key : keys) {
    const auto old_cue = before.find(key);
    const auto new_cue = after.find(key);
    // An absent cue gives an empty optional, which differs from any real target, so additions and
    // removals are caught by the same comparison as retargeted cues.
    const auto target = [](const auto& it, const auto& map) {
      return it == map.end() ? std::optional<std::pair<std::string, long long>>()
                             : std::make_pair(it->second.target_name, rounded_tenths(it->second.target_start_beats));
    };
    if (target(old_cue, before) == target(new_cue, after)) continue;
    if (new_cue != after.end()) {
      changes.push_back({std::get<0>(key), std::get<1>(key), new_cue->second.source_start_beats,
                         new_cue->second.target_name, new_cue->second.target_start_beats});
    } else {
      changes.push_back({std::get<0>(key), std::get<1>(key), old_cue->second.source_start_beats, std::nullopt,
                         std::nullopt});
    }
  }
  return changes;
}

// Compares after filtering and completion, so an order differing only by unknown names or
// duplicates reports no change.
bool SetlistState::reconcile_visible_order(const std::vector<std::string>& order) {
  const auto before = _visible_order;
  set_filtered_order(order);
  return _visible_order != before;
}

bool SetlistState::reconcile_chain_next(const std::vector<std::string>& names) {
  auto next = known_set(names);
  // Sets are compared, so the order and repetition of names do not matter.
  if (next == _chain_next) return false;
  _chain_next = std::move(next);
  return true;
}

std::optional<std::string> SetlistState::next_visible(const std::string& name) const {
  const auto it = std::find(_visible_order.begin(), _visible_order.end(), name);
  // The end test comes first because std::next may not be applied to the end iterator. A song that
  // is not visible and the last visible song both give null.
  if (it == _visible_order.end() || std::next(it) == _visible_order.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<std::string> SetlistState::previous_visible(const std::string& name) const {
  const auto it = std::find(_visible_order.begin(), _visible_order.end(), name);
  // The first song has no predecessor, and stepping back from begin() would be undefined.
  if (it == _visible_order.end() || it == _visible_order.begin()) return std::nullopt;
  return *std::prev(it);
}

}  // namespace gigrail
