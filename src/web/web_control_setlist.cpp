// The server's shared setlist state: every change under the show-state lock, then the state to every page and
// the host's callbacks for what changed, from copies taken under the lock.

#include "web/web_control_server.hpp"

namespace gigrail {

using nlohmann::json;

namespace {

// Because a std::set iterates in sorted order, the list comes out in byte order of the names and
// not in show order: a set filled with "Song B" and then "Intro" gives ["Intro", "Song B"].
std::vector<std::string> names_of(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// Reads a list that arrives as loose JSON without throwing. Anything but an array, null included,
// gives an empty list, and entries that are not strings are skipped: ["Intro", 3, "Outro"] gives
// "Intro" and "Outro". The reconcile methods at the end pass their input through here.
std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const auto& entry : list) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// An empty optional becomes JSON null, so the key stays in the message and a page can tell "no
// value" from a value.
json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(); }
json optional_json(std::optional<double> value) { return value ? json(*value) : json(); }

}  // namespace

// Hands the new song list to the setlist, which returns flags for the lists that changed as a
// result. The three copies are taken under the same lock as the change, so they agree with each
// other even if another thread edits the setlist before the callbacks run.
void WebControlServer::update_markers(const std::vector<std::string>& names) {
  SetlistState::SongListUpdate update;
  std::vector<std::string> order, chain, song_loops;
  {
    std::lock_guard lock(_show_mutex);
    update = _show.setlist.set_all_songs(names);
    order = _show.setlist.visible_order();
    chain = names_of(_show.setlist.chain_next());
    song_loops = names_of(_show.setlist.song_loop_songs());
  }
  broadcast_state();
  // Plans and cues pruned here are not reported: the saved plans keep them for when the song comes back.
  const auto& callbacks = _config.callbacks;
  // The flags decide what the host hears: a song list that leaves order, chain flags and song
  // loops as they were still refreshes the pages but calls nothing here. Each callback is
  // optional, hence the second test.
  if (update.order_changed && callbacks.on_order_changed) callbacks.on_order_changed(order);
  if (update.chain_changed && callbacks.on_chain_flags_changed) callbacks.on_chain_flags_changed(chain);
  if (update.song_loop_changed && callbacks.on_song_loop_changed) callbacks.on_song_loop_changed(song_loops);
}

// Second half of a removal, run once the caller has made the change. It takes no lock and reads
// only its arguments, so the caller must pass copies taken under the show-state lock together with
// the removal itself.
void WebControlServer::after_setlist_removal(const SetlistState::Removal& removal,
                                             const std::vector<std::string>& order,
                                             const std::vector<std::string>& chain,
                                             const std::vector<std::string>& song_loops, const json& plans,
                                             const json& cues) {
  broadcast_state();
  const auto& callbacks = _config.callbacks;
  // The order is reported without a flag, while the four lists after it are reported only when the
  // removal touched them.
  if (callbacks.on_order_changed) callbacks.on_order_changed(order);
  if (removal.chain_changed && callbacks.on_chain_flags_changed) callbacks.on_chain_flags_changed(chain);
  if (removal.song_loop_changed && callbacks.on_song_loop_changed) callbacks.on_song_loop_changed(song_loops);
  if (removal.plans_changed && callbacks.on_loop_plan_changed) callbacks.on_loop_plan_changed(plans);
  if (removal.cues_changed && callbacks.on_section_cue_changed) callbacks.on_section_cue_changed(cues);
}

// The whole chain list goes to the host, not just the toggled name, so the host can replace what
// it holds instead of working out a difference.
std::optional<bool> WebControlServer::toggle_chain(const std::string& name) {
  std::optional<bool> now_set;
  std::vector<std::string> chain;
  {
    std::lock_guard lock(_show_mutex);
    now_set = _show.setlist.toggle_chain(name);
    chain = names_of(_show.setlist.chain_next());
  }
  // This tests the optional, not the bool inside it. An empty result means there is nothing to
  // announce and returns at once; a contained false is an answer like true and is still sent to
  // the pages and the host.
  if (!now_set) return now_set;
  broadcast_state();
  if (_config.callbacks.on_chain_flags_changed) _config.callbacks.on_chain_flags_changed(chain);
  return now_set;
}

bool WebControlServer::toggle_song_loop(const std::string& name) {
  std::vector<std::string> song_loops;
  {
    std::lock_guard lock(_show_mutex);
    // Returning from inside the block releases the lock through the guard and skips both the
    // broadcast and the callbacks.
    if (!_show.setlist.toggle_song_loop(name)) return false;
    song_loops = names_of(_show.setlist.song_loop_songs());
  }
  broadcast_state();
  // The host gets the full list first and the single name second, so code reacting to the toggle
  // can already rely on the updated list.
  if (_config.callbacks.on_song_loop_changed) _config.callbacks.on_song_loop_changed(song_loops);
  if (_config.callbacks.on_song_loop_toggle) _config.callbacks.on_song_loop_toggle(name);
  return true;
}

