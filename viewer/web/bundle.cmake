# dist/bundle.js: the npm packages of package-lock.json (installed without their install scripts)
# and src/ packed by esbuild into one classic script. Included by CMakeLists.txt.
find_program(MRW_NODE node REQUIRED)
find_program(MRW_NPM npm REQUIRED)

set(MRW_WEB_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
# The same stamp as scripts/install-deps: a copy of the lock file that node_modules was made from.
set(MRW_NPM_STAMP "${MRW_WEB_DIR}/node_modules/.installed-lock")
set(MRW_BUNDLE "${CMAKE_CURRENT_BINARY_DIR}/dist/bundle.js")

add_custom_command(
  OUTPUT "${MRW_NPM_STAMP}"
  COMMAND "${CMAKE_COMMAND}" "-DWEB_DIR=${MRW_WEB_DIR}" "-DNPM=${MRW_NPM}"
          -P "${MRW_WEB_DIR}/npm-ci.cmake"
  DEPENDS "${MRW_WEB_DIR}/package.json" "${MRW_WEB_DIR}/package-lock.json"
          "${MRW_WEB_DIR}/npm-ci.cmake"
  COMMENT "Checking the browser interface's npm packages"
  VERBATIM)

file(GLOB MRW_BUNDLE_SOURCES CONFIGURE_DEPENDS "${MRW_WEB_DIR}/src/*.js")
add_custom_command(
  OUTPUT "${MRW_BUNDLE}"
  COMMAND "${MRW_NODE}" node_modules/esbuild/bin/esbuild src/bundle.js
          --bundle --format=iife --minify --log-level=warning
          "--outfile=${MRW_BUNDLE}"
  DEPENDS "${MRW_NPM_STAMP}" ${MRW_BUNDLE_SOURCES}
  WORKING_DIRECTORY "${MRW_WEB_DIR}"
  COMMENT "Bundling dist/bundle.js"
  VERBATIM)
add_custom_target(mrw_web_bundle DEPENDS "${MRW_BUNDLE}")

set(MRW_WEB_GENERATED "dist/bundle.js|${MRW_BUNDLE}|mrw_web_bundle")
