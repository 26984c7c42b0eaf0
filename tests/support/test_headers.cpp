// Compiles the headers every test shares once, for the test executables to reuse.
