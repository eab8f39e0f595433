# Orc 0.4 and its test library: Orc::orc, Orc::orc_test.
include(MorwenFindLibrary)
morwen_find_library(Orc TARGET Orc::orc HEADER orc/orc.h PATH_SUFFIXES orc-0.4 LIBRARY orc-0.4)
if(Orc_FOUND)
  morwen_find_library(OrcTest TARGET Orc::orc_test HEADER orc-test/orctest.h PATH_SUFFIXES orc-0.4
    LIBRARY orc-test-0.4 LINK Orc::orc)
endif()
