"""Writer of `.zelmodel` files (container version 7) for tests, benchmarks and demos.

    from zelwriter import Model, StftConfig, Enhancement, Passthrough
    data = Model(id="m", network=Passthrough(), metadata=Enhancement(stft=StftConfig())).to_bytes()

Every record is a keyword-only dataclass whose fields are written in wire order; any field may
hold an override (`Raw`, `Varint`, `Tag`, `String`, `Duration`, `TensorRef`) to break the file
on purpose, and `Framing` overrides every field of the container framing. See tools/README.md.
"""

from .encoding import (  # noqa: F401
    CONTAINER_VERSION, MAGIC, Activation, DataRegion, Duration, EncodeContext, Raw, Record, String,
    Tag, TensorRef, UpsampleConv, Varint, WindowSymmetry, WindowType, boolean, contiguous_strides,
    crc32, duration, f32, inline_tensor_reference, minimal_varint_width, string, tensor_reference,
    tensor_slots, u32, u64, usize, varint,
)
from .layers import *  # noqa: F401,F403
from .networks import *  # noqa: F401,F403
from .networks import NETWORKS, SLOT_LISTS, Network, NetworkKind  # noqa: F401
from .metadata import *  # noqa: F401,F403
from .metadata import ACCEPTED_NETWORKS, METADATA, Metadata, MetadataKind  # noqa: F401
from .container import Framing, Model, frame, layout, padding_length  # noqa: F401
from .skeleton import skeleton  # noqa: F401
from .factories import (  # noqa: F401
    NETWORK_FACTORIES, PASSTHROUGH_MODELS, passthrough, passthrough_default_enhancement_model,
    passthrough_enhancement_model,
)
