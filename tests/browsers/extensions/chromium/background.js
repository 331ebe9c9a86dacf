// Chromium: the host does not know this extension, so it answers only its
// local commands. Every reply goes to the test as the extension saw it.
"use strict";
importScripts("config.js", "common.js");

run(async () => {
  await report("hello", {id: api.runtime.id});
  const port = new NativePort(CONFIG.hostName);

  port.post({cmd: "getVersion", id: 1});
  const version = await port.next("reply to getVersion");

  port.post(CONFIG.escaped);
  const escaped = await port.next("reply to the getVersion with escaped text");

  // With Zerbaloc.exe serving its pipe, a relay would be answered, and the
  // host writes that answer before it reads the next message: so the reply
  // after the relayed message must be the getVersion's.
  port.post({cmd: "ShowZB"});
  await peerStarted();
  port.post(CONFIG.relayed);
  port.post({cmd: "getVersion", id: 3});
  const afterRelay = await port.next("reply after the relayed message");

  // One host per message, started and ended by the browser.
  const single = JSON.stringify(await api.runtime.sendNativeMessage(CONFIG.hostName, {cmd: "getVersion", id: 4}));

  // A host that takes this extension for the Zerbaloc one (its launcher
  // says so on its command line), so that it relays.
  const relaying = new NativePort(CONFIG.relayingHostName);
  relaying.post({cmd: "zbProbe"});
  const probe = JSON.parse(await relaying.next("reply to the probe"));
  const limit = await limitReplies(relaying, probe.connection, probe.request + 1);

  await report("replies", {
    version, escaped, afterRelay, single, limit,
    unclaimed: port.unclaimed().concat(relaying.unclaimed()),
  });
  relaying.disconnect();
  port.disconnect();
  await report("disconnected");
});
