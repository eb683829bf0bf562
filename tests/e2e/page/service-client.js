'use strict';
// The page's side of the local scanning service, as a web page speaks it: every command carries
// a "cmdId" of its own and its reply is matched by it; event messages are shown and those that
// wait are acknowledged with their handle; a reply with bytes comes as one binary message (the
// reply text, CR LF CR LF, the bytes), and a command with bytes goes out the same way.

const logLines = [];

function log(text) {
  const line = `${(performance.now() / 1000).toFixed(3)} ${text}`;
  logLines.push(line);
  const view = document.getElementById('log');
  if (view) {
    view.textContent += line + '\n';
    view.scrollTop = view.scrollHeight;
  }
}

// Events whose raiser waits until the page sends the handle back.
const WAITING_EVENTS = new Set(['OnPreAllTransfers', 'OnPreTransfer', 'OnPostTransfer', 'OnCaptureStart',
  'OnCaptureSuccess', 'OnCaptureError', 'OnPostLoad', 'OnGetFilePath']);

function splitBinaryMessage(buffer) {
  const all = new Uint8Array(buffer);
  for (let i = 0; i + 3 < all.length; ++i) {
    if (all[i] === 13 && all[i + 1] === 10 && all[i + 2] === 13 && all[i + 3] === 10)
      return { text: new TextDecoder().decode(all.subarray(0, i)), bytes: all.slice(i + 4) };
  }
  return { text: new TextDecoder().decode(all), bytes: new Uint8Array(0) };
}

function shortened(text) {
  const flat = text.replace(/\s+/g, ' ');
  return flat.length > 600 ? flat.slice(0, 600) + ` ... (${flat.length} characters)` : flat;
}

class ServiceClient {
  constructor(id, port) {
    this.id = id;
    this.port = port;
    this.nextCmdId = 1;
    this.pending = new Map();
    this.acknowledgements = new Set();
    this.refusedAcknowledgements = [];
    this.events = [];
    this.eventWaiters = [];
    this.closed = false;
    this.ws = null;
  }

  open(limit = 20000) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${this.port}/`);
      ws.binaryType = 'arraybuffer';
      const timer = setTimeout(() => reject(new Error(`${this.id}: no connection within ${limit} ms`)), limit);
      ws.onopen = () => {
        clearTimeout(timer);
        log(`${this.id}: connected to port ${this.port}`);
        resolve();
      };
      ws.onerror = () => {
        clearTimeout(timer);
        reject(new Error(`${this.id}: the connection failed`));
      };
      ws.onclose = () => {
        this.closed = true;
        log(`${this.id}: socket closed`);
        for (const waiting of this.pending.values()) waiting.reject(new Error(`${this.id}: socket closed`));
        this.pending.clear();
        this.wakeEventWaiters();
      };
      ws.onmessage = (message) => this.received(message.data);
      this.ws = ws;
    });
  }

  close(limit = 10000) {
    return new Promise((resolve) => {
      if (!this.ws || this.closed) return resolve();
      this.ws.addEventListener('close', () => resolve());
      setTimeout(resolve, limit);
      this.ws.close();
    });
  }

  received(data) {
    let text;
    let bytes = null;
    if (typeof data === 'string') text = data;
    else ({ text, bytes } = splitBinaryMessage(data));
    log(`<- ${this.id} ${shortened(text)}${bytes ? ` + ${bytes.length} bytes` : ''}`);
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      log(`${this.id}: a message that is not JSON: ${e.message}`);
      return;
    }
    if (typeof message.event === 'string') {
      this.eventArrived(message);
      return;
    }
    // A taken acknowledgement gets no reply; a refused one does.
    if (this.acknowledgements.has(message.cmdId)) {
      this.acknowledgements.delete(message.cmdId);
      this.refusedAcknowledgements.push(message);
      return;
    }
    const waiting = this.pending.get(message.cmdId);
    if (waiting) {
      this.pending.delete(message.cmdId);
      waiting.resolve({ message, bytes });
    }
  }

  eventArrived(message) {
    message.arrivedAt = performance.now();
    this.events.push(message);
    if (WAITING_EVENTS.has(message.event)) {
      const cmdId = this.send({ event: message.event, parameter: [message.result[0]] }, null);
      this.acknowledgements.add(cmdId);
    }
    this.wakeEventWaiters();
  }

  wakeEventWaiters() {
    const waiters = this.eventWaiters;
    this.eventWaiters = [];
    for (const wake of waiters) wake();
  }

  send(fields, attachment) {
    const cmdId = String(this.nextCmdId++);
    const command = JSON.stringify({ id: this.id, ...fields, cmdId });
    log(`-> ${this.id} ${shortened(command)}${attachment ? ` + ${attachment.length} bytes` : ''}`);
    if (attachment) {
      const head = new TextEncoder().encode(command);
      const whole = new Uint8Array(head.length + 4 + attachment.length);
      whole.set(head, 0);
      whole.set([13, 10, 13, 10], head.length);
      whole.set(attachment, head.length + 4);
      this.ws.send(whole);
    } else {
      this.ws.send(command);
    }
    return cmdId;
  }

  // The reply ({message, bytes}) of a method, or of a property when kind is 'property'.
  call(name, parameter = [], { attachment = null, kind = 'method', limit = 60000 } = {}) {
    return new Promise((resolve, reject) => {
      if (!this.ws || this.closed) return reject(new Error(`${name}: ${this.id} is not connected`));
      const cmdId = this.send({ [kind]: name, parameter }, attachment);
      const timer = setTimeout(() => {
        this.pending.delete(cmdId);
        reject(new Error(`${name}: no reply within ${limit} ms`));
      }, limit);
      this.pending.set(cmdId, {
        resolve: (reply) => { clearTimeout(timer); resolve(reply); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
    });
  }

  property(name, value) {
    return this.call(name, value === undefined ? [] : [value], { kind: 'property' });
  }

  // The first event of that name at or after position from of the event list.
  async waitEvent(name, from, limit = 60000) {
    const deadline = performance.now() + limit;
    for (;;) {
      const found = this.events.slice(from).find((e) => e.event === name);
      if (found) return found;
      if (this.closed) throw new Error(`${name}: socket closed before the event`);
      const left = deadline - performance.now();
      if (left <= 0) throw new Error(`${name}: no event within ${limit} ms`);
      await new Promise((wake) => {
        this.eventWaiters.push(wake);
        setTimeout(wake, left);
      });
    }
  }

  eventNames(from) {
    return this.events.slice(from).map((e) => e.event);
  }
}
