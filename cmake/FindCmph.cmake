# cmph minimal perfect hashing: Cmph::cmph.
include(MorwenFindLibrary)
morwen_find_library(Cmph TARGET Cmph::cmph HEADER cmph.h LIBRARY cmph)
