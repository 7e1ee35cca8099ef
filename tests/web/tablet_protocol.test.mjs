// The tablets' socket protocol end to end with the real socket.io-client: the connection sequence, every
// inbound event's checks, effect and reply, read-only refusal, per-connection order, meter accounting and a
// fuzz run. Runs in its own network namespace (port 8765).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { isDeepStrictEqual } from "node:util";
import { io } from "socket.io-client";
import { startServer, stopServer, waitForLine, request, once, eventually, rssKb } from "./socketio_harness.mjs";

const SERVER = process.env.TABLET_PROTOCOL_TEST_SERVER;
const PIN = "123456";
const SONGS = ["Song A", "Song B", "Song C"];
const SECTIONS = [
  { section_name: "Verse", position_beats: 0, end_beats: 16 },
  { section_name: "Chorus", position_beats: 16, end_beats: 32 },
  { section_name: "Verse", position_beats: 32, end_beats: 48 },
];
const TRACKS = [0, 1, 2].map((index) => ({ index, name: `T${index}`, muted: false, soloed: false, color: null }));
let server;
const clients = [];

before(async () => {
  server = await startServer(SERVER);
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

async function login(ip) {
  const answer = await request(8765, {
    method: "POST", path: "/pin", localAddress: ip, body: new URLSearchParams({ name: "Tab", pin: PIN }).toString(),
    headers: { "content-type": "application/x-www-form-urlencoded" },
  });
  assert.equal(answer.status, 302, answer.body);
  return answer.headers["set-cookie"][0].split(";")[0];
}

// A connected tablet recording every event it receives, in order.
async function tablet(ip) {
  const cookie = await login(ip);
  const socket = io("http://127.0.0.1:8765", {
    reconnection: false, forceNew: true, autoConnect: false, transports: ["websocket"],
    agent: new http.Agent({ localAddress: ip }), extraHeaders: { cookie },
  });
  clients.push(socket);
  socket.received = [];
  socket.onAny((event, data) => socket.received.push([event, data]));
  const state = once(socket, "state");
  socket.connect();
  await state;
  await eventually(() => socket.received.some(([event]) => event === "ltc_timecode"));
  return socket;
}

// Events of one connection are handled in order, so the answer to a query sent last proves that everything sent
// before it has been handled.
let barriers = 0;
async function barrier(socket) {
  const song = `__barrier_${++barriers}`;
  const reply = new Promise((resolve) => {
    const handler = (data) => {
      if (data.song_name === song) {
        socket.off("song_sections_info", handler);
        resolve();
      }
    };
    socket.on("song_sections_info", handler);
  });
  const from = server.lines.length;
  socket.emit("get_song_sections", { song_name: song });
  await reply;
  // Standard output is a channel of its own: the barrier's host call proves the earlier lines have arrived.
  await waitForLine(server, (l) => l.includes(`"${song}"`), 5000, from);
}

function isBarrier([event, data]) {
  return event === "song_sections_info" && String(data.song_name).startsWith("__barrier_");
}

// Server lines from `from` on, without the barrier's own query.
function linesSince(from, prefix = "") {
  return server.lines.slice(from).filter((l) => l.startsWith(prefix) && !l.includes("__barrier_"));
}

// Host calls since `from`; the connection callbacks of other tablets coming and going only with `all`.
const CONNECTION_CALLS = new Set(["on_participants_changed", "on_first_client_connected"]);
function calls(from, { all = false } = {}) {
  return linesSince(from, "CALL ").map((l) => {
    const rest = l.slice(5);
    const space = rest.indexOf(" ");
    return [rest.slice(0, space), JSON.parse(rest.slice(space + 1))];
  }).filter(([name]) => all || !CONNECTION_CALLS.has(name));
}

function received(socket, from) {
  return socket.received.slice(from).filter((entry) => !isBarrier(entry));
}

// Sends `event` with `payload` (undefined: no argument at all) and waits until the server has handled it.
async function send(socket, event, payload) {
  if (payload === undefined) socket.emit(event);
  else socket.emit(event, payload);
  await barrier(socket);
}

async function resetShow() {
  await command(server, { cmd: "answers", role: "primary", applied: true, sections: { "Song A": SECTIONS },
                          tempos: { "Song A": 120 }, tracks: TRACKS, play_block_ms: 0 });
  await command(server, { cmd: "update_markers", names: [] });
  await command(server, { cmd: "update_markers", names: SONGS });
}

test("a new tablet gets the connection sequence in its exact order, with and without caches", async () => {
  const bare = await tablet("127.0.0.2");
  assert.deepEqual(bare.received.map(([event]) => event), ["state", "permission_changed", "ltc_timecode"]);
  bare.close();

  await command(server, { cmd: "set_tempo", bpm: 128 });
  await command(server, { cmd: "set_live_view_info", state: { marker_name: "Song A" } });
  await command(server, { cmd: "set_marker_durations", durations: { "Song A": 180 } });
  const from = server.lines.length;
  const socket = await tablet("127.0.0.3");
  await eventually(() => socket.received.length >= 6);
  assert.deepEqual(socket.received.map(([event]) => event),
    ["state", "permission_changed", "tempo", "live_view_state", "ltc_timecode", "marker_durations"]);
  assert.deepEqual(socket.received[1][1], { permission: "full" });
  assert.deepEqual(socket.received[2][1], { bpm: 128 });
  assert.deepEqual(socket.received[5][1], { durations: { "Song A": 180 } });
  await waitForLine(server, (l) => l.startsWith("CALL on_first_client_connected"), 5000, from);
  const hostCalls = calls(from, { all: true }).map(([name]) => name);
  assert.ok(hostCalls.indexOf("on_participants_changed") < hostCalls.indexOf("on_first_client_connected"));
  socket.close();
});

// Each payload here fails a check of its event: no callback, no answer to anyone, no log line.
const MALFORMED = {
  trigger_marker: [undefined, null, "Song A", {}, { name: "" }, { name: 5 }, { name: ["Song A"] }],
  reorder_markers: [undefined, {}, { order: "Song A" }, { order: { a: 1 } }, { order: 3 }, ["Song A"]],
  add_marker: [undefined, {}, { name: "" }, { name: 3 }, { name: ["Song A"] }],
  add_markers: [undefined, {}, { names: "Song A" }, { names: { a: "Song A" } }],
  remove_marker: [{}, { name: "" }, { name: 1 }],
  remove_markers: [{}, { names: "Song A" }, { names: [] }, { names: ["", 3, null, {}] }],
  toggle_chain_marker: [{}, { name: "" }, { name: true }],
  toggle_song_loop: [{}, { name: "" }, { name: 0 }],
  toggle_mixer_track_pin: [{}, { name: "" }, { name: [] }],
  save_preset: [{ name: 5 }, { name: ["x"] }, "name", 7],
  load_preset: [undefined, {}, { name: "" }, { name: 2 }],
  delete_preset: [{}, { name: "" }, { name: false }],
  update_show_info: [{ band_name: 5 }, { venue: [] }, { end_time: true }, "band", [1]],
  cycle_loop: [{ section_name: 5 }, { position_beats: "12" }, { position_beats: [] }, "Verse", 3],
  get_song_sections: [undefined, {}, { song_name: "" }, { song_name: 4 }],
  save_loop_plan: [{ song_name: "Song A" }, { song_name: "", entries: [] }, { song_name: "Song A", entries: {} },
                   { entries: [] }],
  set_section_cue: [
    { song_name: "Song A", source_name: "Verse", source_start_beats: 0, target_name: "Chorus" },
    { song_name: "Song A", source_name: "Verse", source_start_beats: "0", target_name: "Chorus", target_start_beats: 16 },
    { song_name: "", source_name: "Verse", source_start_beats: 0, target_name: "Chorus", target_start_beats: 16 },
  ],
  clear_section_cue: [{ song_name: "Song A", source_name: "Verse" },
                      { song_name: "Song A", source_name: "", source_start_beats: 0 },
                      { song_name: "Song A", source_name: "Verse", source_start_beats: "0" }],
  track_mute_toggle: [{}, { index: "1", muted: true }, { index: 1.5 }, { index: -1 }, { index: 3 }, { index: true }],
  track_solo_toggle: [{ index: null }, { index: 99, soloed: true }],
  get_track_io: [{}, { index: "0" }, { index: 3 }, { index: 2.5 }],
  set_track_routing: [
    { index: 0, direction: "sideways", field: "type", value: "x" },
    { index: 0, direction: "input", field: "colour", value: "x" },
    { index: 0, direction: "input", field: "type", value: 5 },
    { index: 7, direction: "input", field: "type", value: "x" },
  ],
  get_track_volume: [{ index: "0" }, { index: 5 }],
  set_track_volume: [{ index: 0 }, { index: 0, volume: "0.5" }, { index: 9, volume: 0.5 }, { volume: 0.5 }],
  subscribe_track_meter: [{}, { index: "0" }, { index: 4 }],
  unsubscribe_track_meter: [{ index: 0 }, { index: "0" }],  // index 0 is not held by this connection
  set_master_volume: [{}, { volume: "1" }, { volume: null }],
  set_master_cue_volume: [undefined, { volume: [] }],
  set_master_routing: [{ field: "color", value: "x" }, { field: "type" }, { field: "type", value: 3 }],
};

test("malformed payloads of every event are ignored without effect, answer or log line", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.4");
  await send(socket, "get_tracks");  // the track count the index checks use
  for (const [event, payloads] of Object.entries(MALFORMED)) {
    const from = server.lines.length;
    const seen = socket.received.length;
    for (const payload of payloads) await send(socket, event, payload);
    assert.deepEqual(calls(from), [], `${event}: no callback`);
    assert.deepEqual(linesSince(from, "ACTION_LOG "), [], `${event}: no log line`);
    assert.deepEqual(received(socket, seen), [], `${event}: no answer`);
  }
  socket.close();
});

// A valid payload for every change event.
const CHANGES = {
  transport_play: undefined, transport_stop: undefined, trigger_marker: { name: "Song A" },
  request_jump_mapping_refresh: undefined, reorder_markers: { order: ["Song C"] }, add_marker: { name: "Song A" },
  add_markers: { names: ["Song A"] }, remove_marker: { name: "Song A" }, remove_markers: { names: ["Song A"] },
  toggle_chain_marker: { name: "Song A" }, toggle_song_loop: { name: "Song A" }, save_preset: { name: "P" },
  load_preset: { name: "P" }, delete_preset: { name: "P" }, update_show_info: { band_name: "X" },
  cycle_loop: {}, release_loop: undefined,
  save_loop_plan: { song_name: "Song A", entries: [] },
  set_section_cue: { song_name: "Song A", source_name: "Verse", source_start_beats: 0, target_name: "Chorus",
                     target_start_beats: 16 },
  clear_section_cue: { song_name: "Song A", source_name: "Verse", source_start_beats: 0 },
  send_alert: undefined, toggle_mixer_track_pin: { name: "T0" }, track_mute_toggle: { index: 0, muted: true },
  track_solo_toggle: { index: 0, soloed: true },
  set_track_routing: { index: 0, direction: "input", field: "type", value: "x" },
  set_track_volume: { index: 0, volume: 0.5 }, set_master_volume: { volume: 0.5 },
  set_master_cue_volume: { volume: 0.5 }, set_master_routing: { field: "type", value: "x" },
  toggle_metronome: { enabled: true }, cycle_preroll: undefined,
};

test("a read-only tablet sending every change event causes no callback, no answer and no log line", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.5");
  await send(socket, "get_tracks");
  await command(server, { cmd: "permission", ip: "127.0.0.5", permission: "readonly" });
  await eventually(() => socket.received.some(([e, d]) => e === "permission_changed" && d.permission === "readonly"));
  const from = server.lines.length;
  const seen = socket.received.length;
  for (const [event, payload] of Object.entries(CHANGES)) await send(socket, event, payload);
  assert.deepEqual(calls(from), []);
  assert.deepEqual(linesSince(from, "ACTION_LOG "), []);
  assert.deepEqual(received(socket, seen), []);
  // Its queries are still answered.
  await send(socket, "get_master_volume");
  assert.deepEqual(received(socket, seen), [["master_volume_info", { volume: 0.5 }]]);
  socket.close();
  await command(server, { cmd: "permission", ip: "127.0.0.5", permission: "full" });
});

