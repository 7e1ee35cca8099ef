// The tablet server end to end: PIN page, cookie, admission, participants, messages, alerts, live pushes and
// static files, with the real socket.io-client. Runs in its own network namespace (port 8765).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { io } from "socket.io-client";
import { startServer, stopServer, waitForLine, request, once, eventually } from "./socketio_harness.mjs";

const SERVER = process.env.WEB_CONTROL_TEST_SERVER;
const PIN = "123456";
let server;

before(async () => {
  server = await startServer(SERVER, ["--band", "</script><b>Band</b>"]);
  assert.equal(server.port, 8765);
});
after(async () => {
  clients.forEach((socket) => socket.close());
  assert.equal(await stopServer(server), 0);
});

async function command(target, cmd) {
  const from = target.lines.length;
  target.child.stdin.write(JSON.stringify(cmd) + "\n");
  const done = await waitForLine(target, (line) => line.startsWith(`DONE ${cmd.cmd} `), 10000, from);
  return JSON.parse(done.slice(`DONE ${cmd.cmd} `.length));
}

function form(fields) {
  return new URLSearchParams(fields).toString();
}

async function login(ip, name = "Ana", pin = PIN) {
  const answer = await request(8765, {
    method: "POST", path: "/pin", localAddress: ip, body: form({ name, pin }),
    headers: { "content-type": "application/x-www-form-urlencoded" },
  });
  assert.equal(answer.status, 302, answer.body);
  return answer.headers["set-cookie"][0].split(";")[0];
}

// Every client is closed at the end even when a test fails, so a failure never leaves the run hanging.
const clients = [];

function connect(ip, cookie, options = {}) {
  return track(io("http://127.0.0.1:8765", {
    reconnection: false, forceNew: true, agent: new http.Agent({ localAddress: ip }),
    extraHeaders: cookie ? { cookie } : {}, ...options,
  }));
}

function track(socket) {
  clients.push(socket);
  return socket;
}

function collect(socket, event) {
  const seen = [];
  socket.on(event, (data) => seen.push(data));
  return seen;
}

test("PIN page: plain GETs never count, five failures rate-limit until 60 s pass, the cookie proves without the PIN", async () => {
  const ip = "127.0.0.2";
  for (let i = 0; i < 8; i++) {
    const plain = await request(8765, { path: "/pin", localAddress: ip });
    assert.equal(plain.status, 200);
    assert.equal(plain.headers["cache-control"], "no-store, no-cache, must-revalidate");
    assert.equal(plain.headers["set-cookie"], undefined);
    assert.ok(!plain.body.includes("class=\"error\""));
  }
  const post = (pin) => request(8765, {
    method: "POST", path: "/pin", localAddress: ip, body: form({ name: "  Zoé  ", pin }),
    headers: { "content-type": "application/x-www-form-urlencoded" },
  });
  for (let i = 0; i < 5; i++) {
    const wrong = await post("000000");
    assert.ok(wrong.body.includes("Code incorrect, réessaie."));
    assert.ok(wrong.body.includes('value="Zoé"'));
  }
  const limited = await post(PIN);
  assert.equal(limited.status, 200);
  assert.ok(limited.body.includes("Trop de tentatives -- réessaie dans une minute."));
  const autopinLimited = await request(8765, { path: `/pin?autopin=${PIN}`, localAddress: ip });
  assert.ok(autopinLimited.body.includes("Trop de tentatives"));
  const otherIp = await request(8765, { path: `/pin?autopin=${PIN}`, localAddress: "127.0.0.3" });
  assert.equal(otherIp.status, 302);

  await command(server, { cmd: "advance", seconds: 61 });
  const accepted = await post(` ${PIN} `);
  assert.equal(accepted.status, 302);
  assert.equal(accepted.headers.location, "/");
  const setCookie = accepted.headers["set-cookie"][0];
  assert.match(setCookie, /^gigrail_session=[0-9a-f]+\.[0-9a-f]{64}; Path=\/; HttpOnly; SameSite=Lax$/);
  assert.ok(!setCookie.includes(PIN) && !setCookie.includes(Buffer.from(PIN).toString("hex")));

  const cookie = setCookie.split(";")[0];
  const page = await request(8765, { path: "/", localAddress: ip, headers: { cookie } });
  assert.equal(page.status, 200);
  assert.equal(page.headers["cache-control"], "no-store, no-cache, must-revalidate");
  assert.ok(!page.body.includes("</script><b>"), "the band name is escaped");
  assert.ok(page.body.includes("&lt;/script&gt;&lt;b&gt;Band"));
  assert.ok(page.body.includes('"pin":"123456"'));
  const anonymous = await request(8765, { path: "/", localAddress: ip });
  assert.equal(anonymous.status, 302);
  assert.equal(anonymous.headers.location, "/pin");
  const forged = await request(8765, { path: "/", headers: { cookie: cookie.slice(0, -1) + (cookie.endsWith("0") ? "1" : "0") } });
  assert.equal(forged.status, 302);
});

