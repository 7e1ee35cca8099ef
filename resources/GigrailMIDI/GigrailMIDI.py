# GigrailMIDI: Live's transport driven by Gigrail over MIDI. Input port "Gigrail" carries the commands, output
# port "Gigrail Reply" the confirmations. Channels are zero-based, as in the status byte.
#
#   in   ch 0 note 60        stop the transport
#   in   ch 0 note 62        rebuild the jump mapping: every cue point (END_LIVE included) sorted by time
#   in   ch 1-6 note 0-119   jump to the cue point of slot (channel - 1) * 120 + note
#   in   ch 7 note 0-3       store digit (note) = velocity - 1
#   in   ch 7 note 4         set the song position to sum(digit i * 127^i) / 100 beats, then confirm
#   out  ch 0 note 61        Live's transport turned to stopped, whatever stopped it
#   out  ch 7 note 5         a committed position was applied
#
# Commands act on note-ons with a velocity; note-offs are ignored. Gigrail measures its latency from these
# confirmations, so they leave at once, never batched or scheduled.
from __future__ import absolute_import

import Live
from _Framework.ControlSurface import ControlSurface

NOTE_OFF_STATUS = 0x80
NOTE_ON_STATUS = 0x90

COMMAND_CHANNEL = 0
STOP_NOTE = 60
CONFIRM_NOTE = 61
REFRESH_NOTE = 62

FIRST_JUMP_CHANNEL = 1
JUMP_CHANNEL_COUNT = 6
SLOTS_PER_JUMP_CHANNEL = 120

POSITION_CHANNEL = 7
POSITION_DIGIT_COUNT = 4
POSITION_COMMIT_NOTE = 4
POSITION_CONFIRM_NOTE = 5
POSITION_DIGIT_BASE = 127
POSITION_PRECISION = 100.0

CONFIRM_VELOCITY = 127


def command_notes():
    """Every (channel, note) the script acts on, for Live to forward to receive_midi."""
    notes = [(COMMAND_CHANNEL, STOP_NOTE), (COMMAND_CHANNEL, REFRESH_NOTE)]
    for channel in range(FIRST_JUMP_CHANNEL, FIRST_JUMP_CHANNEL + JUMP_CHANNEL_COUNT):
        notes.extend((channel, note) for note in range(SLOTS_PER_JUMP_CHANNEL))
    notes.extend((POSITION_CHANNEL, note) for note in range(POSITION_COMMIT_NOTE + 1))
    return notes


class GigrailMIDI(ControlSurface):
    def __init__(self, c_instance):
        super(GigrailMIDI, self).__init__(c_instance)
        self._live = c_instance
        self._jump_mapping = []
        self._position_digits = [0] * POSITION_DIGIT_COUNT
        self.song().add_is_playing_listener(self._on_is_playing_changed)
        # Jumps work before Gigrail's first rebuild request (it sends one when its engine starts anyway).
        self._rebuild_jump_mapping()
        self.log_message("GigrailMIDI: ready (%d cue points)" % len(self._jump_mapping))

    def disconnect(self):
        song = self.song()
        if song.is_playing_has_listener(self._on_is_playing_changed):
            song.remove_is_playing_listener(self._on_is_playing_changed)
        super(GigrailMIDI, self).disconnect()

    def build_midi_map(self, midi_map_handle):
        super(GigrailMIDI, self).build_midi_map(midi_map_handle)
        script_handle = self._live.handle()
        for channel, note in command_notes():
            Live.MidiMap.forward_midi_note(script_handle, midi_map_handle, channel, note)

    def receive_midi(self, midi_bytes):
        if len(midi_bytes) < 3:
            return
        status, note, velocity = midi_bytes[0], midi_bytes[1], midi_bytes[2]
        if status & 0xF0 != NOTE_ON_STATUS or velocity == 0:
            return
        try:
            self._act_on(status & 0x0F, note, velocity)
        except Exception as error:  # a bad cue point or position must never take the control surface down
            self.log_message("GigrailMIDI: channel %d note %d ignored (%s)" % (status & 0x0F, note, error))

    def _act_on(self, channel, note, velocity):
        if channel == COMMAND_CHANNEL:
            if note == STOP_NOTE:
                self.song().stop_playing()
            elif note == REFRESH_NOTE:
                self._rebuild_jump_mapping()
        elif FIRST_JUMP_CHANNEL <= channel < FIRST_JUMP_CHANNEL + JUMP_CHANNEL_COUNT:
            self._jump_to_slot((channel - FIRST_JUMP_CHANNEL) * SLOTS_PER_JUMP_CHANNEL + note)
        elif channel == POSITION_CHANNEL:
            if note < POSITION_DIGIT_COUNT:
                self._position_digits[note] = velocity - 1
            elif note == POSITION_COMMIT_NOTE:
                self._commit_position()

    def _rebuild_jump_mapping(self):
        # Gigrail numbers its songs plus END_LIVE by time the same way, so slot i is the same cue point on both.
        self._jump_mapping = sorted(self.song().cue_points, key=lambda cue_point: cue_point.time)

    def _jump_to_slot(self, slot):
        if slot < len(self._jump_mapping):
            self._jump_mapping[slot].jump()

    def _commit_position(self):
        units = 0
        for digit in reversed(self._position_digits):
            units = units * POSITION_DIGIT_BASE + digit
        self.song().current_song_time = units / POSITION_PRECISION
        self._send_note(POSITION_CHANNEL, POSITION_CONFIRM_NOTE)

    def _on_is_playing_changed(self):
        if not self.song().is_playing:
            self._send_note(COMMAND_CHANNEL, CONFIRM_NOTE)

    def _send_note(self, channel, note):
        # Straight to Live's port: the framework's own send path may hold messages back while it updates.
        self._live.send_midi((NOTE_ON_STATUS | channel, note, CONFIRM_VELOCITY))
        self._live.send_midi((NOTE_OFF_STATUS | channel, note, 0))
