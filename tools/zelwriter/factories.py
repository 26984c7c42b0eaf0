"""Network factories and ready-made models.

A network factory is a function returning a network record whose weights are NumPy arrays
(seeded where random), with shapes consistent with its settings. Model helpers pair a network
with the metadata kinds that accept it."""

from __future__ import annotations

from .container import Model
from .metadata import DefaultEnhancement, Enhancement, MemoryRequirements, StftConfig
from .networks import Passthrough
from . import factories_enhancement


def passthrough() -> Passthrough:
    """The network that leaves the spectrum unchanged: no settings, no weights."""
    return Passthrough()


def passthrough_enhancement_model(*, id: str = "passthrough-enhancement",
                                  stft: StftConfig | None = None, lookahead: int = 0,
                                  default_enhancement_level=None, enhancement_level_factor=None,
                                  vad_config=None, mixer_config=None,
                                  memory: MemoryRequirements | None = None) -> Model:
    """A Passthrough network with `Enhancement` metadata (48 kHz, fft 960, hop 480 by default)."""
    return Model(
        id=id,
        memory=memory or MemoryRequirements(),
        network=passthrough(),
        metadata=Enhancement(stft=stft or StftConfig(), lookahead=lookahead,
                             default_enhancement_level=default_enhancement_level,
                             enhancement_level_factor=enhancement_level_factor,
                             vad_config=vad_config, mixer_config=mixer_config),
    )


def passthrough_default_enhancement_model(*, id: str = "passthrough-default",
                                          memory: MemoryRequirements | None = None) -> Model:
    """A Passthrough network with `DefaultEnhancement` metadata (the fixed 48 kHz setup)."""
    return Model(id=id, memory=memory or MemoryRequirements(), network=passthrough(),
                 metadata=DefaultEnhancement())


# Network factories by name; factories of the other networks join this table.
NETWORK_FACTORIES = {"passthrough": passthrough, **factories_enhancement.NETWORK_FACTORIES}

# Model helpers per metadata kind that accepts a Passthrough network.
PASSTHROUGH_MODELS = {
    "enhancement": passthrough_enhancement_model,
    "default_enhancement": passthrough_default_enhancement_model,
}
