# Runs "npm ci --ignore-scripts" in WEB_DIR unless node_modules was made from the current lock
# file: the stamp is a copy of that lock file, the same one scripts/install-deps writes.
set(lock "${WEB_DIR}/package-lock.json")
set(stamp "${WEB_DIR}/node_modules/.installed-lock")
if(EXISTS "${stamp}")
  file(SHA256 "${lock}" lock_hash)
  file(SHA256 "${stamp}" stamp_hash)
  if(lock_hash STREQUAL stamp_hash)
    file(TOUCH "${stamp}")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
endif()
file(COPY_FILE "${lock}" "${stamp}")
