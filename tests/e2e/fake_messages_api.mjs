// A scripted stand-in for a model API service that speaks the Anthropic
// Messages API, for the end-to-end tests of the test bridge.
//
// - POST /v1/messages answers with the next scripted reply (see `script`);
//   when the script is used up it answers a plain "end_turn" text reply and
//   counts the request in `unscripted`.
// - GET /v1/models answers a one-page model catalogue (`models`).
// - Every request is recorded in `requests` (method, path, headers, parsed body).
//
// Listens on 127.0.0.1 only, on a port chosen by the system.

import http from 'node:http';

/** A Messages API reply object with the given content blocks. */
export function messageReply(content, stopReason, model = 'fake-model') {
  return {
    id: `msg_${Math.random().toString(16).slice(2)}`,
    type: 'message',
    role: 'assistant',
    model,
    content,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 10 },
  };
}

let toolUseCounter = 0;

/** A reply that asks for one tool, with an optional leading text block. */
export function toolUseReply(name, input, text) {
  toolUseCounter += 1;
  const blocks = [];
  if (text) blocks.push({ type: 'text', text });
  blocks.push({ type: 'tool_use', id: `toolu_e2e_${toolUseCounter}`, name, input });
  return messageReply(blocks, 'tool_use');
}

/**
 * A reply given as JSON text, sent as it is: for bodies that JSON.stringify
 * cannot write, such as values nested deeper than its stack allows.
 */
export function rawReply(text, status = 200) {
  return { status, raw: text };
}

/** A reply that ends the turn with one text block. */
export function endTurnReply(text = '完成。') {
  return messageReply([{ type: 'text', text }], 'end_turn');
}

export async function startFakeMessagesApi() {
  const state = {
    /** Queue of replies: a reply object (answered with status 200), {status, body} or {status, raw}. */
    script: [],
    requests: [],
    unscripted: 0,
    models: [
      { id: 'fake-model', display_name: 'Fake Model' },
      { id: 'fake-model-mini', display_name: null },
    ],
    waiters: [],
  };

  const notify = () => {
    for (const waiter of [...state.waiters]) waiter();
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = { unparsable: text };
      }
      const path = (req.url || '').split('?')[0];
      state.requests.push({ method: req.method, path, url: req.url, headers: req.headers, body, at: Date.now() });
      notify();

      const send = (status, value) => {
        const out = JSON.stringify(value);
        res.writeHead(status, {
          'content-type': 'application/json',
          'content-length': Buffer.byteLength(out),
        });
        res.end(out);
      };

      if (req.method === 'POST' && path === '/v1/messages') {
        const next = state.script.shift();
        if (next === undefined) {
          state.unscripted += 1;
          send(200, endTurnReply('(no scripted reply left)'));
        } else if (next && typeof next.status === 'number' && typeof next.raw === 'string') {
          res.writeHead(next.status, {
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(next.raw),
          });
          res.end(next.raw);
        } else if (next && typeof next.status === 'number' && 'body' in next) {
          send(next.status, next.body);
        } else {
          send(200, next);
        }
        return;
      }
      if (req.method === 'GET' && path === '/v1/models') {
        send(200, { data: state.models, has_more: false, first_id: null, last_id: null });
        return;
      }
      send(404, { type: 'error', error: { type: 'not_found_error', message: `no route ${req.method} ${path}` } });
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    get requests() {
      return state.requests;
    },
    get unscripted() {
      return state.unscripted;
    },
    get models() {
      return state.models;
    },
    /** The recorded POST /v1/messages requests. */
    messageRequests() {
      return state.requests.filter((r) => r.method === 'POST' && r.path === '/v1/messages');
    },
    /** Appends replies to the script. */
    enqueue(...replies) {
      state.script.push(...replies);
    },
    /** Waits until at least `count` Messages requests have arrived. */
    waitForMessageRequests(count, timeoutMs = 30000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = this.messageRequests();
          if (found.length >= count) {
            clearTimeout(timer);
            state.waiters = state.waiters.filter((w) => w !== check);
            resolve(found);
            return true;
          }
          return false;
        };
        const timer = setTimeout(() => {
          state.waiters = state.waiters.filter((w) => w !== check);
          reject(new Error(`fake API: expected ${count} Messages requests, got ${this.messageRequests().length}`));
        }, timeoutMs);
        if (!check()) state.waiters.push(check);
      });
    },
    close() {
      return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      });
    },
  };
}