test("setlist events: order as sent without duplicates, callbacks for what changed, state to everyone", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.6");
  const other = await tablet("127.0.0.7");
  const lastState = (s) => s.received.filter(([e]) => e === "state").at(-1)[1];
  let from = server.lines.length;
  await send(socket, "reorder_markers", { order: ["Song C", "Gone", 5, "Song A", "Song C"] });
  assert.deepEqual(calls(from), [["on_order_changed", [["Song C", "Song A"]]]]);
  await eventually(() => isDeepStrictEqual(lastState(other).markers, ["Song C", "Song A"]));

  from = server.lines.length;
  await send(socket, "add_marker", { name: "Song B" });
  await send(socket, "add_marker", { name: "Song B" });  // nothing added: the callback still runs
  await send(socket, "add_markers", { names: ["Song A", "Nope", "Song B"] });
  assert.deepEqual(calls(from), [["on_order_changed", [["Song C", "Song A", "Song B"]]],
    ["on_order_changed", [["Song C", "Song A", "Song B"]]], ["on_order_changed", [["Song C", "Song A", "Song B"]]]]);

  from = server.lines.length;
  await send(socket, "toggle_chain_marker", { name: "Song A" });
  await send(socket, "toggle_song_loop", { name: "Song A" });
  await send(socket, "toggle_chain_marker", { name: "Nope" });
  assert.deepEqual(calls(from), [["on_chain_flags_changed", [["Song A"]]], ["on_song_loop_changed", [["Song A"]]],
    ["on_song_loop_toggle", ["Song A"]]]);
  assert.deepEqual(linesSince(from, "ACTION_LOG ").map((l) => l.replace(/ par .*/, "")), [
    "ACTION_LOG [tablette] Enchaînement de 'Song A' basculé", "ACTION_LOG [tablette] Boucle du morceau 'Song A' basculée",
    "ACTION_LOG [tablette] Enchaînement de 'Nope' basculé"]);

  from = server.lines.length;
  await send(socket, "remove_markers", { names: ["Song A", "", 7] });
  assert.deepEqual(calls(from), [["on_order_changed", [["Song C", "Song B"]]], ["on_chain_flags_changed", [[]]],
    ["on_song_loop_changed", [[]]]]);
  assert.deepEqual(lastState(socket).chain_next, []);
  await send(socket, "add_marker", { name: "Song A" });
  assert.deepEqual(lastState(socket).chain_next, [], "a song added back comes back without its flags");

  from = server.lines.length;
  await send(socket, "toggle_mixer_track_pin", { name: "Bass" });
  assert.deepEqual(calls(from), [["on_mixer_pinned_tracks_changed", [["Bass"]]]]);
  await eventually(() => isDeepStrictEqual(lastState(other).mixer_pinned_tracks, ["Bass"]));
  socket.close();
  other.close();
});

