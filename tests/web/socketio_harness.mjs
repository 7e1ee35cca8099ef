// Helpers shared by the node protocol tests: child servers, raw HTTP requests and a raw WebSocket client.
import { spawn } from "node:child_process";
import http from "node:http";
import net from "node:net";
import crypto from "node:crypto";
import fs from "node:fs";

// Starts a server program that prints "LISTENING <port>"; keeps every output line for waitForLine.
export async function startServer(command, args = [], env = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const server = { child, lines: [], waiters: [], port: 0 };
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk.toString();
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, newline);
      pending = pending.slice(newline + 1);
      server.lines.push(line);
      for (const waiter of [...server.waiters]) waiter();
    }
  });
  server.exited = new Promise((resolve) => child.on("exit", resolve));
  const listening = await waitForLine(server, (line) => line.startsWith("LISTENING "), 10000);
  server.port = Number(listening.split(" ")[1]);
  return server;
}

export async function stopServer(server) {
  server.child.stdin.end();
  const timer = setTimeout(() => server.child.kill("SIGKILL"), 10000);
  const code = await server.exited;
  clearTimeout(timer);
  return code;
}

// Resolves with the first output line from index `from` on that satisfies `predicate`.
export function waitForLine(server, predicate, timeoutMs = 5000, from = 0) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const found = server.lines.slice(from).find(predicate);
      if (found !== undefined) {
        server.waiters = server.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve(found);
        return true;
      }
      return false;
    };
    const timer = setTimeout(() => {
      server.waiters = server.waiters.filter((w) => w !== check);
      reject(new Error(`no matching line within ${timeoutMs} ms; lines: ${server.lines.join(" | ")}`));
    }, timeoutMs);
    if (!check()) server.waiters.push(check);
  });
}

export function rssKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// One HTTP request without keep-alive; resolves {status, headers, body}.
export function request(port, { method = "GET", path = "/", headers = {}, body, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method, path, headers, agent: false, localAddress }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (data += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function eventually(predicate, timeoutMs = 5000, stepMs = 20) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (Date.now() - started > timeoutMs) return reject(new Error("condition not met in time"));
      setTimeout(tick, stepMs);
    };
    tick();
  });
}

export function once(emitter, event, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${timeoutMs} ms`)), timeoutMs);
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args[0]);
    });
  });
}

// A WebSocket client on a bare TCP socket, so a test can stop reading whenever it likes.
export class RawWebSocket {
  static #open = [];

  // Ends every raw connection still open (a failed test must not keep the run alive).
  static destroyAll() {
    RawWebSocket.#open.forEach((socket) => socket.destroy());
    RawWebSocket.#open = [];
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.listeners = [];
    socket.on("data", (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.#parse();
    });
  }

  static open(port, path, headers = {}) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, "127.0.0.1");
      RawWebSocket.#open.push(socket);
      const key = crypto.randomBytes(16).toString("base64");
      let head = Buffer.alloc(0);
      socket.once("error", reject);
      socket.once("connect", () => {
        const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join("");
        socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n${extra}\r\n`);
      });
      const onData = (chunk) => {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        socket.off("data", onData);
        const status = head.slice(0, end).toString().split(" ")[1];
        if (status !== "101") return reject(new Error(`upgrade refused: ${head.toString()}`));
        const ws = new RawWebSocket(socket);
        ws.buffer = head.slice(end + 4);
        ws.#parse();
        resolve(ws);
      };
      socket.on("data", onData);
    });
  }

  send(text) {
    const payload = Buffer.from(text);
    const mask = crypto.randomBytes(4);
    const header = payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
    const masked = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  next(predicate, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const index = this.messages.findIndex(predicate);
        if (index < 0) return false;
        this.listeners = this.listeners.filter((l) => l !== check);
        clearTimeout(timer);
        resolve(this.messages[index]);
        return true;
      };
      const timer = setTimeout(() => {
        this.listeners = this.listeners.filter((l) => l !== check);
        reject(new Error(`no matching message within ${timeoutMs} ms`));
      }, timeoutMs);
      if (!check()) this.listeners.push(check);
    });
  }

  #parse() {
    for (;;) {
      if (this.buffer.length < 2) return;
      let length = this.buffer[1] & 127;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (this.buffer.length < offset + length) return;
      const opcode = this.buffer[0] & 15;
      const payload = this.buffer.slice(offset, offset + length).toString();
      this.buffer = this.buffer.slice(offset + length);
      if (opcode === 1) {
        this.messages.push(payload);
        for (const listener of [...this.listeners]) listener();
      }
    }
  }
}
