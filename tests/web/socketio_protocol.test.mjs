// Engine.IO v4 / Socket.IO v5 conformance of our server, checked with the real socket.io-client.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { io } from "socket.io-client";
import {
  startServer, stopServer, waitForLine, request, once, eventually, rssKb, RawWebSocket,
} from "./socketio_harness.mjs";

const SERVER = process.env.SOCKETIO_ECHO_SERVER;
const GOOD = { cookie: "ticket=good" };
let server;

before(async () => {
  server = await startServer(SERVER);
});
after(async () => {
  clients.forEach((socket) => socket.close());
  RawWebSocket.destroyAll();
  assert.equal(await stopServer(server), 0);
});

// Every client is closed at the end even when a test fails, so a failure never leaves the run hanging.
const clients = [];

function connect(port, options = {}) {
  const socket = io(`http://127.0.0.1:${port}`, { reconnection: false, extraHeaders: GOOD, forceNew: true, ...options });
  clients.push(socket);
  return socket;
}

async function burstInOrder(socket, count) {
  const seen = [];
  const done = new Promise((resolve) => socket.on("seq", (data) => {
    seen.push(data.i);
    if (seen.length === count) resolve();
  }));
  socket.emit("burst", { count });
  await done;
  assert.deepEqual(seen, [...Array(count).keys()]);
}

for (const [label, transports, finalTransport] of [
  ["polling only", ["polling"], "polling"],
  ["WebSocket only", ["websocket"], "websocket"],
]) {
  test(`connects over ${label}, answers and delivers events in order`, async () => {
    const socket = connect(server.port, { transports });
    const welcome = await once(socket, "welcome");
    assert.equal(welcome.id, socket.id);
    assert.equal(socket.io.engine.transport.name, finalTransport);
    socket.emit("echo", { text: "héllo", n: [1, 2] });
    assert.deepEqual(await once(socket, "echo"), { text: "héllo", n: [1, 2] });
    await burstInOrder(socket, 300);
    socket.close();
  });
}

test("upgrades from polling to WebSocket promptly and keeps the order across the switch", async () => {
  const socket = connect(server.port);
  const started = Date.now();
  const upgraded = once(socket.io.engine, "upgrade");
  await once(socket, "welcome");
  const order = burstInOrder(socket, 500);  // in flight while the upgrade happens
  await upgraded;
  // The noop that releases the pending poll makes this quick; without it the switch waits for the next ping.
  assert.ok(Date.now() - started < 1500, `upgrade took ${Date.now() - started} ms`);
  await order;
  assert.equal(socket.io.engine.transport.name, "websocket");
  await burstInOrder(socket, 100);
  socket.close();
});

test("advertises the ping interval and time-out", async () => {
  const socket = connect(server.port, { transports: ["polling"] });
  await once(socket, "welcome");
  assert.equal(socket.io.engine._pingInterval, 3000);
  assert.equal(socket.io.engine._pingTimeout, 5000);
  socket.close();
});

test("refuses a connection the owner does not admit", async () => {
  for (const transports of [["polling"], ["websocket"]]) {
    const socket = connect(server.port, { transports, extraHeaders: { cookie: "ticket=bad" } });
    const error = await once(socket, "connect_error");
    assert.equal(error.message, "Not authorized");
    socket.close();
  }
});

test("a server disconnect reaches the client as io server disconnect", async () => {
  for (const transports of [["polling"], ["websocket"], ["polling", "websocket"]]) {
    const socket = connect(server.port, { transports });
    await once(socket, "welcome");
    const id = socket.id;
    socket.emit("kick");
    assert.equal(await once(socket, "disconnect"), "io server disconnect");
    await waitForLine(server, (line) => line === `DISCONNECT ${id} server namespace disconnect`);
    socket.close();
  }
});

test("a client disconnect reaches the owner", async () => {
  const socket = connect(server.port, { transports: ["websocket"] });
  await once(socket, "welcome");
  const id = socket.id;
  socket.disconnect();
  await waitForLine(server, (line) => line === `DISCONNECT ${id} client namespace disconnect`);
});

