// The translation unit that builds the shared library precompiled header.