// Unlike toggle_song_loop, this reports only the new list and leaves on_song_loop_toggle alone.
// When the setlist reports that nothing was cleared, no page and no callback hears of it, so
// repeated calls cost no traffic.
void WebControlServer::clear_song_loop(const std::string& name) {
  std::vector<std::string> song_loops;
  {
    std::lock_guard lock(_show_mutex);
    if (!_show.setlist.clear_song_loop(name)) return;
    song_loops = names_of(_show.setlist.song_loop_songs());
  }
  broadcast_state();
  if (_config.callbacks.on_song_loop_changed) _config.callbacks.on_song_loop_changed(song_loops);
}

// Replaces order, chain flags, loop plans and song loops in one step under one lock, so a reader
// sees either the old set or the new one. Only the pages are told; the host callbacks are not
// called.
void WebControlServer::apply_preset(const std::vector<std::string>& visible_order,
                                    const std::vector<std::string>& chain_next, const json& loop_plans,
                                    const std::vector<std::string>& song_loop_songs) {
  {
    std::lock_guard lock(_show_mutex);
    // The plans are converted before the setlist is entered, so an exception from the conversion
    // would leave the setlist untouched and skip the broadcast.
    _show.setlist.apply_preset(visible_order, chain_next, loop_plans_from_json(loop_plans), song_loop_songs);
  }
  broadcast_state();
}

// The getters from here on return by value. The copy is made while the guard still holds the lock,
// so the caller can keep and read it without locking, but it does not follow later changes.
std::vector<std::string> WebControlServer::get_visible_order() const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.visible_order();
}

std::vector<std::string> WebControlServer::get_chain_next() const {
  std::lock_guard lock(_show_mutex);
  return names_of(_show.setlist.chain_next());
}

// The JSON is built under the lock, because the conversion walks the live cue collection.
json WebControlServer::get_all_section_cues() const {
  std::lock_guard lock(_show_mutex);
  return section_cues_json(_show.setlist.section_cues());
}

json WebControlServer::get_loop_plans() const {
  std::lock_guard lock(_show_mutex);
  return loop_plans_json(_show.setlist.loop_plans());
}

std::vector<std::string> WebControlServer::get_song_loop_songs() const {
  std::lock_guard lock(_show_mutex);
  return names_of(_show.setlist.song_loop_songs());
}

// The preroll length sits beside the setlist in the same show state and is therefore guarded by
// the same mutex.
int WebControlServer::get_preroll_measures() const {
  std::lock_guard lock(_show_mutex);
  return _show.preroll_measures;
}

bool WebControlServer::is_chained(const std::string& name) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.is_chained(name);
}

bool WebControlServer::is_song_looped(const std::string& name) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.is_song_looped(name);
}

// The answer holds for the moment of the call. A caller that asks for the next song and later acts
// on it must expect that the order may have changed in between.
std::optional<std::string> WebControlServer::get_next_visible_marker(const std::string& name) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.next_visible(name);
}

std::optional<std::string> WebControlServer::get_previous_visible_marker(const std::string& name) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.previous_visible(name);
}

std::optional<LoopPlanEntry> WebControlServer::get_loop_plan_entry(const std::string& song,
                                                                   const std::string& section_name,
                                                                   double position_beats) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.loop_plan_entry(song, section_name, position_beats);
}

std::vector<LoopPlanEntry> WebControlServer::get_loop_plan_for_song(const std::string& song) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.loop_plan_for_song(song);
}

// Has no early return, unlike toggle_chain: an empty mode is a normal outcome here, and it is sent
// and reported like the others.
std::optional<std::string> WebControlServer::toggle_loop_plan_entry(const std::string& song,
                                                                    const std::string& section_name,
                                                                    double position_beats) {
  std::optional<std::string> mode;
  json plans;
  {
    std::lock_guard lock(_show_mutex);
    mode = _show.setlist.toggle_loop_plan_entry(song, section_name, position_beats);
    plans = loop_plans_json(_show.setlist.loop_plans());
  }
  // The full state goes out first, then the event naming the one entry that changed. An empty mode
  // travels as "mode": null.
  broadcast_state();
  _sockets.emit_all("loop_plan_entry_changed", {{"song_name", song},
                                                {"section_name", section_name},
                                                {"position_beats", position_beats},
                                                {"mode", optional_json(mode)}});
  // The host receives the complete set of plans copied right after the toggle, while the pages got
  // just the one entry.
  if (_config.callbacks.on_loop_plan_changed) _config.callbacks.on_loop_plan_changed(plans);
  return mode;
}

std::optional<SectionCue> WebControlServer::get_section_cue(const std::string& song, const std::string& source_name,
                                                            double source_start_beats) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.section_cue(song, source_name, source_start_beats);
}

std::vector<SectionCue> WebControlServer::get_section_cues_for_song(const std::string& song) const {
  std::lock_guard lock(_show_mutex);
  return _show.setlist.section_cues_for_song(song);
}

