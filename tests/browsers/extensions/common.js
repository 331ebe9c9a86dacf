// Shared by both test extensions (Chromium loads it with importScripts,
// Firefox as a background script). CONFIG comes from config.js, which the
// test writes for each run.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

// Everything the extension learns goes to the test's loopback server; the
// test decides what is right.
async function report(stage, data = {}) {
  const response = await fetch(CONFIG.reportUrl + "report", {
    method: "POST",
    body: JSON.stringify({stage, ...data}),
  });
  if (!response.ok) throw new Error(`report "${stage}": HTTP ${response.status}`);
}

// Answered by the test once Zerbaloc.exe serves its pipe (or with an error
// when it does not within the test's bound): a relayed message sent before
// would find no pipe and prove nothing.
async function peerStarted() {
  const response = await fetch(CONFIG.reportUrl + "wait-peer", {method: "POST"});
  const text = await response.text();
  if (!response.ok) throw new Error(`Zerbaloc.exe did not start: ${text}`);
  return JSON.parse(text);
}

// Runs the steps; any failure is reported with where it happened.
function run(steps) {
  steps().catch((error) => {
    // Firefox leaves the message out of the stack, Chromium puts it first.
    const stack = (error && error.stack) || "";
    const message = stack.startsWith(String(error)) ? stack : `${error}\n${stack}`;
    report("error", {message}).catch(() => {});
  });
}

// A native port whose messages are taken one at a time, in the order they
// came. Each is kept as the browser's re-serialised JSON text, so the test
// sees member order and values as the extension saw them.
class NativePort {
  constructor(hostName) {
    this.received = [];
    this.waiter = null;
    this.disconnectReason = null;
    this.port = api.runtime.connectNative(hostName);
    this.port.onMessage.addListener((message) => {
      this.received.push(JSON.stringify(message));
      this.wake();
    });
    this.port.onDisconnect.addListener((port) => {
      const error = port.error ?? api.runtime.lastError;
      this.disconnectReason = (error && error.message) || "the host closed the port";
      this.wake();
    });
  }

  post(message) {
    this.port.postMessage(message);
  }

  // The next message, or a rejection naming what was awaited when the port
  // closes or nothing comes within the bound.
  next(what, timeoutMs = CONFIG.replyTimeoutMs) {
    return new Promise((resolve, reject) => {
      const deadline = setTimeout(() => {
        this.waiter = null;
        reject(new Error(`no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiter = () => {
        if (this.received.length > 0) {
          clearTimeout(deadline);
          this.waiter = null;
          resolve(this.received.shift());
        } else if (this.disconnectReason !== null) {
          clearTimeout(deadline);
          this.waiter = null;
          reject(new Error(`port closed while waiting for ${what}: ${this.disconnectReason}`));
        }
      };
      this.waiter();
    });
  }

  // Messages that came without being asked for.
  unclaimed() {
    return this.received.splice(0);
  }

  disconnect() {
    this.port.disconnect();
  }

  wake() {
    if (this.waiter) this.waiter();
  }
}

// The reference application's echo of a request: the connection, the
// request's number on it, the request's length and the request itself.
function echoHead(connection, request, length) {
  return `{"connection":${connection},"request":${request},"length":${length},"echo":`;
}

// A request (ASCII only) whose echo is exactly `size` bytes long. The head
// names the request's length, so the length is found by trying.
function requestEchoedAs(size, connection, request) {
  const base = JSON.stringify({cmd: "zbSizeTest", request, pad: ""}).length;
  let length = size;
  for (let i = 0; i < 4; ++i) length = size - 1 - echoHead(connection, request, length).length;
  return {cmd: "zbSizeTest", request, pad: "x".repeat(length - base)};
}

// On a port whose host relays to the reference application, where the next
// request has number `request` on the application's connection: a reply of
// exactly the browsers' limit for a message from the host, one of a byte
// more (which the host must not write: the browser would close the port),
// and a small one after it on the same port.
async function limitReplies(port, connection, request) {
  port.post(requestEchoedAs(CONFIG.replyLimit, connection, request));
  const atLimit = await port.next("the reply of exactly the limit");
  port.post(requestEchoedAs(CONFIG.replyLimit + 1, connection, request + 1));
  port.post({cmd: "zbSizeTest", request: request + 2, pad: "after"});
  const afterOver = await port.next("the reply after the one past the limit");
  return {atLimit, afterOver};
}