test("song list updates prune and complete, and report only what changed", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.8");
  await send(socket, "toggle_chain_marker", { name: "Song B" });
  let from = server.lines.length;
  await command(server, { cmd: "update_markers", names: SONGS });
  assert.deepEqual(calls(from), [], "an unchanged song list calls nothing");
  from = server.lines.length;
  await command(server, { cmd: "update_markers", names: ["Song A", "Song B2", "Song C"] });
  assert.deepEqual(calls(from).map(([name]) => name), ["on_order_changed", "on_chain_flags_changed"]);
  const state = await command(server, { cmd: "state" });
  assert.deepEqual(state.all_markers, ["Song A", "Song B2", "Song C"]);
  assert.ok(state.markers.includes("Song B2") && !state.markers.includes("Song B"));
  socket.close();
});

test("presets and show information answer the requester only; show info fills missing fields", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.9");
  const other = await tablet("127.0.0.10");
  const seenOther = other.received.length;
  let from = server.lines.length;
  await send(socket, "list_presets", "anything");
  await send(socket, "save_preset", {});
  await send(socket, "save_preset", { name: "  Late " });
  await send(socket, "load_preset", { name: "Late" });
  await send(socket, "delete_preset", { name: "Late" });
  await send(socket, "update_show_info", { band_name: "New" });
  await send(socket, "update_show_info", { band_name: "refuse", venue: "V", show_date: "D", end_time: "E" });
  assert.deepEqual(calls(from), [["on_list_presets", []], ["on_save_preset", [null]], ["on_save_preset", ["  Late "]],
    ["on_load_preset", ["Late"]], ["on_delete_preset", ["Late"]],
    ["on_update_show_info", ["New", "Hall", "2026-12-18", "23:00"]], ["on_update_show_info", ["refuse", "V", "D", "E"]]]);
  const answers = received(socket, 0).filter(([e]) => e.startsWith("preset") || e.startsWith("show_info"));
  assert.deepEqual(answers, [["presets_info", { names: ["Late", "Early"] }], ["preset_save_result", { success: false }],
    ["preset_save_result", { success: true }], ["preset_load_result", { success: true }],
    ["preset_delete_result", { success: false, error: "not_found" }], ["show_info_update_result", { success: true }],
    ["show_info_update_result", { success: false }]]);
  assert.deepEqual(received(other, seenOther), []);
  socket.close();
  other.close();
});

