# The native messaging manifests the browsers read, written from the same
# identifiers the host recognises its extensions by (host/Extensions.h), so
# the two can never disagree. Output: zbMessagingHost.chromium.json (Chrome,
# Edge, Chromium and the browsers that read their keys) and
# zbMessagingHost.firefox.json, beside the host. UTF-8 without a byte-order
# mark; "path" is relative, which the browsers resolve against the
# manifest's own folder.

set(zb_extensions_header ${PROJECT_SOURCE_DIR}/host/Extensions.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zb_extensions_header})
file(STRINGS ${zb_extensions_header} zb_constants REGEX "^inline constexpr std::wstring_view k[A-Za-z]+ = L\"[^\"]*\";")
foreach(line IN LISTS zb_constants)
  string(REGEX MATCH "k([A-Za-z]+) = L\"([^\"]*)\"" _ "${line}")
  set(ZB_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(name NativeHostName EdgeExtensionId FirefoxAddonId ChromeExtensionId)
  if(NOT ZB_${name})
    message(FATAL_ERROR "k${name} not found in ${zb_extensions_header}")
  endif()
endforeach()

set(ZB_HOST_EXECUTABLE zbMessagingHost.exe)
foreach(browser chromium firefox)
  configure_file(${PROJECT_SOURCE_DIR}/host/manifests/${browser}.json.in
                 ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/zbMessagingHost.${browser}.json @ONLY NEWLINE_STYLE UNIX)
endforeach()
