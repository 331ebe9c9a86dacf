// Firefox: the add-on carries the host's own Firefox identifier, so the host
// relays to the reference Zerbaloc.exe, which echoes every request.
"use strict";

run(async () => {
  await report("hello", {id: api.runtime.id});
  const port = new NativePort(CONFIG.hostName);

  port.post({cmd: "getVersion", id: 1});
  const version = await port.next("reply to getVersion");

  port.post({cmd: "ShowZB"});
  await peerStarted();
  // All at once: the host takes them one by one, and the replies must come
  // back in the order the requests went.
  for (const message of CONFIG.relayed) port.post(message);
  const relayed = [];
  for (let i = 0; i < CONFIG.relayed.length; ++i) relayed.push(await port.next(`reply to relayed message ${i + 1}`));

  const last = JSON.parse(relayed[relayed.length - 1]);
  const limit = await limitReplies(port, last.connection, last.request + 1);

  await report("replies", {version, relayed, limit, unclaimed: port.unclaimed()});
  port.disconnect();
  await report("disconnected");
});
