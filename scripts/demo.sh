#!/usr/bin/env bash
# A scripted browser session: the client tool plays Chrome, starts the host
# with the Zerbaloc extension's origin on its command line, and sends a few
# messages, printing every frame both ways. Needs no input; leaves nothing
# running (the desktop application it starts is stopped at the end, and so
# is Wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/bootstrap.sh
trap '"$root/scripts/wine-prefix.sh" stop' EXIT

echo "== building the Windows programs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j 2 --target zbMessagingHost Zerbaloc zbNMClient >/dev/null

# One request per line:
#   getVersion   answered by the host with Zerbaloc.exe's version
#   getLogins    not a local command: relayed to the desktop application,
#                which is not running yet, so nothing comes back
#   ShowZB       starts Zerbaloc.exe beside the host; no reply
#   getLogins    relayed again: encrypted over the user's pipe to Zerbaloc.exe,
#                whose reply (an echo of the request) the host decrypts and
#                hands back
#   saveLogin    the same connection's second request
#   GetVersion   any letter case; escapes in the reply keep it ASCII
session='{"cmd":"getVersion","id":1}
{"cmd":"getLogins","url":"https://example.com/login","id":2}
{"cmd":"ShowZB"}
{"cmd":"getLogins","url":"https://example.com/login","id":3}
{"cmd":"saveLogin","url":"https://example.com/login","user":"jdoe","id":4}
{"cmd":"GetVersion","id":5,"note":"café 🔑","ratio":1.50}'

echo "== browser session (Chrome extension kdmbpfhlaneogcjibjogmaekflpnhdci, started as Chrome starts it)"
cd build/windows/bin
printf '%s\n' "$session" |
  "$root/scripts/wine-run" zbNMClient.exe --reply-timeout 1500 --stop-peer --as chrome -- \
    zbMessagingHost.exe chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/ --parent-window=0
