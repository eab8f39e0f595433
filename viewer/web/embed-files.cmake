# morwen_embed_files(<target> FILES <relative paths> GENERATED <"path|file|target" ...> HEADER_DIR d)
# Builds a static library whose register_embedded_files() fills a table with the listed files.
# The bytes go in through the assembler's .incbin, so a multi-megabyte file costs no compile time.
# Paths not present (yet) are left out of the table.
set(MORWEN_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/generate-embedded-files.cmake")

function(morwen_embed_files target)
  cmake_parse_arguments(ARG "" "HEADER_DIR" "FILES;GENERATED" ${ARGN})
  set(entries "")
  set(depends "")
  set(targets "")
  foreach(path ${ARG_FILES})
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    foreach(gen ${ARG_GENERATED})
      string(REPLACE "|" ";" parts "${gen}")
      list(GET parts 0 gen_path)
      if(gen_path STREQUAL path)
        list(GET parts 1 source)
        list(GET parts 2 gen_target)
        list(APPEND targets ${gen_target})
        list(APPEND depends "${source}")
      endif()
    endforeach()
    if(EXISTS "${source}")
      list(APPEND depends "${source}")
    endif()
    list(APPEND entries "${path}|${source}")
  endforeach()
  # A file added to the source tree later re-runs the configuration that lists it.
  # Only the folders that hold listed files are watched (not node_modules).
  set(patterns "")
  foreach(path ${ARG_FILES})
    get_filename_component(dir "${path}" DIRECTORY)
    get_filename_component(ext "${path}" LAST_EXT)
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*${ext}")
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  file(GLOB watched CONFIGURE_DEPENDS ${patterns})
  list(REMOVE_DUPLICATES depends)

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  string(REPLACE ";" "\n" entries_text "${entries}")
  file(CONFIGURE OUTPUT "${out_dir}/entries.txt" CONTENT "${entries_text}\n" @ONLY)
  add_custom_command(
    OUTPUT "${out_dir}/embedded_files.S" "${out_dir}/embedded_files.cpp"
    COMMAND ${CMAKE_COMMAND} "-DENTRIES_FILE=${out_dir}/entries.txt" "-DOUT_DIR=${out_dir}"
            "-DSOURCE_ROOT=${PROJECT_SOURCE_DIR}" "-DWEB_DIR=${CMAKE_CURRENT_SOURCE_DIR}"
            -P "${MORWEN_EMBED_SCRIPT}"
    DEPENDS ${depends} ${targets} "${MORWEN_EMBED_SCRIPT}" "${out_dir}/entries.txt"
    COMMENT "Embedding the browser interface"
    VERBATIM)
  set_source_files_properties("${out_dir}/embedded_files.S" PROPERTIES
    OBJECT_DEPENDS "${depends}")
  add_library(${target} STATIC "${out_dir}/embedded_files.S" "${out_dir}/embedded_files.cpp")
  target_include_directories(${target} PUBLIC "${ARG_HEADER_DIR}")
endfunction()
