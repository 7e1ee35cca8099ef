// Broadcast fan-out: one push to 50 and to 200 WebSocket clients, our server beside npm socket.io 4.8.
// Usage: node bench/web_broadcast/broadcast_bench.mjs <path of gigrail_broadcast_server> [rounds]
// Both servers run side by side for the whole benchmark; each round measures both at both client counts, in an
// order that alternates from round to round, so a load change on the machine hits both alike. The figures are
// medians over the rounds, and the ratios medians of the per-round ratios.
import { spawn } from "node:child_process";
import { Worker } from "node:worker_threads";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PUSHES = 300;
const PUSH_SPACING_MS = 15;
const ROUNDS = Number(process.argv[3] || 5);
// Client threads: each runs its share of the clients on one event loop, as several tablets would in parallel.
const WORKERS = 8;
const BURST = 100;  // back-to-back pushes: the push-call cost with warm caches

function startServer(command, args) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
  const server = { child, costsNs: [], cpuCostsNs: [], port: 0 };
  let pending = "";
  return new Promise((resolve) => {
    child.stdout.on("data", (chunk) => {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        if (line.startsWith("LISTENING ")) {
          server.port = Number(line.split(" ")[1]);
          resolve(server);
        } else if (line.startsWith("PUSHCOST ")) {
          const [, wall, cpu] = line.split(" ");
          server.costsNs.push(Number(wall));
          if (cpu !== undefined) server.cpuCostsNs.push(Number(cpu));
        }
      }
    });
  });
}

const rssKb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

function ask(worker, message, type) {
  return new Promise((resolve) => {
    const onMessage = (reply) => {
      if (reply.type !== type) return;
      worker.off("message", onMessage);
      resolve(reply);
    };
    worker.on("message", onMessage);
    if (message) worker.postMessage(message);
  });
}

async function run(server, clients) {
  const rssBefore = rssKb(server.child.pid);
  const workers = [];
  for (let i = 0; i < WORKERS; i++) {
    const count = Math.floor(clients / WORKERS) + (i < clients % WORKERS ? 1 : 0);
    const worker = new Worker(path.join(HERE, "client_worker.mjs"), { workerData: { port: server.port, count } });
    workers.push({ worker, connected: ask(worker, null, "connected") });
  }
  await Promise.all(workers.map((w) => w.connected));
  await sleep(1000);
  // Meaningful the first time the server grows to this many connections (later rounds reuse freed memory); the
  // first 200 run comes after a 50 run, so one-time allocations are behind it.
  const rssIdleKb = rssKb(server.child.pid) - rssBefore;
  server.costsNs.length = 0;
  server.cpuCostsNs.length = 0;
  for (let i = 0; i < PUSHES; i++) {
    server.child.stdin.write("push\n");
    await sleep(PUSH_SPACING_MS);
  }
  await sleep(500);
  const spacedCostsNs = [...server.costsNs];
  const spacedCpuNs = [...server.cpuCostsNs];
  server.costsNs.length = 0;
  server.child.stdin.write("burst\n".repeat(BURST));
  await sleep(1000);
  const burstCostsNs = [...server.costsNs];
  const latencies = [];
  const receiptSpans = [];
  for (const { worker } of workers) {
    const report = await ask(worker, "report", "report");
    latencies.push(...report.latenciesUs);
    receiptSpans.push(...report.spansUs);
  }
  for (const { worker } of workers) {
    await ask(worker, "close", "closed");
    await worker.terminate();
  }
  await sleep(300);
  return {
    delivered: latencies.length,
    expected: PUSHES * clients,
    p50Ms: percentile(latencies, 50) / 1000,
    p99Ms: percentile(latencies, 99) / 1000,
    spanP50Ms: percentile(receiptSpans, 50) / 1000,
    spanP99Ms: percentile(receiptSpans, 99) / 1000,
    pushP50Us: percentile(spacedCostsNs, 50) / 1000,
    pushP99Us: percentile(spacedCostsNs, 99) / 1000,
    cpuP50Us: spacedCpuNs.length ? percentile(spacedCpuNs, 50) / 1000 : NaN,
    cpuP99Us: spacedCpuNs.length ? percentile(spacedCpuNs, 99) / 1000 : NaN,
    burstP50Us: percentile(burstCostsNs, 50) / 1000,
    burstP99Us: percentile(burstCostsNs, 99) / 1000,
    rssPerConnectionKb: rssIdleKb / clients,
  };
}

