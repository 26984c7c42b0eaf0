"""Drives a reference network the way the runners drive the engine's networks: one spectrum
frame per hop is shifted into a [2, bins, frames] history (oldest frame first, newest last),
the network runs on the whole history, and the enhanced frame replaces the input frame."""

from __future__ import annotations

import numpy as np

from zelwriter.networks import DeepFilterNet, DfnVad, FastEnhancer

from .dfn import DeepFilterNetRef, DfnVadRef
from .fastenhancer import FastEnhancerRef


def reference_for(network, dt=np.float64):
    """The reference model of a writer network record."""
    if isinstance(network, DeepFilterNet):
        return DeepFilterNetRef(network, dt)
    if isinstance(network, DfnVad):
        return DfnVadRef(network, dt)
    if isinstance(network, FastEnhancer):
        return FastEnhancerRef(network, dt)
    raise TypeError(type(network).__name__)


def geometry(network) -> tuple[int, int]:
    """(bins, frames) of the runner's history for a network record."""
    if isinstance(network, DeepFilterNet):
        return network.config.fft_size // 2 + 1, network.config.df_order
    if isinstance(network, DfnVad):
        return network.fft_size // 2 + 1, network.df_order
    if isinstance(network, FastEnhancer):
        return network.fft_size // 2 + 1, network.filter_order
    raise TypeError(type(network).__name__)


class Runner:
    """process(frame) -> (enhanced frame or None, speech probability or None)."""

    def __init__(self, network, dt=np.float64, voiceprint=None) -> None:
        self.net = reference_for(network, dt)
        self.bins, self.frames = geometry(network)
        self.dt = dt
        self.history = np.zeros((1, 2, self.bins, self.frames), dt)
        self.voiceprint = voiceprint

    def reset(self) -> None:
        self.history[...] = 0
        self.net.reset()

    def process(self, frame):
        frame = np.asarray(frame)
        if frame.shape != (self.bins,):
            raise ValueError(f"frame of {frame.shape} bins, runner has {self.bins}")
        self.history[..., :-1] = self.history[..., 1:]
        self.history[0, 0, :, -1] = frame.real
        self.history[0, 1, :, -1] = frame.imag
        if isinstance(self.net, DfnVadRef):
            return None, self.net.forward(self.history)
        if isinstance(self.net, DeepFilterNetRef):
            out, prob = self.net.forward(self.history, self.voiceprint)
        else:
            out, prob = self.net.forward(self.history), None
        return out[0, 0, :, 0] + 1j * out[0, 1, :, 0], prob
