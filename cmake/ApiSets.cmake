# zb_api_set(<target> <api set name>)
#   An import library for a Windows API set, made from
#   cmake/apisets/<name>.def with dlltool. The loader maps an API set to its
#   host DLL in the system folder and never looks for it elsewhere, so a
#   function taken from one cannot be planted beside the program (mingw-w64
#   ships no import libraries for the API sets we need).
find_program(ZB_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)

function(zb_api_set target name)
  set(def ${PROJECT_SOURCE_DIR}/cmake/apisets/${name}.def)
  set(lib ${CMAKE_BINARY_DIR}/apisets/lib${name}.a)
  # dlltool names the library's symbols after the path it is given for it:
  # a bare file name keeps the build folder out of the programs' symbols.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/apisets)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${ZB_DLLTOOL} --deterministic-libraries -d ${def} -D ${name}.dll -l lib${name}.a
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/apisets
    DEPENDS ${def}
    COMMENT "Import library for ${name}.dll"
    VERBATIM)
  add_custom_target(${target}_lib DEPENDS ${lib})
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_lib)
  target_link_libraries(${target} INTERFACE ${lib})
endfunction()
