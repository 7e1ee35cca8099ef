// Broadcast fan-out: one push to 50 and to 200 WebSocket clients, our server beside npm socket.io 4.8.
// Usage: node bench/web_broadcast/broadcast_bench.mjs <path of gigrail_broadcast_server>
import { spawn } from "node:child_process";
import { Worker } from "node:worker_threads";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PUSHES = 300;
const PUSH_SPACING_MS = 15;
const WORKERS = 4;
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
  const rssIdleKb = rssKb(server.child.pid) - rssBefore;  // meaningful once the server is warm (the 200 run)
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
  for (const { worker } of workers) latencies.push(...(await ask(worker, "report", "report")).latenciesUs);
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
    pushP50Us: percentile(spacedCostsNs, 50) / 1000,
    pushP99Us: percentile(spacedCostsNs, 99) / 1000,
    cpuP50Us: spacedCpuNs.length ? percentile(spacedCpuNs, 50) / 1000 : NaN,
    cpuP99Us: spacedCpuNs.length ? percentile(spacedCpuNs, 99) / 1000 : NaN,
    burstP50Us: percentile(burstCostsNs, 50) / 1000,
    burstP99Us: percentile(burstCostsNs, 99) / 1000,
    rssPerConnectionKb: rssIdleKb / clients,
  };
}

const ours = await startServer(process.argv[2], []);
const reference = await startServer(process.execPath, [path.join(HERE, "reference_server.mjs")]);
const rows = [];
for (const clients of [50, 200]) {
  for (const [name, server] of [["gigrail", ours], ["socket.io 4.8", reference]]) {
    rows.push({ server: name, clients, ...(await run(server, clients)) });
  }
}
ours.child.stdin.end();
reference.child.stdin.end();
const fmt = (v) => v.toFixed(2);
console.log("Push cost in microseconds: one push every 15 ms (spaced: elapsed, and the calling thread's CPU time where");
console.log("the server can tell it) and 100 back to back (burst, elapsed).");
console.log("server          clients delivered   p50 ms  p99 ms  spaced p50/p99 us  spaced CPU p50/p99  burst p50/p99 us  RSS/conn kB");
for (const r of rows) {
  console.log(`${r.server.padEnd(15)} ${String(r.clients).padStart(7)} ${`${r.delivered}/${r.expected}`.padStart(11)} ` +
    `${fmt(r.p50Ms).padStart(8)} ${fmt(r.p99Ms).padStart(7)} ` +
    `${`${fmt(r.pushP50Us)}/${fmt(r.pushP99Us)}`.padStart(18)} ${`${fmt(r.cpuP50Us)}/${fmt(r.cpuP99Us)}`.padStart(18)} ` +
    `${`${fmt(r.burstP50Us)}/${fmt(r.burstP99Us)}`.padStart(17)} ` +
    `${fmt(r.rssPerConnectionKb).padStart(12)}`);
}
for (const clients of [50, 200]) {
  const [a, b] = rows.filter((r) => r.clients === clients);
  console.log(`${clients} clients: p99 ratio ours/reference = ${(a.p99Ms / b.p99Ms).toFixed(2)}, ` +
    `p50 ratio = ${(a.p50Ms / b.p50Ms).toFixed(2)}`);
}
