# Live's entry point for the GigrailMIDI control surface: Live calls create_instance once per selected slot.
from __future__ import absolute_import

from .GigrailMIDI import GigrailMIDI


def create_instance(c_instance):
    return GigrailMIDI(c_instance)