test("loop and cue events: validation at the section's start, replies and broadcasts, standby refusal", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.11");
  const other = await tablet("127.0.0.12");
  let from = server.lines.length;
  await send(socket, "cycle_loop", { section_name: "Verse", position_beats: 32, direct_infinite: 1 });
  await send(socket, "cycle_loop", undefined);
  await send(socket, "release_loop", "ignored");
  assert.deepEqual(calls(from), [["on_loop_cycle", ["Verse", 32, true]], ["on_loop_cycle", [null, null, false]],
    ["on_loop_release", []]]);
  assert.deepEqual(linesSince(from, "ACTION_LOG ").map((l) => l.replace(/ par .*/, "").slice(22)), [
    "Boucle demandée sur la section Verse (infinie)", "Boucle demandée sur la section en cours",
    "Relâche de la boucle demandé"]);

  from = server.lines.length;
  const seenOther = other.received.length;
  await send(socket, "save_loop_plan", { song_name: "Song A", entries: [
    { section_name: "Chorus", position_beats: 16.04, mode: "x2" }, { section_name: "Chorus", position_beats: 16.3, mode: "x1" },
    { section_name: "Verse", position_beats: 32, mode: "bogus" }] });
  const planned = [{ section_name: "Chorus", position_beats: 16, mode: "x2" }];
  assert.deepEqual(calls(from).at(-1), ["on_loop_plan_changed", [{ "Song A": planned }]]);
  await eventually(() => other.received.some(([e, d]) => e === "loop_plan_song_changed" &&
    isDeepStrictEqual(d, { song_name: "Song A", entries: planned })));

  // Sections that do not match (0.2 beat away, or no such name) are looked up, then ignored without an answer.
  let seenBefore = socket.received.length;
  from = server.lines.length;
  await send(socket, "set_section_cue", { song_name: "Song A", source_name: "Verse", source_start_beats: 0,
                                          target_name: "Chorus", target_start_beats: 16.2 });
  await send(socket, "set_section_cue", { song_name: "Song A", source_name: "Intro", source_start_beats: 0,
                                          target_name: "Chorus", target_start_beats: 16 });
  assert.deepEqual(calls(from), [["on_get_song_sections", ["Song A"]], ["on_get_song_sections", ["Song A"]]]);
  assert.deepEqual(linesSince(from, "ACTION_LOG "), []);
  assert.deepEqual(received(socket, seenBefore), []);

  await send(socket, "set_section_cue", { song_name: "Song A", source_name: "Verse", source_start_beats: 32.05,
                                          target_name: "Verse", target_start_beats: 0 });
  const cue = { song_name: "Song A", source_name: "Verse", source_start_beats: 32.05, target_name: "Verse",
                target_start_beats: 0 };
  await eventually(() => other.received.some(([e, d]) => e === "section_cue_changed" && isDeepStrictEqual(d, cue)));
  // The reply keys cues by the section's exact start, so the cue stored at 32.05 is not drawn on the section at 32.
  socket.emit("get_song_sections", { song_name: "Song A" });
  const info = await once(socket, "song_sections_info");
  await barrier(socket);
  assert.deepEqual(info.sections[0], { section_name: "Verse", position_beats: 0, end_beats: 16, duration_seconds: 8,
                                       cue_target_name: null, cue_target_start_beats: null });
  assert.deepEqual(info.plan, planned);

  from = server.lines.length;
  await send(socket, "clear_section_cue", { song_name: "Song A", source_name: "Verse", source_start_beats: 32 });
  assert.deepEqual(calls(from), [["on_section_cue_changed", [{}]]]);
  await eventually(() => other.received.some(([e, d]) => e === "section_cue_changed" && d.target_name === null));

  await command(server, { cmd: "answers", role: "standby" });
  from = server.lines.length;
  const seen = socket.received.length;
  await send(socket, "set_section_cue", { song_name: "Song A", source_name: "Verse", source_start_beats: 0,
                                          target_name: "Chorus", target_start_beats: 16 });
  await send(socket, "clear_section_cue", { song_name: "Song A", source_name: "Verse", source_start_beats: 0 });
  assert.deepEqual(calls(from), []);
  assert.deepEqual(received(socket, seen), []);
  socket.close();
  other.close();
});