test("broadcasts reach every connected socket, in order, whichever network thread owns it", async () => {
  // Seven WebSocket-only sessions spread over the server's three network threads.
  const transports = [["polling"], ["polling", "websocket"], ...Array(7).fill(["websocket"])];
  const sockets = transports.map((t) => connect(server.port, { transports: t }));
  await Promise.all(sockets.map((s) => once(s, "welcome")));
  const seen = sockets.map((s) => {
    const values = [];
    s.on("broadcast", (data) => values.push(data.value));
    return values;
  });
  for (let value = 1; value <= 20; value++) sockets[value % sockets.length].emit("broadcast", { value });
  const expected = Array.from({ length: 20 }, (_, i) => i + 1);
  await eventually(() => seen.every((values) => values.length === 20), 10000);
  // One sender's events arrive in its order; the server broadcasts them in the order it handles them.
  for (const values of seen) assert.deepEqual(values, seen[0]);
  assert.deepEqual([...seen[0]].sort((a, b) => a - b), expected);
  sockets.forEach((s) => s.close());
});

test("broadcasts and emits to one socket made by one thread arrive in call order", async () => {
  const sockets = Array.from({ length: 4 }, () => connect(server.port, { transports: ["websocket"] }));
  await Promise.all(sockets.map((s) => once(s, "welcome")));
  for (const [run, socket] of sockets.entries()) {
    const seen = [];
    socket.on("mixed", (data) => data.run === run && seen.push(data.i));
    socket.emit("mixed", { count: 200, run });
    await eventually(() => seen.length === 200, 10000);
    assert.deepEqual(seen, Array.from({ length: 200 }, (_, i) => i));
  }
  sockets.forEach((s) => s.close());
});

test("answers protocol errors as Engine.IO does", async () => {
  const base = "/socket.io/?EIO=4&transport=polling";
  const unknown = await request(server.port, { path: `${base}&sid=nosuchsession` });
  assert.equal(unknown.status, 400);
  assert.deepEqual(JSON.parse(unknown.body), { code: 1, message: "Session ID unknown" });

  const version = await request(server.port, { path: "/socket.io/?EIO=3&transport=polling" });
  assert.deepEqual(JSON.parse(version.body), { code: 5, message: "Unsupported protocol version" });

  const transport = await request(server.port, { path: "/socket.io/?EIO=4&transport=flash" });
  assert.deepEqual(JSON.parse(transport.body), { code: 0, message: "Transport unknown" });

  const method = await request(server.port, { method: "POST", path: base, body: "40" });
  assert.deepEqual(JSON.parse(method.body), { code: 2, message: "Bad handshake method" });

  const foreign = await request(server.port, { path: base, headers: { origin: "http://evil.example" } });
  assert.equal(foreign.status, 403);
  assert.deepEqual(JSON.parse(foreign.body), { code: 4, message: "Forbidden" });
  const same = await request(server.port, { path: base, headers: { origin: `http://127.0.0.1:${server.port}` } });
  assert.equal(same.status, 200);

  // A second GET while one is pending ends the session.
  const open = await request(server.port, { path: base });
  assert.equal(open.body[0], "0");
  const sid = JSON.parse(open.body.slice(1)).sid;
  const first = request(server.port, { path: `${base}&sid=${sid}` });
  await new Promise((r) => setTimeout(r, 100));
  const second = await request(server.port, { path: `${base}&sid=${sid}` });
  assert.equal(second.status, 400);
  assert.deepEqual(JSON.parse(second.body), { code: 3, message: "Bad request" });
  assert.equal((await first).body, "1");
  const after = await request(server.port, { path: `${base}&sid=${sid}` });
  assert.equal(after.status, 400);
});

test("caps request headers, bodies and WebSocket messages", async () => {
  const headers = await request(server.port, { path: "/x", headers: { "x-padding": "p".repeat(20000) } });
  assert.equal(headers.status, 431);
  const open = await request(server.port, { path: "/socket.io/?EIO=4&transport=polling" });
  const sid = JSON.parse(open.body.slice(1)).sid;
  const body = await request(server.port, {
    method: "POST", path: `/socket.io/?EIO=4&transport=polling&sid=${sid}`, body: "4" + "x".repeat(300 * 1024),
  });
  assert.equal(body.status, 413);

  const ws = await RawWebSocket.open(server.port, "/socket.io/?EIO=4&transport=websocket", GOOD);
  await ws.next((m) => m.startsWith("0{"));
  const closed = new Promise((resolve) => ws.socket.on("close", resolve));
  const big = "4" + "y".repeat(300 * 1024);
  const length = Buffer.alloc(8);
  length.writeUInt32BE(big.length, 4);
  const zeroMask = Buffer.alloc(4);
  ws.socket.write(Buffer.concat([Buffer.from([0x81, 0xff]), length, zeroMask, Buffer.from(big)]));
  await closed;
});

