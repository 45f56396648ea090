# Run with -DNM=<nm> -DLIBRARY=<the shared library>.
execute_process(COMMAND "${NM}" --dynamic --defined-only --format=just-symbols "${LIBRARY}"
                OUTPUT_VARIABLE exported COMMAND_ERROR_IS_FATAL ANY)
if(NOT exported STREQUAL "CreateQimInterface\nDestroyQimInterface\nQimSpecialFeature\n")
  message(FATAL_ERROR "The library exports:\n${exported}")
endif()
