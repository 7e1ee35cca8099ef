// A share of the benchmark's clients: connects them over WebSocket and records each tick's delivery latency, and
// how long this thread took from its first to its last receipt of one tick (its own queueing, the same whichever
// server sends).
import { parentPort, workerData } from "node:worker_threads";
import { io } from "socket.io-client";

const latenciesUs = [];
const receiptSpanBySend = new Map();  // sent_at_us -> [first, last] latency in this thread
const sockets = [];
let connected = 0;
for (let i = 0; i < workerData.count; i++) {
  const socket = io(`http://127.0.0.1:${workerData.port}`, { transports: ["websocket"], reconnection: false, forceNew: true });
  socket.on("connect", () => {
    if (++connected === workerData.count) parentPort.postMessage({ type: "connected" });
  });
  socket.on("tick", (data) => {
    if (data.burst) return;
    // Monotonic clock, the servers' too: one clock for every process and thread.
    const latencyUs = Number(process.hrtime.bigint()) / 1000 - data.sent_at_us;
    latenciesUs.push(latencyUs);
    const span = receiptSpanBySend.get(data.sent_at_us);
    if (span) span[1] = latencyUs;
    else receiptSpanBySend.set(data.sent_at_us, [latencyUs, latencyUs]);
  });
  sockets.push(socket);
}
parentPort.on("message", (message) => {
  if (message === "report") {
    const spansUs = [...receiptSpanBySend.values()].map(([first, last]) => last - first);
    parentPort.postMessage({ type: "report", latenciesUs, spansUs });
  }
  if (message === "close") {
    sockets.forEach((s) => s.close());
    parentPort.postMessage({ type: "closed" });
  }
});
