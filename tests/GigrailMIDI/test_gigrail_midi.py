"""The GigrailMIDI remote script against a fake of Live's API: what it does for each note, what it sends back."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_live  # noqa: E402

fake_live.install()
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "resources"))
import GigrailMIDI  # noqa: E402


def note_on(channel, note, velocity=127):
    return (0x90 | channel, note, velocity)


def note_off(channel, note):
    return (0x80 | channel, note, 0)


STOP_CONFIRMATION = [("send_midi", note_on(0, 61)), ("send_midi", note_off(0, 61))]
POSITION_CONFIRMATION = [("send_midi", note_on(7, 5)), ("send_midi", note_off(7, 5))]


def position_notes(velocities):
    notes = []
    for digit_note, velocity in enumerate(velocities):
        notes += [note_on(7, digit_note, velocity), note_off(7, digit_note)]
    return notes + [note_on(7, 4), note_off(7, 4)]


class ScriptTestCase(unittest.TestCase):
    def setUp(self):
        self.live = fake_live.FakeCInstance()
        self.song = self.live.fake_song
        self.script = GigrailMIDI.create_instance(self.live)
        del self.live.events[:]

    def receive(self, *messages):
        for message in messages:
            self.script.receive_midi(message)

    def sent(self):
        return [message for (message,) in self.live.events.of_kind("send_midi")]


class EntryPointTest(ScriptTestCase):
    def test_create_instance_gives_a_control_surface(self):
        self.assertIsInstance(self.script, fake_live.ControlSurface)

    def test_midi_map_forwards_exactly_the_command_notes(self):
        del fake_live.forwarded_notes[:]
        self.script.build_midi_map(77)
        self.assertEqual(self.script.base_midi_maps, [77])
        handles = set((script, midi_map) for script, midi_map, _, _ in fake_live.forwarded_notes)
        self.assertEqual(handles, {(fake_live.FakeCInstance.SCRIPT_HANDLE, 77)})
        forwarded = [(channel, note) for _, _, channel, note in fake_live.forwarded_notes]
        expected = [(0, 60), (0, 62)]
        expected += [(channel, note) for channel in range(1, 7) for note in range(120)]
        expected += [(7, note) for note in range(5)]
        self.assertEqual(sorted(forwarded), sorted(expected))
        self.assertEqual(len(forwarded), len(set(forwarded)))

    def test_disconnect_stops_listening_to_the_transport(self):
        self.song.is_playing = True
        self.script.disconnect()
        self.assertTrue(self.script.disconnected)
        self.song.is_playing = False
        self.assertEqual(self.sent(), [])


class StopTest(ScriptTestCase):
    def test_stop_note_stops_and_confirms_at_once(self):
        self.song.is_playing = True
        self.receive(note_on(0, 60))
        self.assertEqual(self.live.events, [("stop_playing",)] + STOP_CONFIRMATION)
        self.receive(note_off(0, 60))
        self.assertEqual(len(self.live.events), 3)

    def test_note_offs_and_silent_note_ons_do_nothing(self):
        self.song.is_playing = True
        self.receive(note_off(0, 60), note_on(0, 60, 0), note_off(0, 62), note_on(1, 0, 0), note_off(7, 4))
        self.assertEqual(self.live.events, [])
        self.assertTrue(self.song.is_playing)

    def test_every_change_to_stopped_is_confirmed_whatever_caused_it(self):
        for _ in range(3):
            self.song.is_playing = True   # starting is never confirmed
            self.assertEqual(self.sent(), [])
            self.song.is_playing = False  # stopped from Live's own transport
            self.assertEqual(self.live.events, STOP_CONFIRMATION)
            del self.live.events[:]

    def test_stop_while_stopped_confirms_nothing(self):
        self.receive(note_on(0, 60))
        self.assertEqual(self.sent(), [])


class JumpMappingTest(ScriptTestCase):
    def setUp(self):
        super(JumpMappingTest, self).setUp()
        # Live's list order is not time order; END_LIVE counts like any cue point.
        for name, time in [("Song B", 64.0), ("END_LIVE", 512.0), ("Song A", 0.0), ("Song C", 200.5)]:
            self.song.add_cue_point(name, time)
        self.receive(note_on(0, 62))
        del self.live.events[:]

    def jumps(self):
        return [name for (name,) in self.live.events.of_kind("jump")]

    def test_slots_follow_time_order_with_end_live(self):
        self.receive(note_on(1, 0), note_on(1, 1), note_on(1, 2), note_on(1, 3))
        self.assertEqual(self.jumps(), ["Song A", "Song B", "Song C", "END_LIVE"])

    def test_slots_beyond_the_mapping_are_ignored(self):
        self.receive(note_on(1, 4), note_on(2, 0), note_on(6, 119))
        self.assertEqual(self.live.events, [])

    def test_mapping_changes_only_on_rebuild(self):
        self.song.add_cue_point("Intro", -4.0)
        self.receive(note_on(1, 0))
        self.assertEqual(self.jumps(), ["Song A"])
        self.receive(note_on(0, 62), note_on(1, 0), note_on(1, 4))
        self.assertEqual(self.jumps(), ["Song A", "Intro", "END_LIVE"])

    def test_slot_number_spans_the_six_jump_channels(self):
        self.song.cue_points = []
        for slot in range(720):
            self.song.add_cue_point("cue %d" % slot, float(719 - slot))
        self.receive(note_on(0, 62))
        self.receive(note_on(1, 0), note_on(1, 119), note_on(2, 0), note_on(6, 119))
        # Added in reverse time order: slot i is the cue point added as number 719 - i.
        self.assertEqual(self.jumps(), ["cue 719", "cue 600", "cue 599", "cue 0"])

    def test_a_failing_jump_is_logged_and_the_script_goes_on(self):
        def broken_jump():
            raise RuntimeError("cue point deleted")

        self.song.cue_points[2].jump = broken_jump  # "Song A" is slot 0
        self.receive(note_on(1, 0), note_on(1, 1))
        self.assertEqual(self.jumps(), ["Song B"])
        self.assertTrue(any("cue point deleted" in line for line in self.live.log_lines))


class PositionTest(ScriptTestCase):
    def test_commit_sets_the_decoded_position_then_confirms_at_once(self):
        cases = [([1, 1, 1, 1], 0.0), ([92, 10, 1, 1], 12.34), ([127, 127, 127, 127], 2601446.40),
                 ([1, 2, 1, 1], 1.27), ([1, 1, 1, 2], 20483.83)]
        for velocities, beats in cases:
            del self.live.events[:]
            self.receive(*position_notes(velocities))
            self.assertEqual(self.live.events[0][0], "set_song_time")
            self.assertAlmostEqual(self.live.events[0][1], beats, places=9)
            self.assertEqual(self.live.events[1:], POSITION_CONFIRMATION)

    def test_digits_alone_change_nothing(self):
        self.receive(note_on(7, 0, 92), note_on(7, 1, 10), note_on(7, 2, 1), note_on(7, 3, 1))
        self.assertEqual(self.live.events, [])

    def test_position_protocol_is_independent_of_the_transport(self):
        self.song.is_playing = True
        self.receive(*position_notes([2, 1, 1, 1]))
        self.assertTrue(self.song.is_playing)
        self.assertEqual(self.sent(), [note_on(7, 5), note_off(7, 5)])


if __name__ == "__main__":
    unittest.main()