test("mixer events: clamped volumes, routing replies, and a refused change answers the requester with Live's value", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.13");
  const other = await tablet("127.0.0.14");
  await send(socket, "get_tracks");
  let seenOther = other.received.length;
  let seen = socket.received.length;
  await send(socket, "set_track_volume", { index: 1, volume: 1.7 });
  await send(socket, "set_track_volume", { index: 1, volume: -0.2 });
  await send(socket, "set_track_routing", { index: 0, direction: "input", field: "type", value: "Ext" });
  await send(socket, "set_track_routing", { index: 0, direction: "output", field: "channel", value: "1" });
  await send(socket, "set_master_routing", { field: "type", value: "Ext" });
  await send(socket, "toggle_metronome", "not a map");
  await eventually(() => received(other, seenOther).length === 7);
  assert.deepEqual(received(other, seenOther).map(([e, d]) => [e, d.volume ?? d.enabled ?? d.index ?? d.output_type]), [
    ["track_volume_info", 1], ["track_volume_info", 0], ["track_io_info", 0], ["track_io_info", 0],
    ["master_io_info", "Master"], ["master_channels_info", undefined], ["metronome_state", false]]);
  assert.deepEqual(received(socket, seen).filter(([e]) => e === "track_channels_info"),
    [["track_channels_info", { index: 0, direction: "input", channels: ["1", "2"] }]]);

  await command(server, { cmd: "answers", applied: false });
  seenOther = other.received.length;
  seen = socket.received.length;
  await send(socket, "set_track_volume", { index: 1, volume: 0.9 });
  await send(socket, "set_master_volume", { volume: 0.9 });
  await send(socket, "track_mute_toggle", { index: 2, muted: true });
  await send(socket, "toggle_metronome", { enabled: true });
  assert.deepEqual(received(socket, seen).map(([e, d]) => [e, d.volume ?? d.enabled ?? d.tracks?.length]), [
    ["track_volume_info", 0.25], ["master_volume_info", 0.5], ["tracks_state", 3], ["metronome_state", false]]);
  assert.deepEqual(received(other, seenOther), [], "nothing applied: nothing broadcast");
  socket.close();
  other.close();
});