test("other HTTP requests go to the owner", async () => {
  const answer = await request(server.port, { path: "/pin?x=1" });
  assert.equal(answer.status, 200);
  assert.equal(answer.body, "path=/pin");
});

test("a client that stops answering pings is dropped", async () => {
  const quick = await startServer(SERVER, ["--ping-interval-ms", "200", "--ping-timeout-ms", "300"]);
  try {
    const open = await request(quick.port, { path: "/socket.io/?EIO=4&transport=polling", headers: GOOD });
    const sid = JSON.parse(open.body.slice(1)).sid;
    const path = `/socket.io/?EIO=4&transport=polling&sid=${sid}`;
    await request(quick.port, { method: "POST", path, body: "40" });
    const connected = await request(quick.port, { path });
    const socketId = JSON.parse(connected.body.split("\x1e")[0].slice(2)).sid;
    await waitForLine(quick, (line) => line === `DISCONNECT ${socketId} ping timeout`, 3000);
  } finally {
    await stopServer(quick);
  }
});

test("a stalled client neither delays the others nor grows the server's memory", async () => {
  const stalled = await RawWebSocket.open(server.port, "/socket.io/?EIO=4&transport=websocket", GOOD);
  await stalled.next((m) => m.startsWith("0{"));
  stalled.send("40");
  const stalledId = JSON.parse((await stalled.next((m) => m.startsWith("40"))).slice(2)).sid;
  stalled.socket.pause();

  const healthy = connect(server.port, { transports: ["websocket"] });
  await once(healthy, "welcome");
  const rssBefore = rssKb(server.child.pid);
  let bigCount = 0;
  healthy.on("big", () => bigCount++);
  const started = Date.now();
  const done = once(healthy, "big_done", 20000);
  healthy.emit("big", { count: 300, bytes: 64 * 1024, pause_ms: 2 });  // about 20 MB to every socket
  await done;
  const elapsed = Date.now() - started;
  assert.equal(bigCount, 300);
  assert.ok(elapsed < 5000, `healthy client took ${elapsed} ms`);
  await waitForLine(server, (line) => line === `DISCONNECT ${stalledId} transport error`, 5000);
  const growthKb = rssKb(server.child.pid) - rssBefore;
  assert.ok(growthKb < 48 * 1024, `server grew by ${growthKb} kB`);
  healthy.close();
  stalled.socket.destroy();
});

test("a slow client only gets the latest of a keyed value", async () => {
  const roomy = await startServer(SERVER,
    ["--ping-interval-ms", "60000", "--ping-timeout-ms", "60000", "--max-queued-bytes", String(64 << 20)]);
  try {
    const slow = await RawWebSocket.open(roomy.port, "/socket.io/?EIO=4&transport=websocket", GOOD);
    await slow.next((m) => m.startsWith("0{"));
    slow.send("40");
    await slow.next((m) => m.startsWith("40"));
    slow.socket.pause();
    const driver = connect(roomy.port, { transports: ["websocket"] });
    await once(driver, "welcome");
    // Fill the slow client's kernel buffers and part of its queue, then send many keyed values behind it.
    driver.emit("big", { count: 200, bytes: 64 * 1024, pause_ms: 2 });
    await once(driver, "big_done", 10000);
    driver.emit("latest", { count: 5000 });
    await once(driver, "latest_done", 10000);
    slow.socket.resume();
    await slow.next((m) => m.includes("latest_done"), 10000);
    const levels = slow.messages.filter((m) => m.startsWith('42["level"'));
    assert.ok(levels.length < 50, `${levels.length} level packets reached the slow client`);
    assert.equal(JSON.parse(levels.at(-1).slice(2))[1].i, 4999);
    driver.close();
    slow.socket.destroy();
  } finally {
    await stopServer(roomy);
  }
});

test("events of one connection run in order, or side by side when the owner asks for it", async () => {
  const unordered = await startServer(SERVER, ["--unordered", "1"]);
  try {
    for (const [target, expected] of [[server, false], [unordered, true]]) {
      const socket = connect(target.port, { transports: ["polling"] });
      await once(socket, "welcome");
      const result = once(socket, "wait_result", 5000);
      socket.emit("wait_for_release");
      socket.emit("release");
      assert.deepEqual(await result, { released: expected });
      socket.close();
    }
  } finally {
    await stopServer(unordered);
  }
});
