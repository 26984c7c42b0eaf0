"""NumPy references of the engine's networks, written from their definitions, and generators
of the fixtures the C++ tests compare against."""