test("parallel wrong PINs cannot slip past the limit together", async () => {
  const answers = await Promise.all([...Array(20).keys()].map(() => request(8765, {
    method: "POST", path: "/pin", localAddress: "127.0.0.7", body: form({ pin: "999999" }),
    headers: { "content-type": "application/x-www-form-urlencoded" },
  })));
  assert.equal(answers.filter((a) => a.body.includes("Code incorrect")).length, 5);
  assert.equal(answers.filter((a) => a.body.includes("Trop de tentatives")).length, 15);
});

test("socket.io-client connects over each transport with its cookie and gets the connection sequence", async () => {
  const cookie = await login("127.0.0.1");
  for (const transports of [["polling"], ["websocket"], ["polling", "websocket"]]) {
    const socket = connect("127.0.0.1", cookie, { transports });
    const state = once(socket, "state");
    const permission = once(socket, "permission_changed");
    const ltc = once(socket, "ltc_timecode");
    const snapshot = await state;
    assert.equal(Object.keys(snapshot).length, 16);
    assert.deepEqual(await permission, { permission: "full" });
    assert.deepEqual(await ltc, { timecode: null, receiving: false });
    socket.close();
  }
  for (const bad of [undefined, "gigrail_session=00.00", cookie.slice(0, -2) + "00"]) {
    const refused = connect("127.0.0.1", bad, { transports: ["websocket"] });
    assert.equal((await once(refused, "connect_error")).message, "Not authorized");
    refused.close();
  }
});

test("an autopin GET authenticates under the guest label; participants follow connections", async () => {
  const ip = "127.0.0.6";
  const answer = await request(8765, { path: `/pin?autopin=${PIN}`, localAddress: ip });
  assert.equal(answer.status, 302);
  const cookie = answer.headers["set-cookie"][0].split(";")[0];
  const from = server.lines.length;
  const socket = connect(ip, cookie);
  await once(socket, "state");
  const line = await waitForLine(server, (l) => l.startsWith("PARTICIPANTS ") && l.includes(ip), 5000, from);
  const entry = JSON.parse(line.slice(13)).find((p) => p.ip === ip);
  assert.equal(entry.name, "Invité");
  assert.equal(entry.online, true);
  await waitForLine(server, (l) => l === "FIRST_CLIENT", 5000, from);
  socket.close();
  const gone = await waitForLine(server, (l) => l.startsWith("PARTICIPANTS ") && !l.includes(ip), 5000, from + 1);
  assert.ok(gone);
});

