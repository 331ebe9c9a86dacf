# zb_add_msi(<target> OUTPUT <file.msi> VERSION <a.b.c> HOST_TARGET <target>)
#   The per-user installer package (installer/zbMessagingHost.wxs) of the
#   given version, with the host built by HOST_TARGET and the check tool,
#   manifests and reference application of this build.

# Never changes: every version of the package finds and replaces the ones
# before it by this code.
set(ZB_UPGRADE_CODE "{6E3B2C1A-5F4D-4B8E-9A27-3C1D0E8F4B61}")

find_program(ZB_WIXL wixl)
find_program(ZB_MSIBUILD msibuild)
if(NOT ZB_WIXL OR NOT ZB_MSIBUILD)
  message(FATAL_ERROR "wixl or msibuild not found: run scripts/bootstrap.sh")
endif()

function(zb_add_msi target)
  cmake_parse_arguments(ARG "" "OUTPUT;VERSION;HOST_TARGET" "" ${ARGN})
  # One product code per version, the same in every build of it, so a
  # package can be rebuilt without becoming a different product.
  string(UUID product NAMESPACE 6E3B2C1A-5F4D-4B8E-9A27-3C1D0E8F4B61 NAME "zbMessagingHost ${ARG_VERSION}"
         TYPE SHA1 UPPER)
  set(dir ${PROJECT_SOURCE_DIR}/installer)
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${dir}/build-msi.sh ${ARG_OUTPUT} ${dir}/zbMessagingHost.wxs ${dir}/Amend.sql
            -D Version=${ARG_VERSION}
            -D ProductCode={${product}}
            -D UpgradeCode=${ZB_UPGRADE_CODE}
            -D HostExe=$<TARGET_FILE:${ARG_HOST_TARGET}>
            -D CheckExe=$<TARGET_FILE:zbHostCheck>
            -D ReferenceExe=$<TARGET_FILE:Zerbaloc>
            -D ChromiumManifest=${bin}/zbMessagingHost.chromium.json
            -D FirefoxManifest=${bin}/zbMessagingHost.firefox.json
    DEPENDS ${dir}/build-msi.sh ${dir}/zbMessagingHost.wxs ${dir}/Amend.sql
            ${ARG_HOST_TARGET} zbHostCheck Zerbaloc
            ${bin}/zbMessagingHost.chromium.json ${bin}/zbMessagingHost.firefox.json
    COMMENT "Building the installer package ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
