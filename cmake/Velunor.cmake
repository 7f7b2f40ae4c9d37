# Build helpers shared by every folder.
#
# Layers: each library sees only its own headers and those of the libraries it links. Its include
# root is a directory of its own under the build tree holding links to the headers of its folder
# (not of subfolders), named like the source folder ("app/service" -> <root>/app/service/x.h), so
# sources keep including "app/service/x.h" while a header of a layer the library does not link is
# simply not found.
function(velunor_include_root target dir)
  file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${dir}")
  set(_root "${PROJECT_BINARY_DIR}/include/${target}")
  file(REMOVE_RECURSE "${_root}")
  file(MAKE_DIRECTORY "${_root}/${_rel}")
  file(GLOB _headers CONFIGURE_DEPENDS "${dir}/*.h")
  foreach(_header ${_headers})
    get_filename_component(_name "${_header}" NAME)
    file(CREATE_LINK "${_header}" "${_root}/${_rel}/${_name}" SYMBOLIC)
  endforeach()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${_root}")
  else()
    target_include_directories(${target} PUBLIC "${_root}")
  endif()
endfunction()

# velunor_tool_link_options(TARGET): how velunorctl and the stand-in host's tools that the product runs
# for one answer each are linked, for each build of them that tests or benches measure. One command
# per run: most of a run's start-up went to loading and setting up shared libraries, more than the
# tool's own work. So the target links none of the platform layer's shared libraries (libplist,
# libuuid, libcrypto; a reference to one fails the link), and outside sanitizer builds, which need the
# dynamic runtime, it is a static position-independent executable: no loader work at start, its
# addresses still randomised, its relative relocations packed. Its C and C++ runtimes then are those of
# its build.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELUNOR_LINKER_PACKS_RELATIVE_RELOCS)
check_linker_flag(CXX "-static-pie" VELUNOR_LINKER_STATIC_PIE)
function(velunor_tool_link_options target)
  set_target_properties(${target} PROPERTIES VELUNOR_SELF_CONTAINED ON)
  if(VELUNOR_LINKER_STATIC_PIE AND NOT VELUNOR_SANITIZER)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(VELUNOR_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# velunor_unless_self_contained(VAR LIB...): the libraries as one link item that a tool linked with
# velunor_tool_link_options leaves out, for the libraries that link shared ones.
function(velunor_unless_self_contained var)
  string(JOIN "$<SEMICOLON>" _libraries ${ARGN})
  set(${var} "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:VELUNOR_SELF_CONTAINED>>>:${_libraries}>" PARENT_SCOPE)
endfunction()

# velunor_library(NAME DIR [DEPS ...]): a static library from DIR/*.cpp (main.cpp excluded) that links
# DEPS publicly. A folder without sources yet yields an interface library, so dependants link either way.
function(velunor_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_link_libraries(${name} PUBLIC ${ARGN})
    # Qt's moc step of an existing build only reruns for files it parsed before: when the folder's
    # files change, drop its stamp so that it looks again.
    file(GLOB _headers CONFIGURE_DEPENDS "${dir}/*.h")
    set(_listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_files.txt")
    string(JOIN "\n" _files ${_sources} ${_headers})
    set(_before "")
    if(EXISTS "${_listing}")
      file(READ "${_listing}" _before)
    endif()
    if(NOT _files STREQUAL _before)
      file(WRITE "${_listing}" "${_files}")
      file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/timestamp")
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  velunor_include_root(${name} "${dir}")
endfunction()

# velunor_embed_info_plist(TARGET PLIST): compiles PLIST into TARGET, readable in-process through
# the weak symbols of platform/bundle_info.h and from the file through its ELF section.
function(velunor_embed_info_plist target plist)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_info_plist.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${plist} -DOUTPUT=${_out}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedInfoPlist.cmake"
    DEPENDS "${plist}" "${PROJECT_SOURCE_DIR}/cmake/EmbedInfoPlist.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

# velunor_embed_helper_configuration(TARGET PLIST): gives TARGET the daemon's configuration that
# PLIST resolves to, as the build step resolved it with the run-time code: a definition of
# HelperConfiguration::current() of its own, so that the run-time one, which reads the Info.plist,
# is not linked in. For velunorctl, whose every run is one start and one request. PLIST should be the
# one TARGET embeds.
function(velunor_embed_helper_configuration target plist)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_helper_configuration.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND velunor-helper-configuration-source "${plist}" "${_out}"
    DEPENDS "${plist}" velunor-helper-configuration-source
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

set(VELUNOR_BUNDLE_DIR "${PROJECT_BINARY_DIR}/Velunor.app" CACHE INTERNAL "")

# Stages Velunor.app from whichever of the three executables exist.
function(velunor_stage_bundle)
  set(_contents "${VELUNOR_BUNDLE_DIR}/Contents")
  set(_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_contents}/MacOS"
            "${_contents}/Library/PrivilegedHelperTools" "${_contents}/Resources"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PROJECT_SOURCE_DIR}/app/Info.plist"
            "${_contents}/Info.plist")
  set(_deps "${PROJECT_SOURCE_DIR}/app/Info.plist")
  # The application's icons, found at run time in Contents/Resources/symbols; staged afresh each build
  # so that an icon removed from the sources is gone from the bundle too.
  file(GLOB _symbols CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/app/resources/symbols/*.svg")
  list(APPEND _commands
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${_contents}/Resources/symbols"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_contents}/Resources/symbols"
    COMMAND ${CMAKE_COMMAND} -E copy ${_symbols} "${_contents}/Resources/symbols/")
  list(APPEND _deps ${_symbols})
  foreach(_pair "Velunor;MacOS" "VelunorHelper;Library/PrivilegedHelperTools" "velunorctl;Resources")
    list(GET _pair 0 _exe)
    list(GET _pair 1 _where)
    if(TARGET ${_exe})
      list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different
           "$<TARGET_FILE:${_exe}>" "${_contents}/${_where}/${_exe}")
      list(APPEND _deps ${_exe})
    endif()
  endforeach()
  add_custom_target(velunor_bundle ALL ${_commands} DEPENDS ${_deps} VERBATIM)
endfunction()

# velunor_add_tests(DIR [QT] [LIBS ...]): one GoogleTest executable per DIR/*_test.cpp. QT: the tests
# run inside a QApplication on the offscreen platform (tests/support/qt_test_main.cpp).
function(velunor_add_tests dir)
  set(_main GTest::gtest_main)
  set(_libs ${ARGN})
  if(_libs AND "${ARGV1}" STREQUAL "QT")
    list(REMOVE_AT _libs 0)
    set(_main velunor_qt_test_main)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  get_filename_component(_area "${dir}" NAME)
  foreach(_src ${_tests})
    get_filename_component(_name "${_src}" NAME_WE)
    set(_target "test_${_area}_${_name}")
    add_executable(${_target} "${_src}")
    target_link_libraries(${_target} PRIVATE ${_libs} GTest::gmock ${_main})
    # Tests sit above every layer and reach their own support headers from the project root.
    target_include_directories(${_target} PRIVATE "${PROJECT_SOURCE_DIR}")
    target_compile_definitions(${_target} PRIVATE
      VELUNOR_BINARY_DIR="${PROJECT_BINARY_DIR}" VELUNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELUNOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# velunor_embed_identity_note(TARGET SIGNING_IDENTIFIER [TEAM_IDENTIFIER team]): writes the
# executable's identity note (platform/code_identity.h) into its ".velunor_identity" section. The team
# identifier defaults to VELUNOR_TEAM_IDENTIFIER; empty means none.
function(velunor_embed_identity_note target signing)
  cmake_parse_arguments(PARSE_ARGV 2 _note "" "TEAM_IDENTIFIER" "")
  if(DEFINED _note_TEAM_IDENTIFIER)
    set(_team "${_note_TEAM_IDENTIFIER}")
  else()
    set(_team "${VELUNOR_TEAM_IDENTIFIER}")
  endif()
  foreach(_value "${signing}" "${_team}")
    if(NOT _value MATCHES "^[A-Za-z0-9._-]*$")
      message(FATAL_ERROR "identity note of ${target}: '${_value}' is not a plain identifier")
    endif()
  endforeach()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_identity_note.cpp")
  file(CONFIGURE OUTPUT "${_out}" @ONLY CONTENT "// Generated by velunor_embed_identity_note; do not edit.
extern \"C\" {
__attribute__((used, section(\".velunor_identity\")))
extern const char velunorIdentityNote[] =
    \"velunor-identity 1\\n\"
    \"signingIdentifier=${signing}\\n\"
    \"teamIdentifier=${_team}\\n\";
}
")
  target_sources(${target} PRIVATE "${_out}")
endfunction()

# velunor_relocated_info_plist(SOURCE OUTPUT ROOT LABEL): SOURCE's Info.plist with the daemon's install,
# job, log and state paths moved under ROOT and its launchd label and Mach service name set to LABEL,
# so that a test installation never meets one that uses the defaults. The installer of such a build
# expects exactly these places (velunor_relocated_install_places, HelperInstallPlaces::relocated).
function(velunor_relocated_info_plist source output root label)
  file(READ "${source}" _text)
  string(REPLACE "/Library/PrivilegedHelperTools/app.velunor.helper" "${root}/Library/PrivilegedHelperTools/${label}" _text "${_text}")
  string(REPLACE "/Library/LaunchDaemons/app.velunor.helper.plist" "${root}/Library/LaunchDaemons/${label}.plist" _text "${_text}")
  string(REPLACE "/var/log/velunor-helper.log" "${root}/log/velunor-helper.log" _text "${_text}")
  string(REPLACE "<string>/var/run/velunor</string>" "<string>${root}/run/velunor</string>" _text "${_text}")
  string(REPLACE "<key>VelunorHelperLaunchdLabel</key>\n\t<string>app.velunor.helper</string>"
                 "<key>VelunorHelperLaunchdLabel</key>\n\t<string>${label}</string>" _text "${_text}")
  string(REPLACE "<key>VelunorHelperMachServiceName</key>\n\t<string>app.velunor.helper</string>"
                 "<key>VelunorHelperMachServiceName</key>\n\t<string>${label}</string>" _text "${_text}")
  file(CONFIGURE OUTPUT "${output}" CONTENT "${_text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
endfunction()

# The executables defined in DIR and below.
function(_velunor_executables_in dir out)
  set(_found)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${_target})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    _velunor_executables_in("${_subdir}" _below)
    list(APPEND _found ${_below})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# ThreadSanitizer build: every executable carries the options its runs use (and the support of
# cmake/thread_sanitizer_support.cpp.in), so that the processes the tests start through the stand-in
# launchd, which gives its jobs a clean environment and sends their output to logs that go away with
# the test, report the same way as the tests. A report ends the process at once, and lands in
# VELUNOR_TSAN_REPORT_DIR (report.<executable>.<pid>), where the test run looks once it is over
# (scripts/velunor), whatever a test made of that process's end. TSAN_OPTIONS, when set, comes on top.
#
# Threads that ended but were not joined yet when the process exits are not reported: std::thread
# already ends a program that drops one unjoined, and the daemon ends with _exit on a termination
# signal by design, while the transport joins its finished connection threads only at the next
# connection.
function(velunor_thread_sanitizer_options)
  set(VELUNOR_TSAN_REPORT_DIR "${PROJECT_BINARY_DIR}/tsan-reports" CACHE INTERNAL "")
  file(MAKE_DIRECTORY "${VELUNOR_TSAN_REPORT_DIR}")
  # The sanitizer splits its options at spaces, commas and colons unless the value is quoted; it knows
  # no escapes.
  set(_path "${VELUNOR_TSAN_REPORT_DIR}/report")
  if(NOT _path MATCHES "'")
    set(_path "'${_path}'")
  elseif(NOT _path MATCHES "\"")
    set(_path "\"${_path}\"")
  else()
    message(FATAL_ERROR "ThreadSanitizer cannot write reports under a path with both kinds of quotes: ${_path}")
  endif()
  set(_options "halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:log_exe_name=1:log_path=${_path}")
  string(REPLACE "\\" "\\\\" _options "${_options}")
  string(REPLACE "\"" "\\\"" _options "${_options}")
  set(_source "${PROJECT_BINARY_DIR}/thread_sanitizer_support.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/thread_sanitizer_support.cpp.in" "${_source}" @ONLY)
  _velunor_executables_in("${PROJECT_SOURCE_DIR}" _executables)
  foreach(_target ${_executables})
    target_sources(${_target} PRIVATE "${_source}")
  endforeach()
endfunction()

# velunor_relocated_install_places(TARGET ROOT LABEL): the installer in TARGET (the application or
# velunor-demo-install) sets the daemon up only in the places velunor_relocated_info_plist moves under
# ROOT with LABEL, instead of the product's own. A setting of the build, never of a bundle.
function(velunor_relocated_install_places target root label)
  target_compile_definitions(${target} PRIVATE
    VELUNOR_INSTALL_PLACES_ROOT="${root}" VELUNOR_INSTALL_PLACES_LABEL="${label}")
endfunction()
