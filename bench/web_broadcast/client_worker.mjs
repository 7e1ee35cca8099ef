// A share of the benchmark's clients: connects them over WebSocket and records each tick's delivery latency.
import { parentPort, workerData } from "node:worker_threads";
import { io } from "socket.io-client";

const latenciesUs = [];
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
    latenciesUs.push(Number(process.hrtime.bigint()) / 1000 - data.sent_at_us);
  });
  sockets.push(socket);
}
parentPort.on("message", (message) => {
  if (message === "report") parentPort.postMessage({ type: "report", latenciesUs });
  if (message === "close") {
    sockets.forEach((s) => s.close());
    parentPort.postMessage({ type: "closed" });
  }
});