test("late joiners get the cached tempo, live view and durations, but no progress", async () => {
  await command(server, { cmd: "set_tempo", bpm: 128 });
  await command(server, { cmd: "set_end_time", end_time: "23:45" });
  await command(server, { cmd: "set_marker_durations", durations: { Intro: 200.5 } });
  await command(server, { cmd: "set_marker_progress", percent: 40 });
  await command(server, { cmd: "set_live_view_info", state: { marker_name: "Intro", position_beats: 8 } });
  const cookie = await login("127.0.0.1");
  const socket = connect("127.0.0.1", cookie, { transports: ["websocket"] });
  const progress = collect(socket, "marker_progress");
  const [tempo, live, durations] = await Promise.all([
    once(socket, "tempo"), once(socket, "live_view_state"), once(socket, "marker_durations")]);
  assert.deepEqual(tempo, { bpm: 128 });
  assert.deepEqual(live, { marker_name: "Intro", position_beats: 8 });
  assert.deepEqual(durations, { durations: { Intro: 200.5 } });
  const page = await request(8765, { path: "/", headers: { cookie } });
  assert.ok(page.body.includes('"end_time":"23:45"'));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(progress.length, 0);
  socket.close();
});

test("the snapshot is sent once per flip of the Ableton flag; beats and meters arrive", async () => {
  const cookie = await login("127.0.0.1");
  const socket = connect("127.0.0.1", cookie, { transports: ["websocket"] });
  await once(socket, "state");
  const states = collect(socket, "state");
  const beats = collect(socket, "beat");
  const meters = collect(socket, "master_meter_level");
  await command(server, { cmd: "set_ableton_unresponsive", flag: true });
  await command(server, { cmd: "set_ableton_unresponsive", flag: true });
  await command(server, { cmd: "flash_beats", count: 50 });
  await command(server, { cmd: "push_meters", count: 50 });
  await eventually(() => beats.length > 0 && meters.length > 0 && meters.at(-1).level === 0.049);
  assert.equal(states.length, 1);
  assert.equal(states[0].ableton_unresponsive, true);
  await command(server, { cmd: "set_ableton_unresponsive", flag: false });
  assert.equal(await command(server, { cmd: "cycle_preroll" }), 2);
  await eventually(() => states.length === 3);
  assert.equal(states[2].preroll_measures, 2);
  socket.close();
});

test("blocking an IP closes its three sockets with io server disconnect and keeps it listed offline", async () => {
  const ip = "127.0.0.4";
  const cookie = await login(ip, "Bea");
  const sockets = [["polling"], ["websocket"], ["polling", "websocket"]].map((t) => connect(ip, cookie, { transports: t }));
  await Promise.all(sockets.map((s) => once(s, "state")));
  const notices = sockets.map((s) => once(s, "you_are_blocked"));
  const reasons = sockets.map((s) => once(s, "disconnect"));
  const from = server.lines.length;
  await command(server, { cmd: "block", ip });
  for (const notice of await Promise.all(notices)) assert.deepEqual(notice, { notice_key: "admin_notice_blocked" });
  assert.deepEqual(await Promise.all(reasons), ["io server disconnect", "io server disconnect", "io server disconnect"]);
  await waitForLine(server, (l) => {
    if (!l.startsWith("PARTICIPANTS ")) return false;
    const entry = JSON.parse(l.slice(13)).find((p) => p.ip === ip);
    return entry && entry.online === false && entry.blocked === true && entry.connected_at === null;
  }, 5000, from);

  const blockedPin = await request(8765, {
    method: "POST", path: "/pin", localAddress: ip, body: form({ name: "Bea", pin: PIN }),
    headers: { "content-type": "application/x-www-form-urlencoded" },
  });
  assert.ok(blockedPin.body.includes("Accès bloqué par l&#39;administrateur pour cet appareil."));  // HTML-escaped
  const page = await request(8765, { path: "/", localAddress: ip, headers: { cookie } });
  assert.equal(page.status, 302);
  assert.match(page.headers["set-cookie"][0], /^gigrail_session=/);
  const retry = connect(ip, cookie, { transports: ["websocket"] });
  assert.equal((await once(retry, "connect_error")).message, "Not authorized");
  retry.close();

  await command(server, { cmd: "unblock", ip });
  const list = await command(server, { cmd: "participants" });
  assert.ok(!list.some((p) => p.ip === ip));
  sockets.forEach((s) => s.close());
});

