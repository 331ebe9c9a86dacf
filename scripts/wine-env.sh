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
# How every Wine program here is started: without address-space
# randomisation, which the programs it starts inherit. Debian's wine64 runs
# without Wine's preloader, so nothing keeps the C library's heap off the
# addresses Windows fixes. The loader sits at 0x7d000000, and this kernel puts
# a 64-bit program's heap anywhere in the 1 GiB above it (3000 starts of
# wine64 put its start between 0x7d02b000 and 0xbcff1000). About once in 8000
# starts the heap then covers 0x7ffe0000, where Wine maps the shared user data
# page, and the new process ends with exit status 1 before it runs anything:
# silently under WINEDEBUG=-all ("failed to map the shared user data" with
# err+all), its parent's CreateProcess fails with error 1359, and cmd.exe
# exits with 9009. Without randomisation the heap starts right above the
# loader, far below that page, as it did under the 32-MiB range x86-64
# kernels long used.
zb_wine=(setarch -R wine)
