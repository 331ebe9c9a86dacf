# zb_program_start(<target>)
#   For every Windows program, called right after add_executable (before
#   anything else adds a step after linking, zb_split_debug_info in
#   particular, which removes the symbols this step reads): links
#   rtl/ProgramStart.cpp, which restricts library loads to the system folder
#   before any constructor runs and carries the loader configuration that
#   restricts the program's imports the same way, and then points the image's
#   load configuration directory at that configuration, which GNU ld 2.40
#   does not do by itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(zb_program_start target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/rtl/ProgramStart.cpp)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/set-load-config.py $<TARGET_FILE:${target}>
    COMMENT "Load configuration directory of $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
