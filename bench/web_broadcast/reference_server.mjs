// The reference for the broadcast benchmark: npm socket.io 4.8 answering the same "push" lines.
import http from "node:http";
import readline from "node:readline";
import { Server } from "socket.io";

const httpServer = http.createServer();
const io = new Server(httpServer, { pingInterval: 3000, pingTimeout: 5000 });
httpServer.listen(0, "127.0.0.1", () => console.log(`LISTENING ${httpServer.address().port}`));
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  if (line !== "push" && line !== "burst") return;
  const sentAtUs = Number(process.hrtime.bigint() / 1000n);  // the monotonic clock, as the other server
  const started = process.hrtime.bigint();
  io.emit("tick", { sent_at_us: sentAtUs, burst: line === "burst" });
  console.log(`PUSHCOST ${process.hrtime.bigint() - started}`);
}).on("close", () => process.exit(0));
