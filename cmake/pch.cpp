// The precompiled headers' own library compiles nothing but them.
