# zb_add_msi(<target> OUTPUT <file.msi> VERSION <a.b.c> HOST_TARGET <target> [SCOPE perUser|perMachine])
#   An installer package (installer/zbMessagingHost.wxs) of the given
#   version, with the host built by HOST_TARGET and the check tool, manifests
#   and reference application of this build: for the current user (the
#   default) or for the machine.

# Never change: every version of a package finds and replaces the ones
# before it by this code. The two packages are two products, installed and
# upgraded independently of each other.
set(ZB_UPGRADE_CODE_perUser "{6E3B2C1A-5F4D-4B8E-9A27-3C1D0E8F4B61}")
set(ZB_UPGRADE_CODE_perMachine "{C2F85A3D-7B19-4E60-9D4C-1A8E5B2F6037}")
# Whose names the product codes are derived in.
set(ZB_PRODUCT_CODE_NAMESPACE 6E3B2C1A-5F4D-4B8E-9A27-3C1D0E8F4B61)
set(ZB_REGISTRY_ROOT_perUser 1)     # HKCU
set(ZB_REGISTRY_ROOT_perMachine 2)  # HKLM

find_program(ZB_WIXL wixl)
find_program(ZB_MSIBUILD msibuild)
find_program(ZB_PYTHON3 python3)
if(NOT ZB_WIXL OR NOT ZB_MSIBUILD OR NOT ZB_PYTHON3)
  message(FATAL_ERROR "wixl, msibuild or python3 not found: run scripts/bootstrap.sh")
endif()

# The third-party notices of the shipped programs, made from what the build
# linked into them, for the packages and the release to carry.
set(ZB_NOTICES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/THIRD-PARTY-NOTICES.txt)
function(zb_add_notices)
  set(programs zbMessagingHost zbHostCheck Zerbaloc)
  add_custom_command(
    OUTPUT ${ZB_NOTICES}
    COMMAND ${ZB_PYTHON3} ${PROJECT_SOURCE_DIR}/installer/third-party.py notices
            --product "Zerbaloc Messaging Host ${PROJECT_VERSION}" --output ${ZB_NOTICES}
            $<TARGET_FILE:zbMessagingHost> $<TARGET_FILE:zbHostCheck> $<TARGET_FILE:Zerbaloc>
    DEPENDS ${PROJECT_SOURCE_DIR}/installer/third-party.py ${programs}
    COMMENT "Third-party notices of the shipped programs"
    VERBATIM)
  add_custom_target(zbThirdPartyNotices ALL DEPENDS ${ZB_NOTICES})
endfunction()

function(zb_add_msi target)
  cmake_parse_arguments(ARG "" "OUTPUT;VERSION;HOST_TARGET;SCOPE" "" ${ARGN})
  if(NOT ARG_SCOPE)
    set(ARG_SCOPE perUser)
  endif()
  if(NOT DEFINED ZB_UPGRADE_CODE_${ARG_SCOPE})
    message(FATAL_ERROR "zb_add_msi: SCOPE is perUser or perMachine, not '${ARG_SCOPE}'")
  endif()
  # One product code per version and scope, the same in every build of it,
  # so a package can be rebuilt without becoming a different product. The
  # per-user name is the one it always had.
  if(ARG_SCOPE STREQUAL "perUser")
    set(name "zbMessagingHost ${ARG_VERSION}")
  else()
    set(name "zbMessagingHost ${ARG_SCOPE} ${ARG_VERSION}")
  endif()
  string(UUID product NAMESPACE ${ZB_PRODUCT_CODE_NAMESPACE} NAME "${name}" TYPE SHA1 UPPER)
  set(dir ${PROJECT_SOURCE_DIR}/installer)
  set(bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  set(args ${dir}/zbMessagingHost.wxs ${dir}/Amend.sql
           -D Scope=${ARG_SCOPE}
           -D RegistryRoot=${ZB_REGISTRY_ROOT_${ARG_SCOPE}}
           -D Version=${ARG_VERSION}
           -D ProductCode={${product}}
           -D UpgradeCode=${ZB_UPGRADE_CODE_${ARG_SCOPE}}
           -D HostExe=$<TARGET_FILE:${ARG_HOST_TARGET}>
           -D CheckExe=$<TARGET_FILE:zbHostCheck>
           -D ReferenceExe=$<TARGET_FILE:Zerbaloc>
           -D ChromiumManifest=${bin}/zbMessagingHost.chromium.json
           -D FirefoxManifest=${bin}/zbMessagingHost.firefox.json
           -D Notices=${ZB_NOTICES})
  set(depends ${ARG_HOST_TARGET} zbHostCheck Zerbaloc)
  if(ARG_SCOPE STREQUAL "perMachine")
    # Only this package has custom actions (installer/SetupActions.cpp).
    list(APPEND args -D SetupActions=$<TARGET_FILE:zbSetupActions>)
    list(APPEND depends zbSetupActions)
  endif()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E env WINDRES=${CMAKE_RC_COMPILER}
            ${dir}/build-msi.sh ${ARG_OUTPUT} ${args}
    DEPENDS ${dir}/build-msi.sh ${dir}/stamp-msi.py ${dir}/zbMessagingHost.wxs ${dir}/Amend.sql
            ${depends}
            ${bin}/zbMessagingHost.chromium.json ${bin}/zbMessagingHost.firefox.json ${ZB_NOTICES}
    COMMENT "Building the installer package ${ARG_OUTPUT}"
    VERBATIM)
  # The same arguments, one a line, for scripts/release.sh, which builds the
  # package again around signed copies of the programs.
  file(GENERATE OUTPUT ${ARG_OUTPUT}.args CONTENT "$<JOIN:${args},\n>\n")
  add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
  add_dependencies(${target} zbThirdPartyNotices)
endfunction()