test("meter subscriptions are counted per connection and released exactly on disconnect", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.15");
  const other = await tablet("127.0.0.16");
  await send(socket, "get_tracks");
  await send(other, "subscribe_track_meter", { index: 1 });
  let from = server.lines.length;
  await send(socket, "subscribe_track_meter", { index: 1 });
  await send(socket, "subscribe_track_meter", { index: 1 });
  await send(socket, "subscribe_track_meter", { index: 2 });
  await send(socket, "unsubscribe_track_meter", { index: 2 });
  await send(socket, "unsubscribe_track_meter", { index: 2 });  // no longer held: must not release another page's
  assert.deepEqual(calls(from), [["on_track_meter_subscribe", [1]], ["on_track_meter_subscribe", [1]],
    ["on_track_meter_subscribe", [2]], ["on_track_meter_unsubscribe", [2]]]);
  from = server.lines.length;
  socket.close();
  await waitForLine(server, (l) => l.startsWith("CALL on_participants_changed"), 5000, from);
  await eventually(() => calls(from).filter(([n]) => n === "on_track_meter_unsubscribe").length === 2);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(calls(from).filter(([n]) => n.includes("meter")),
    [["on_track_meter_unsubscribe", [1]], ["on_track_meter_unsubscribe", [1]]]);
  from = server.lines.length;
  other.close();
  await eventually(() => calls(from).some(([n]) => n === "on_track_meter_unsubscribe"));
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(calls(from).filter(([n]) => n.includes("meter")), [["on_track_meter_unsubscribe", [1]]]);
});

