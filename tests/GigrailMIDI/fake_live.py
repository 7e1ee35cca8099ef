"""A small stand-in for the parts of Live's Python API the GigrailMIDI script touches.

install() puts the modules `Live` and `_Framework.ControlSurface` into sys.modules; every observable effect
(song changes, MIDI sent, forwarded notes) goes to one ordered event list, so tests can check order too.
"""

import sys
import types


class Events(list):
    def of_kind(self, kind):
        return [event[1:] for event in self if event[0] == kind]


class FakeCuePoint(object):
    def __init__(self, song, name, time):
        self._song = song
        self.name = name
        self.time = time

    def jump(self):
        self._song.events.append(("jump", self.name))


class FakeSong(object):
    def __init__(self, events):
        self.events = events
        self.cue_points = []
        self._is_playing = False
        self._current_song_time = 0.0
        self._is_playing_listeners = []

    def add_cue_point(self, name, time):
        self.cue_points.append(FakeCuePoint(self, name, time))

    @property
    def is_playing(self):
        return self._is_playing

    @is_playing.setter
    def is_playing(self, playing):
        changed = playing != self._is_playing
        self._is_playing = playing
        if changed:
            for listener in list(self._is_playing_listeners):
                listener()

    def add_is_playing_listener(self, listener):
        self._is_playing_listeners.append(listener)

    def remove_is_playing_listener(self, listener):
        self._is_playing_listeners.remove(listener)

    def is_playing_has_listener(self, listener):
        return listener in self._is_playing_listeners

    def stop_playing(self):
        self.events.append(("stop_playing",))
        self.is_playing = False

    @property
    def current_song_time(self):
        return self._current_song_time

    @current_song_time.setter
    def current_song_time(self, beats):
        self.events.append(("set_song_time", beats))
        self._current_song_time = beats


class FakeCInstance(object):
    """What Live hands a control surface: its song, its MIDI output and its handle."""

    SCRIPT_HANDLE = 4242

    def __init__(self):
        self.events = Events()
        self.fake_song = FakeSong(self.events)
        self.log_lines = []

    def song(self):
        return self.fake_song

    def handle(self):
        return self.SCRIPT_HANDLE

    def send_midi(self, midi_bytes):
        self.events.append(("send_midi", tuple(midi_bytes)))

    def log_message(self, text):
        self.log_lines.append(text)


class ControlSurface(object):
    """The framework base class, reduced to what a subclass may rely on."""

    def __init__(self, c_instance):
        self._c_instance = c_instance
        self.base_midi_maps = []
        self.disconnected = False

    def song(self):
        return self._c_instance.song()

    def log_message(self, *message):
        self._c_instance.log_message(" ".join(str(part) for part in message))

    def build_midi_map(self, midi_map_handle):
        self.base_midi_maps.append(midi_map_handle)

    def disconnect(self):
        self.disconnected = True


# (script handle, midi map handle, channel, note) of every Live.MidiMap.forward_midi_note call.
forwarded_notes = []


def forward_midi_note(script_handle, midi_map_handle, channel, note):
    forwarded_notes.append((script_handle, midi_map_handle, channel, note))


def install():
    live = types.ModuleType("Live")
    midi_map = types.ModuleType("Live.MidiMap")
    midi_map.forward_midi_note = forward_midi_note
    live.MidiMap = midi_map

    framework = types.ModuleType("_Framework")
    control_surface = types.ModuleType("_Framework.ControlSurface")
    control_surface.ControlSurface = ControlSurface
    framework.ControlSurface = control_surface

    sys.modules.update({"Live": live, "Live.MidiMap": midi_map, "_Framework": framework,
                        "_Framework.ControlSurface": control_surface})