void WebControlServer::set_section_cue(const std::string& song, const std::string& source_name,
                                       double source_start_beats, const std::string& target_name,
                                       double target_start_beats) {
  json cues;
  {
    std::lock_guard lock(_show_mutex);
    // The braces build the cue in the order source name, source beat, target name, target beat.
    // Both names are strings and both beats are doubles, so swapping the source and target pairs
    // would still compile.
    _show.setlist.set_section_cue(song, {source_name, source_start_beats, target_name, target_start_beats});
    cues = section_cues_json(_show.setlist.section_cues());
  }
  broadcast_state();
  // Setting and clearing share this event name and the same five keys; a page tells them apart by
  // whether the target is null.
  _sockets.emit_all("section_cue_changed", {{"song_name", song},
                                            {"source_name", source_name},
                                            {"source_start_beats", source_start_beats},
                                            {"target_name", target_name},
                                            {"target_start_beats", target_start_beats}});
  if (_config.callbacks.on_section_cue_changed) _config.callbacks.on_section_cue_changed(cues);
}

// Passing false for notify silences only the host callback. The pages still get the new state and
// the event, so a caller that handles the host side itself can clear a cue without being called
// back.
void WebControlServer::clear_section_cue(const std::string& song, const std::string& source_name,
                                         double source_start_beats, bool notify) {
  json cues;
  {
    std::lock_guard lock(_show_mutex);
    _show.setlist.clear_section_cue(song, source_name, source_start_beats);
    cues = section_cues_json(_show.setlist.section_cues());
  }
  broadcast_state();
  // Sent even when nothing matched, so a page that drew a cue the server never had drops it.
  _sockets.emit_all("section_cue_changed", {{"song_name", song},
                                            {"source_name", source_name},
                                            {"source_start_beats", source_start_beats},
                                            {"target_name", nullptr},
                                            {"target_start_beats", nullptr}});
  if (notify && _config.callbacks.on_section_cue_changed) _config.callbacks.on_section_cue_changed(cues);
}

// ---- Mirror operations ----

void WebControlServer::apply_peer_snapshot(const std::vector<std::string>& visible_order,
                                           const std::vector<std::string>& chain_next) {
  {
    // Order and chain flags are replaced under one lock, so no reader sees the new order paired
    // with the old flags.
    std::lock_guard lock(_show_mutex);
    _show.setlist.apply_peer_snapshot(visible_order, chain_next);
  }
  broadcast_state();
}

// Like the other apply methods in this section, it refreshes the pages but calls no host callback,
// so a mirrored change is not reported to the host as if it had been made here.
void WebControlServer::apply_visible_order(const std::vector<std::string>& order) {
  {
    std::lock_guard lock(_show_mutex);
    _show.setlist.apply_visible_order(order);
  }
  broadcast_state();
}

void WebControlServer::apply_chain_next(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(_show_mutex);
    _show.setlist.apply_chain_next(names);
  }
  broadcast_state();
}

// The setlist compares and applies the plans and returns the entries that changed, which are then
// sent one by one. An unchanged set gives an empty list, and only the state broadcast goes out.
void WebControlServer::apply_loop_plans(const json& plans) {
  std::vector<LoopPlanChange> changes;
  {
    std::lock_guard lock(_show_mutex);
    changes = _show.setlist.apply_loop_plans(loop_plans_from_json(plans));
  }
  broadcast_state();
  for (const auto& change : changes) {
    _sockets.emit_all("loop_plan_entry_changed", {{"song_name", change.song_name},
                                                  {"section_name", change.section_name},
                                                  {"position_beats", optional_json(change.position_beats)},
                                                  {"mode", optional_json(change.mode)}});
  }
}

void WebControlServer::apply_song_loop_songs(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(_show_mutex);
    _show.setlist.apply_song_loop_songs(names);
  }
  broadcast_state();
}

// Same course as apply_loop_plans, with the event that set_section_cue and clear_section_cue use.
// A removed cue shows up as a change whose target name and beat are null.
void WebControlServer::apply_section_cues(const json& cues) {
  std::vector<SectionCueChange> changes;
  {
    std::lock_guard lock(_show_mutex);
    changes = _show.setlist.apply_section_cues(section_cues_from_json(cues));
  }
  broadcast_state();
  for (const auto& change : changes) {
    _sockets.emit_all("section_cue_changed", {{"song_name", change.song_name},
                                              {"source_name", change.source_name},
                                              {"source_start_beats", change.source_start_beats},
                                              {"target_name", optional_json(change.target_name)},
                                              {"target_start_beats", optional_json(change.target_start_beats)}});
  }
}

// Broadcasts only when the setlist says the order really changed, so it can be called repeatedly
// with the same list without flooding the pages. The result tells the caller whether anything
// moved.
bool WebControlServer::reconcile_visible_order(const json& order) {
  bool changed = false;
  {
    std::lock_guard lock(_show_mutex);
    changed = _show.setlist.reconcile_visible_order(texts_of(order));
  }
  if (changed) broadcast_state();
  return changed;
}

bool WebControlServer::reconcile_chain_next(const json& names) {
  bool changed = false;
  {
    std::lock_guard lock(_show_mutex);
    // Malformed input is filtered first, so a value that is not an array reaches the setlist as an
    // empty list rather than as an error.
    changed = _show.setlist.reconcile_chain_next(texts_of(names));
  }
  if (changed) broadcast_state();
  return changed;
}

}  // namespace gigrail