test("one connection's events reach the host in the order sent, and a STOP is not held behind a PLAY's pre-roll", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.17");
  await send(socket, "get_tracks");
  let from = server.lines.length;
  for (let i = 0; i <= 200; i++) socket.emit("set_track_volume", { index: 0, volume: i / 200 });
  await barrier(socket);
  const volumes = calls(from).filter(([n]) => n === "on_track_volume_set").map(([, args]) => args[1]);
  assert.equal(volumes.length, 201);
  assert.deepEqual(volumes, [...volumes].sort((a, b) => a - b));
  assert.equal(volumes.at(-1), 1);

  await command(server, { cmd: "answers", play_block_ms: 1500 });
  from = server.lines.length;
  socket.emit("transport_play");
  socket.emit("transport_stop");
  await waitForLine(server, (l) => l.startsWith("CALL on_play_returned"), 5000, from);
  const order = calls(from).map(([n]) => n);
  assert.ok(order.indexOf("on_stop_requested") < order.indexOf("on_play_returned"), order.join(","));
  assert.deepEqual(linesSince(from, "ACTION_LOG ").map((l) => l.replace(/ par .*/, "").slice(22)),
    ["PLAY demandé", "STOP demandé"]);
  socket.close();
});

test("mirror operations send only what changed", async () => {
  await resetShow();
  const socket = await tablet("127.0.0.18");
  const from = server.lines.length;
  let seen = socket.received.length;
  await command(server, { cmd: "apply_loop_plans", plans: { "Song A": [{ section_name: "Verse", position_beats: 0, mode: "x1" }] } });
  await command(server, { cmd: "apply_loop_plans", plans: { "Song A": [{ section_name: "Verse", position_beats: 0.00001, mode: "x1" }],
                                                         "Gone": [{ section_name: "Verse", position_beats: 0, mode: "x1" }] } });
  await command(server, { cmd: "apply_section_cues", cues: { "Song A": [{ source_name: "Verse", source_start_beats: 0,
                                                                          target_name: "Chorus", target_start_beats: 16 }] } });
  await command(server, { cmd: "apply_section_cues", cues: {} });
  await barrier(socket);
  const changes = received(socket, seen).filter(([e]) => e !== "state");
  assert.deepEqual(changes, [
    ["loop_plan_entry_changed", { song_name: "Song A", section_name: "Verse", position_beats: 0, mode: "x1" }],
    ["section_cue_changed", { song_name: "Song A", source_name: "Verse", source_start_beats: 0, target_name: "Chorus", target_start_beats: 16 }],
    ["section_cue_changed", { song_name: "Song A", source_name: "Verse", source_start_beats: 0, target_name: null, target_start_beats: null }],
  ]);
  assert.deepEqual(calls(from).filter(([n]) => !n.includes("participants")), [], "mirrors never call the host");
  seen = socket.received.length;
  assert.equal(await command(server, { cmd: "reconcile_visible_order", order: SONGS }), false);
  assert.equal(await command(server, { cmd: "reconcile_visible_order", order: ["Song C", 4] }), true);
  await eventually(() => received(socket, seen).filter(([e]) => e === "state").length === 1);
  assert.deepEqual(received(socket, seen)[0][1].markers, ["Song C", "Song A", "Song B"]);
  socket.close();
});

const OUTBOUND = new Set(["state", "permission_changed", "tempo", "live_view_state", "ltc_timecode", "marker_durations",
  "presets_info", "preset_save_result", "preset_load_result", "preset_delete_result", "show_info_update_result",
  "song_sections_info", "loop_plan_song_changed", "section_cue_changed", "loop_plan_entry_changed", "tracks_state",
  "track_io_info", "track_channels_info", "track_volume_info", "track_mute_state", "track_solo_state",
  "master_volume_info", "master_cue_volume_info", "master_io_info", "master_channels_info", "metronome_state"]);

function randomValue(rng, depth = 0) {
  const kinds = ["null", "bool", "int", "real", "text", "song", "array", "map"];
  const kind = kinds[Math.floor(rng() * (depth > 1 ? 6 : kinds.length))];
  switch (kind) {
    case "null": return null;
    case "bool": return rng() < 0.5;
    case "int": return Math.floor(rng() * 10) - 3;
    case "real": return (rng() - 0.3) * 100;
    case "text": return ["", "type", "channel", "input", "output", "x1", "x2", "infinite", "Verse", "é\u0000"][Math.floor(rng() * 10)];
    case "song": return SONGS[Math.floor(rng() * SONGS.length)];
    case "array": return Array.from({ length: Math.floor(rng() * 4) }, () => randomValue(rng, depth + 1));
    default: return randomMap(rng, depth + 1);
  }
}

