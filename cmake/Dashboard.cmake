# The dashboard web application (frontend/): installed with npm and built
# with Vite while the program builds, then embedded by Embed.cmake.
#
# pulsevane_dashboard(SITE_DIR var STAMP var)
#   Adds the build steps; SITE_DIR receives the folder that holds the built
#   page under "frontend/", STAMP a file that is newer whenever it changed.
#
# Steps, each a run of this file as a script:
#   MODE=deps   `npm ci` in frontend/, only when node_modules is missing or
#               package-lock.json changed since the last install (a digest of
#               the lock is kept in node_modules). Runs on every build; it
#               only compares digests when nothing changed.
#   MODE=build  `npm run build` (tsc --noEmit, vite build, with the program's
#               version in PULSEVANE_VERSION) into the build
#               tree. The result is also kept in frontend/node_modules/.cache
#               under a digest of all inputs, so the other build flavours
#               (release, asan, tsan) copy the same page instead of building it.
#
# npm's work happens inside frontend/ (node_modules, git-ignored); every
# output lands in the build tree.

set(_PULSEVANE_DASHBOARD_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")
set(_PULSEVANE_NODE_MIN "20.19.0")

# Serialises npm work on one frontend/ folder between build trees; held
# until the script ends (GUARD FILE crashes CMake 3.25 in script mode).
macro(_pulsevane_dashboard_lock)
  file(LOCK "${FRONTEND_DIR}/.pulsevane-build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
  if(NOT lock_result STREQUAL "0")
    message(FATAL_ERROR "Dashboard: could not lock ${FRONTEND_DIR}: ${lock_result}")
  endif()
endmacro()

function(_pulsevane_dashboard_run)
  execute_process(
    COMMAND ${ARGN}
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "Dashboard: `${cmd}` failed in ${FRONTEND_DIR} (${rc})")
  endif()
endfunction()

# The digest of everything that makes up the page: the sources, the build
# settings, the locked dependencies, the service hosts and the version.
function(_pulsevane_dashboard_inputs_digest out_var)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FRONTEND_DIR}"
       "${FRONTEND_DIR}/src/*" "${FRONTEND_DIR}/public/*")
  list(APPEND files index.html package.json package-lock.json tsconfig.json vite.config.ts)
  list(SORT files)
  set(manifest "api=${API_HOST}\nweb=${WEB_HOST}\nversion=${VERSION}\n")
  foreach(rel IN LISTS files)
    file(SHA256 "${FRONTEND_DIR}/${rel}" digest)
    string(APPEND manifest "${digest} ${rel}\n")
  endforeach()
  string(SHA256 digest "${manifest}")
  string(SUBSTRING "${digest}" 0 24 digest)
  set(${out_var} "${digest}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(ENV{npm_config_update_notifier} "false")
  set(ENV{npm_config_fund} "false")
  set(ENV{npm_config_audit} "false")

  if(MODE STREQUAL "deps")
    _pulsevane_dashboard_lock()
    file(SHA256 "${FRONTEND_DIR}/package-lock.json" lock_digest)
    set(marker "${FRONTEND_DIR}/node_modules/.pulsevane-lock.sha256")
    set(installed "")
    if(EXISTS "${marker}")
      file(READ "${marker}" installed)
    endif()
    if(NOT installed STREQUAL lock_digest OR NOT EXISTS "${FRONTEND_DIR}/node_modules/.bin/vite")
      message(STATUS "Dashboard: installing its packages (npm ci)")
      _pulsevane_dashboard_run("${NPM}" ci --no-audit --no-fund)
      file(WRITE "${marker}" "${lock_digest}")
    endif()
    # The build tree's copy changes only with the installed packages.
    file(CONFIGURE OUTPUT "${DEPS_STAMP}" CONTENT "${lock_digest}\n")
    return()
  endif()

  if(MODE STREQUAL "build")
    _pulsevane_dashboard_lock()
    _pulsevane_dashboard_inputs_digest(key)
    set(cache_root "${FRONTEND_DIR}/node_modules/.cache/pulsevane-dashboard")
    set(cached "${cache_root}/${key}")
    set(site "${SITE_DIR}/frontend")
    file(REMOVE_RECURSE "${site}")
    if(EXISTS "${cached}/index.html")
      message(STATUS "Dashboard: unchanged, taken from ${cached}")
    else()
      message(STATUS "Dashboard: building (tsc, vite)")
      set(ENV{PULSEVANE_API_HOST} "${API_HOST}")
      set(ENV{PULSEVANE_WEB_HOST} "${WEB_HOST}")
      set(ENV{PULSEVANE_VERSION} "${VERSION}")
      set(tmp "${cache_root}/tmp-${key}")
      file(REMOVE_RECURSE "${tmp}")
      _pulsevane_dashboard_run("${NPM}" run --silent build -- --outDir "${tmp}" --emptyOutDir --logLevel warn)
      if(NOT EXISTS "${tmp}/index.html")
        message(FATAL_ERROR "Dashboard: the build wrote no index.html")
      endif()
      # Keep only this page: other inputs left older pages behind.
      file(GLOB old LIST_DIRECTORIES true "${cache_root}/*")
      list(REMOVE_ITEM old "${tmp}")
      if(old)
        file(REMOVE_RECURSE ${old})
      endif()
      file(RENAME "${tmp}" "${cached}")
    endif()
    file(COPY "${cached}/" DESTINATION "${site}")
    file(TOUCH "${STAMP}")
    return()
  endif()

  message(FATAL_ERROR "Dashboard.cmake: unknown MODE '${MODE}'")
endif()

function(pulsevane_dashboard)
  cmake_parse_arguments(PD "" "SITE_DIR;STAMP" "" ${ARGN})
  set(frontend "${PROJECT_SOURCE_DIR}/frontend")

  find_program(PULSEVANE_NPM npm)
  find_program(PULSEVANE_NODE NAMES node nodejs)
  if(NOT PULSEVANE_NPM OR NOT PULSEVANE_NODE OR NOT EXISTS "${PULSEVANE_NPM}" OR NOT EXISTS "${PULSEVANE_NODE}")
    message(FATAL_ERROR
      "PULSEVANE_DASHBOARD is ON, but Node.js and npm were not found: the dashboard is "
      "built with them. Install Node.js ${_PULSEVANE_NODE_MIN} or newer with npm, or configure with "
      "-DPULSEVANE_DASHBOARD=OFF to build the program with a placeholder page instead.")
  endif()
  execute_process(COMMAND "${PULSEVANE_NODE}" --version OUTPUT_VARIABLE node_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  string(REGEX REPLACE "^v" "" node_version "${node_version}")
  if(NOT rc STREQUAL "0" OR node_version VERSION_LESS _PULSEVANE_NODE_MIN)
    message(FATAL_ERROR
      "PULSEVANE_DASHBOARD is ON, but ${PULSEVANE_NODE} is version '${node_version}'; the dashboard's "
      "build needs Node.js ${_PULSEVANE_NODE_MIN} or newer. Install a newer Node.js, or configure with "
      "-DPULSEVANE_DASHBOARD=OFF to build the program with a placeholder page instead.")
  endif()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/dashboard")
  set(deps_stamp "${work}/npm-deps.sha256")
  set(site "${work}/site")
  set(stamp "${work}/site.stamp")

  add_custom_target(pulsevane_dashboard_deps
    COMMAND "${CMAKE_COMMAND}" -DMODE=deps "-DNPM=${PULSEVANE_NPM}" "-DFRONTEND_DIR=${frontend}"
            "-DDEPS_STAMP=${deps_stamp}" -P "${_PULSEVANE_DASHBOARD_SCRIPT}"
    BYPRODUCTS "${deps_stamp}"
    COMMENT "Checking the dashboard's packages"
    VERBATIM)

  file(GLOB_RECURSE inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS
       "${frontend}/src/*" "${frontend}/public/*")
  list(APPEND inputs "${frontend}/index.html" "${frontend}/package.json" "${frontend}/package-lock.json"
       "${frontend}/tsconfig.json" "${frontend}/vite.config.ts")

  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DMODE=build "-DNPM=${PULSEVANE_NPM}" "-DFRONTEND_DIR=${frontend}"
            "-DSITE_DIR=${site}" "-DSTAMP=${stamp}"
            "-DAPI_HOST=${PULSEVANE_API_HOST}" "-DWEB_HOST=${PULSEVANE_WEB_HOST}"
            "-DVERSION=${PULSEVANE_EFFECTIVE_BUILD_VERSION}"
            -P "${_PULSEVANE_DASHBOARD_SCRIPT}"
    DEPENDS ${inputs} "${deps_stamp}" pulsevane_dashboard_deps "${_PULSEVANE_DASHBOARD_SCRIPT}"
    COMMENT "Building the dashboard"
    VERBATIM)

  set(${PD_SITE_DIR} "${site}" PARENT_SCOPE)
  set(${PD_STAMP} "${stamp}" PARENT_SCOPE)
endfunction()
