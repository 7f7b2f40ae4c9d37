# Build helpers shared by every folder.
#
# velunor_library(NAME DIR [DEPS ...]): a static library from DIR/*.cpp (main.cpp excluded).
# A folder without sources yet yields an interface library, so dependants link either way.
function(velunor_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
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

# velunor_add_tests(DIR [LIBS ...]): one GoogleTest executable per DIR/*_test.cpp.
function(velunor_add_tests dir)
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  get_filename_component(_area "${dir}" NAME)
  foreach(_src ${_tests})
    get_filename_component(_name "${_src}" NAME_WE)
    set(_target "test_${_area}_${_name}")
    add_executable(${_target} "${_src}")
    target_link_libraries(${_target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${_target} PRIVATE
      VELUNOR_BINARY_DIR="${PROJECT_BINARY_DIR}" VELUNOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${_target} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELUNOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