const FIELDS = ["name", "names", "order", "index", "volume", "muted", "soloed", "direction", "field", "value", "enabled",
  "song_name", "section_name", "position_beats", "direct_infinite", "entries", "source_name", "source_start_beats",
  "target_name", "target_start_beats", "band_name", "venue", "show_date", "end_time", "mode"];

function randomMap(rng, depth) {
  const map = {};
  for (let i = Math.floor(rng() * 5); i > 0; i--) map[FIELDS[Math.floor(rng() * FIELDS.length)]] = randomValue(rng, depth);
  return map;
}

test("10 000 fuzzed payloads over every event name leave the server answering, with flat memory", async (t) => {
  await resetShow();
  await command(server, { cmd: "answers", play_block_ms: 0 });
  const socket = await tablet("127.0.0.19");
  const names = [...new Set([...Object.keys(MALFORMED), ...Object.keys(CHANGES), "get_tracks", "get_master_volume",
    "get_master_cue_volume", "get_master_io", "list_presets", "unknown_event"])];
  let seed = 12345;
  const rng = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const seen = socket.received.length;
  let rssAfterWarmUp = 0;
  for (let i = 0; i < 10000; i++) {
    const event = names[Math.floor(rng() * names.length)];
    socket.emit(event, rng() < 0.8 ? randomMap(rng, 0) : randomValue(rng));
    if (i % 500 === 499) await barrier(socket);
    if (i === 1999) rssAfterWarmUp = rssKb(server.child.pid);
  }
  await barrier(socket);
  const rssAtEnd = rssKb(server.child.pid);
  t.diagnostic(`server RSS after 2000 payloads ${rssAfterWarmUp} kB, after 10000 ${rssAtEnd} kB`);
  assert.ok(rssAtEnd - rssAfterWarmUp < 16 * 1024, `RSS grew from ${rssAfterWarmUp} kB to ${rssAtEnd} kB`);
  const unexpected = received(socket, seen).filter(([e]) => !OUTBOUND.has(e));
  assert.deepEqual(unexpected, []);
  for (const [event, data] of received(socket, seen)) {
    assert.equal(typeof data, "object", event);
    if (event === "track_volume_info" || event === "master_volume_info") assert.ok(data.volume >= 0 && data.volume <= 1);
  }
  const state = await command(server, { cmd: "state" });
  assert.ok(state.markers.every((name) => SONGS.includes(name)), "the setlist only names known songs");
  socket.close();
});

test("without host callbacks queries answer neutral values and preset or show-info requests 'unavailable'", async () => {
  assert.equal(await stopServer(server), 0);
  server = await startServer(SERVER, ["--bare"]);
  const socket = await tablet("127.0.0.20");
  const ask = async (event, payload, reply) => {
    const answer = once(socket, reply);
    socket.emit(event, payload);
    return answer;
  };
  const unavailable = { success: false, error: "unavailable" };
  assert.deepEqual(await ask("list_presets", null, "presets_info"), { names: [] });
  assert.deepEqual(await ask("save_preset", { name: "P" }, "preset_save_result"), unavailable);
  assert.deepEqual(await ask("load_preset", { name: "P" }, "preset_load_result"), unavailable);
  assert.deepEqual(await ask("delete_preset", { name: "P" }, "preset_delete_result"), unavailable);
  assert.deepEqual(await ask("update_show_info", {}, "show_info_update_result"), unavailable);
  assert.deepEqual(await ask("get_tracks", null, "tracks_state"), { tracks: [] });
  assert.deepEqual(await ask("get_master_volume", null, "master_volume_info"), { volume: 0 });
  assert.deepEqual(await ask("get_master_cue_volume", null, "master_cue_volume_info"), { volume: 0 });
  assert.deepEqual(await ask("get_master_io", null, "master_io_info"), {});
  assert.deepEqual(await ask("get_song_sections", { song_name: "X" }, "song_sections_info"),
    { song_name: "X", sections: [], plan: [] });
  // The saved order names songs not known yet: the first snapshot shows it as saved, minus the duplicates.
  assert.deepEqual(socket.received[0][1].markers, ["Song B", "Gone"]);
  socket.close();
});