const median = (values) => percentile(values, 50);
const ours = await startServer(process.argv[2], []);
const reference = await startServer(process.execPath, [path.join(HERE, "reference_server.mjs")]);
const servers = [["gigrail", ours], ["socket.io 4.8", reference]];
const runs = [];  // {round, server, clients, ...figures}
for (let round = 0; round < ROUNDS; round++) {
  const order = round % 2 === 0 ? servers : [...servers].reverse();
  for (const clients of [50, 200]) {
    for (const [name, server] of order) runs.push({ round, server: name, clients, ...(await run(server, clients)) });
  }
}
ours.child.stdin.end();
reference.child.stdin.end();

const fmt = (v) => v.toFixed(2);
console.log(`Medians over ${ROUNDS} rounds. Push cost in microseconds: one push every 15 ms (spaced: elapsed, and the`);
console.log("calling thread's CPU time where the server can tell it) and 100 back to back (burst, elapsed).");
console.log("RSS/conn: RSS growth per idle connection in the first round. Client span: in one client thread, first to last");
console.log("receipt of one push (the clients' own queueing, which a push reaching every socket at once cannot go below).");
console.log("server          clients  delivered   p50 ms  p99 ms  spaced p50/p99 us  spaced CPU p50/p99  burst p50/p99 us  RSS/conn kB" +
  "  client span p50/p99 ms");
const FIGURES = ["p50Ms", "p99Ms", "pushP50Us", "pushP99Us", "cpuP50Us", "cpuP99Us", "burstP50Us", "burstP99Us",
  "spanP50Ms", "spanP99Ms"];
for (const clients of [50, 200]) {
  for (const [name] of servers) {
    const mine = runs.filter((r) => r.server === name && r.clients === clients);
    const m = Object.fromEntries(FIGURES.map((f) => [f, median(mine.map((r) => r[f]))]));
    m.rssPerConnectionKb = mine[0].rssPerConnectionKb;
    const delivered = mine.reduce((sum, r) => sum + r.delivered, 0);
    const expected = mine.reduce((sum, r) => sum + r.expected, 0);
    console.log(`${name.padEnd(15)} ${String(clients).padStart(7)} ${`${delivered}/${expected}`.padStart(11)} ` +
      `${fmt(m.p50Ms).padStart(8)} ${fmt(m.p99Ms).padStart(7)} ` +
      `${`${fmt(m.pushP50Us)}/${fmt(m.pushP99Us)}`.padStart(18)} ${`${fmt(m.cpuP50Us)}/${fmt(m.cpuP99Us)}`.padStart(18)} ` +
      `${`${fmt(m.burstP50Us)}/${fmt(m.burstP99Us)}`.padStart(17)} ${fmt(m.rssPerConnectionKb).padStart(12)} ` +
      `${`${fmt(m.spanP50Ms)}/${fmt(m.spanP99Ms)}`.padStart(23)}`);
  }
}
for (const clients of [50, 200]) {
  const ratios = (figure) => [...Array(ROUNDS).keys()].map((round) => {
    const [a, b] = servers.map(([name]) => runs.find((r) => r.round === round && r.server === name && r.clients === clients));
    return a[figure] / b[figure];
  });
  const p99 = ratios("p99Ms");
  const p50 = ratios("p50Ms");
  console.log(`${clients} clients, ours/reference: p99 ratio median ${fmt(median(p99))} ` +
    `(rounds: ${p99.map(fmt).join(" ")}), p50 ratio median ${fmt(median(p50))} (rounds: ${p50.map(fmt).join(" ")})`);
}
