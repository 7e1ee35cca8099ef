/*
 * Gives every section block inside the show to the song playing at its start, then turns each
 * song's blocks into sections with an end. Both inputs are copied and sorted first, since finding
 * the owner and the end of a section relies on position order.
 */
#include "show/section_resolution.hpp"

#include <algorithm>
#include <optional>

namespace gigrail::show {

std::map<std::string, std::vector<ResolvedSection>, std::less<>> resolve_section_track_sections(
    const MarkerList& top_level_markers, const MarkerPtr& end_marker, const std::vector<SectionTrackBlock>& blocks) {
  MarkerList songs = top_level_markers;
  std::stable_sort(songs.begin(), songs.end(),
                   [](const MarkerPtr& a, const MarkerPtr& b) { return a->position_beats < b->position_beats; });

  std::vector<SectionTrackBlock> sorted_blocks = blocks;
  std::stable_sort(
      sorted_blocks.begin(), sorted_blocks.end(),
      [](const SectionTrackBlock& a, const SectionTrackBlock& b) { return a.start_beats < b.start_beats; });

  // Kept blocks per owning song, by the song's index (not its name, which two songs may share).
  std::vector<std::vector<const SectionTrackBlock*>> blocks_by_song(songs.size());
  for (const SectionTrackBlock& block : sorted_blocks) {
    if (end_marker && block.start_beats >= end_marker->position_beats) continue;
    std::optional<std::size_t> owner;
    // The scan stops at the first song after the block, leaving the last one at or before it. With
    // songs at 0 and 32, a block at 31.999 goes to the first and one at 32 to the second; a block
    // before the first song finds no owner.
    for (std::size_t i = 0; i < songs.size() && songs[i]->position_beats <= block.start_beats; ++i) owner = i;
    // These pointers refer into sorted_blocks, which must not be resized or reordered from here
    // on.
    if (owner) blocks_by_song[*owner].push_back(&block);
  }

  std::map<std::string, std::vector<ResolvedSection>, std::less<>> result;
  for (std::size_t song = 0; song < songs.size(); ++song) {
    const auto& owned = blocks_by_song[song];
    if (owned.empty()) continue;
    std::optional<double> boundary;
    if (song + 1 < songs.size()) {
      boundary = songs[song + 1]->position_beats;
    } else if (end_marker) {
      boundary = end_marker->position_beats;
    }
    // Reached only for songs owning a block, because operator[] would otherwise create an empty
    // entry.
    auto& sections = result[songs[song]->name];
    for (std::size_t i = 0; i < owned.size(); ++i) {
      const SectionTrackBlock& block = *owned[i];
      double end = 0.0;
      // Blocks at 0 and 16 in a song followed by another at 32 give [0, 16) and [16, 32), whatever
      // the clip lengths.
      if (i + 1 < owned.size()) {
        end = owned[i + 1]->start_beats;
      } else if (boundary) {
        end = *boundary;
      } else {
        end = block.start_beats + block.length_beats;
      }
      sections.push_back({block.name, block.start_beats, end});
    }
  }
  return result;
}

}  // namespace gigrail::show