test("permission changes, messages and alerts with their cool-down", async () => {
  const ip = "127.0.0.5";
  const cookie = await login(ip, "Cleo");
  const socket = connect(ip, cookie, { transports: ["websocket"] });
  await once(socket, "permission_changed");
  const messages = collect(socket, "admin_message");
  await command(server, { cmd: "message", ip, text: "Hello <you>" });
  await command(server, { cmd: "quick", key: "qm_ready" });
  await command(server, { cmd: "message", ip: "127.0.0.99", text: "not for you" });
  await eventually(() => messages.length === 2);
  assert.deepEqual(messages, [{ text: "Hello <you>" }, { key: "qm_ready" }]);

  const alert = async (expected) => {
    const from = server.lines.length;
    socket.emit("send_alert");
    await command(server, { cmd: "participants" });  // the alert is handled before later commands answer
    await new Promise((r) => setTimeout(r, 150));
    assert.equal(server.lines.slice(from).filter((l) => l === "ALERT Cleo").length, expected ? 1 : 0);
  };
  await alert(true);
  await command(server, { cmd: "advance", seconds: 5 });
  await alert(false);
  await command(server, { cmd: "advance", seconds: 4 });
  await alert(true);

  const changed = once(socket, "permission_changed");
  await command(server, { cmd: "permission", ip, permission: "readonly" });
  assert.deepEqual(await changed, { permission: "readonly", notice_key: "admin_notice_readonly" });
  await command(server, { cmd: "advance", seconds: 10 });
  await alert(false);  // read-only devices cannot raise alerts

  const dismissed = once(socket, "alert_dismissed");
  await command(server, { cmd: "dismiss" });
  assert.deepEqual(await dismissed, {});
  socket.close();
});

test("a page left open reconnects with its cookie after the server is rebuilt", async () => {
  const cookie = await login("127.0.0.1");
  const socket = connect("127.0.0.1", cookie, { reconnection: true, reconnectionDelay: 100, reconnectionDelayMax: 200 });
  await once(socket, "state");
  const lost = once(socket, "disconnect");
  const back = new Promise((resolve) => socket.io.on("reconnect", resolve));
  assert.equal(await command(server, { cmd: "restart" }), true);
  assert.ok(["transport close", "transport error"].includes(await lost));
  await back;
  await once(socket, "state");
  const page = await request(8765, { path: "/", headers: { cookie } });
  assert.equal(page.status, 200);
  socket.close();
});

test("refuses a browser handshake from another origin", async () => {
  const foreign = await request(8765, {
    path: "/socket.io/?EIO=4&transport=polling", headers: { origin: "http://evil.example:8765" } });
  assert.equal(foreign.status, 403);
  const same = await request(8765, {
    path: "/socket.io/?EIO=4&transport=polling", headers: { origin: "http://127.0.0.1:8765" } });
  assert.equal(same.status, 200);
});

test("static files: the client script is served, traversal never is", async () => {
  const script = await request(8765, { path: "/static/socket.io.min.js" });
  assert.equal(script.status, 200);
  assert.match(script.headers["content-type"], /^application\/javascript/);
  assert.ok(script.body.length > 10000);

  const root = fs.mkdtempSync(path.join(os.tmpdir(), "gigrail-static-"));
  const folder = path.join(root, "static");
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "ok.txt"), "inside");
  fs.writeFileSync(path.join(root, "secret.txt"), "outside");
  fs.symlinkSync(path.join(root, "secret.txt"), path.join(folder, "link.txt"));
  const other = await startServer(SERVER, ["--port", "8770", "--static-dir", folder]);
  try {
    assert.equal((await request(8770, { path: "/static/ok.txt" })).body, "inside");
    for (const attempt of ["/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%252e%252e/secret.txt",
      "/static/..%2fsecret.txt", "/static/%2e%2e%2fsecret.txt", "/static/link.txt", "/static/..\\secret.txt"]) {
      const answer = await request(8770, { path: attempt });
      assert.equal(answer.status, 404, attempt);
      assert.ok(!answer.body.includes("outside"), attempt);
    }
  } finally {
    await stopServer(other);
    fs.rmSync(root, { recursive: true });
  }
});
