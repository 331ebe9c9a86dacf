# Sourced by the Wine helpers: the project's private Wine settings.
# ZB_WINEPREFIX may point elsewhere (each work tree keeps its own by default).
zb_root=$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")/.." && pwd)
export WINEPREFIX="${ZB_WINEPREFIX:-$zb_root/build/wineprefix}"
# ZB_WINEDEBUG=err+all shows Wine's own errors when looking into a failure.
export WINEDEBUG=${ZB_WINEDEBUG:--all}
# No Mono or Gecko installer dialogs; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
