# zb_split_debug_info(<target>)
#   For a program that is shipped: after linking, its debug information goes
#   to <program>.debug beside it and the program itself is stripped, keeping
#   only a link (name and checksum) to that file, so a debugger still finds
#   it. What the package installs carries neither symbols nor debug sections.
#   The linker's map goes to <program>.map beside it: it names every archive
#   member linked in, which installer/third-party.py turns into the
#   third-party notices and the bill of materials.
find_program(ZB_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(ZB_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)

function(zb_split_debug_info target)
  target_link_options(${target} PRIVATE "LINKER:-Map=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target}.exe.map")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ZB_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${ZB_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${ZB_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Debug information of $<TARGET_FILE_NAME:${target}> to a file of its own; the program stripped"
    VERBATIM)
endfunction()
