// The translation unit that builds the shared test precompiled header.
