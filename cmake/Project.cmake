# Compiler settings shared by every target of ours.

if(ZB_SANITIZE)
  set(zb_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${zb_san})
  add_link_options(${zb_san})
endif()
if(ZB_FUZZ)
  # Coverage feedback from every library the fuzz targets link, not only
  # from the targets' own files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZB_WINDOWS)
  # Every Windows program: randomised addresses (with relocations), 64-bit
  # ones too, no executable data, and no per-user shadowing of system files
  # on a terminal server. The stack protector's run-time (libssp) is linked
  # statically with the rest; the toolchain's -static stays as it is.
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase,--high-entropy-va,--nxcompat,--tsaware)
endif()

# Release builds embed no path of the machine that made them: debug
# information and __FILE__ name files relative to the source folder (and the
# build folder, the compilation's own), so that two builds of one commit in
# two folders are the same. The folders are mapped without a trailing slash,
# which would leave the compilation folder itself unmapped; the build folder
# last, as it may lie inside the source folder and the last matching map wins.
option(ZB_REPRODUCIBLE "Map the source and build folders out of what the build makes" OFF)
if(ZB_REPRODUCIBLE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=.>")
endif()

# Our own code builds warning-free and, on Windows, with stack canaries and
# checked string and memory functions; third-party code (GoogleTest) keeps
# its own flags.
function(zb_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZB_WINDOWS)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
    target_compile_definitions(${target} PRIVATE
      UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00 _FORTIFY_SOURCE=2)
  endif()
endfunction()

# RapidJSON is header-only; expose just its folder so a cross-build never sees
# the rest of the build machine's /usr/include.
set(zb_rapidjson_dir ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${zb_rapidjson_dir}/rapidjson)
  if(NOT EXISTS /usr/include/rapidjson/reader.h)
    message(FATAL_ERROR "RapidJSON not found: run scripts/bootstrap.sh")
  endif()
  file(MAKE_DIRECTORY ${zb_rapidjson_dir})
  file(CREATE_LINK /usr/include/rapidjson ${zb_rapidjson_dir}/rapidjson SYMBOLIC)
endif()
add_library(zb_rapidjson INTERFACE)
target_include_directories(zb_rapidjson SYSTEM INTERFACE ${zb_rapidjson_dir})
