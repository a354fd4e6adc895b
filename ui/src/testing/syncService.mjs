// A stand-in for the account and sync service, for tests: plain http and ws
// on 127.0.0.1 at a free port, nothing else.
//
// In-process:  const service = await start({ lifetimeMs });  service.base ...
// As a program: node syncService.mjs [lifetimeMs]
//   prints its base address on the first line, then takes controls as JSON
//   lines on stdin ({"id":1,"control":"account","args":{...}}) and answers
//   each with {"id":1,"ok":true,"value":...} or {"id":1,"ok":false,"error":".."}.
// It ends after its lifetime (default 10 minutes), on close(), or when its
// standard input closes.
//
// The service: accounts (e-mail matched ignoring case), bearer tokens, docs
// per account and app, one change counter per account (so another account's
// numbers may lie below those an installation has seen). Each request
// is handled whole when it arrives (a pull is one snapshot). Every answer,
// errors included, carries the CORS headers a page needs, so the page sees
// the status instead of a network failure.
//
//   POST /auth/login {email, pass, label}  200 {token, email} | 401 "bad credentials"
//   POST /auth/logout                      revokes the token, closes its sockets
//   GET  /auth/me                          200 {email}
//   GET  /apps/{app}/docs[?since=N]        {docs, seq}: docs with seq >= N, ascending
//   PUT  /apps/{app}/docs/{id} {data, baseRev?}   200 {rev, seq} | 409 {rev, seq}
//   DELETE /apps/{app}/docs/{id}           200 {seq} | 404 "{}"
//   GET  /ws?token=T                       socket; {t:"sub", app} subscribes to
//                                          {t:"change"|"del", app, seq}
// Past OPTIONS and login, a request without a live token gets 401.
//
// Controls (the same names as methods of control(name, args)):
//   account {email, pass, counter?}    adds an account; its change counter
//                                      starts at `counter` (default 0)
//   token {email}                      a new live token of the account
//   put {email, app, id, data}         a doc written by another installation
//   delete {email, app, id}            a doc deleted by another installation
//   docs {email, app}                  the docs as stored, tombstones included
//   log / clearLog                     requests: {method, path, headers, body}
//   revoke {token} | {email}           the token(s) answer 401 from now on
//   dropSockets {email?, token?}       closes sockets (all, the account's, the token's)
//   refuseUpgrades {n}                 the next n socket upgrades get 503
//   script {method, path, answers}     the next requests whose path starts with
//                                      `path` get these answers ({status, body})
//   hold {method, path} / release      the next such answer waits for release
//   held                               how many answers wait for release
//   frame {email?, data}               sends raw text to sockets
//   subscribers {email, app}           how many sockets listen to that app
import { randomBytes } from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';

const MAX_BODY = 8 * 1024 * 1024;
const DOCS_PATH = /^\/apps\/([^/]+)\/docs(?:\/([^/]+))?$/;

class HttpError extends Error {
  constructor(status, body) {
    super(body);
    this.status = status;
    this.body = body;
  }
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    throw new HttpError(400, 'bad json');
  }
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, 'too large'));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

export async function start({ lifetimeMs = 10 * 60 * 1000 } = {}) {
  const accounts = new Map(); // lower-cased e-mail -> {email, pass, counter}
  const tokens = new Map(); // token -> {email, live}
  const spaces = new Map(); // `${email}\n${app}` -> Map(id -> doc)
  const sockets = new Set(); // {ws, email, token, apps}
  const log = [];
  const scripts = [];
  const holds = [];
  const held = [];
  let refusals = 0;

  const accountOf = (email) => {
    const account = accounts.get(String(email).toLowerCase());
    if (!account) throw new HttpError(404, `no account ${email}`);
    return account;
  };
  const space = (email, app) => {
    const key = `${email}\n${app}`;
    if (!spaces.has(key)) spaces.set(key, new Map());
    return spaces.get(key);
  };
  const newRev = (seq) => `${seq}-${randomBytes(6).toString('hex')}`;
  const newToken = (email) => {
    const token = randomBytes(24).toString('base64url');
    tokens.set(token, { email, live: true });
    return token;
  };

  function notify(email, app, t, seq) {
    const text = JSON.stringify({ t, app, seq });
    for (const socket of sockets) if (socket.email === email && socket.apps.has(app)) socket.ws.send(text);
  }

  // The next change number of the account of that (stored) e-mail.
  const nextSeq = (email) => ++accountOf(email).counter;

  function writeDoc(email, app, id, data) {
    const seq = nextSeq(email);
    const doc = { id, rev: newRev(seq), seq, data };
    space(email, app).set(id, doc);
    notify(email, app, 'change', seq);
    return { rev: doc.rev, seq };
  }

  function deleteDoc(email, app, id) {
    const docs = space(email, app);
    const doc = docs.get(id);
    if (!doc || doc.deleted) return null;
    const seq = nextSeq(email);
    docs.set(id, { id, rev: newRev(seq), seq, deleted: true });
    notify(email, app, 'del', seq);
    return { seq };
  }

  function closeSockets(match) {
    for (const socket of [...sockets]) {
      if (!match(socket)) continue;
      sockets.delete(socket);
      socket.ws.terminate();
    }
  }

  // The answer to one request: [status, body text].
  async function answer(method, url, headers, bodyText) {
    if (method === 'POST' && url.pathname === '/auth/login') {
      const { email, pass } = parseJson(bodyText) ?? {};
      const account = accounts.get(String(email).toLowerCase());
      if (!account || account.pass !== pass) return [401, 'bad credentials'];
      return [200, JSON.stringify({ token: newToken(account.email), email: account.email })];
    }
    const bearer = /^Bearer (.+)$/.exec(headers.authorization ?? '')?.[1];
    const session = bearer && tokens.get(bearer);
    if (!session?.live) return [401, 'unauthorized'];
    const { email } = session;

    if (method === 'POST' && url.pathname === '/auth/logout') {
      session.live = false;
      closeSockets((socket) => socket.token === bearer);
      return [200, '{}'];
    }
    if (method === 'GET' && url.pathname === '/auth/me') return [200, JSON.stringify({ email })];

    const route = DOCS_PATH.exec(url.pathname);
    if (!route) return [404, 'not found'];
    const app = decodeURIComponent(route[1]);
    if (route[2] === undefined) {
      if (method !== 'GET') return [405, 'method not allowed'];
      const sinceText = url.searchParams.get('since');
      if (sinceText !== null && !/^\d+$/.test(sinceText)) return [400, 'bad since'];
      const since = sinceText === null ? 0 : Number(sinceText);
      const docs = [...space(email, app).values()].filter((doc) => doc.seq >= since).sort((a, b) => a.seq - b.seq);
      return [200, JSON.stringify({ docs, seq: accountOf(email).counter })];
    }
    let id;
    try {
      id = decodeURIComponent(route[2]);
    } catch {
      return [400, 'bad id'];
    }
    const docs = space(email, app);
    const current = docs.get(id);
    if (method === 'PUT') {
      const body = parseJson(bodyText);
      if (typeof body !== 'object' || body === null || !('data' in body)) return [400, 'no data'];
      const { baseRev } = body;
      const fits = !current
        || (current.deleted ? baseRev === undefined || String(baseRev) === String(current.seq) : baseRev === current.rev);
      if (!fits) return [409, JSON.stringify({ rev: current.rev, seq: current.seq })];
      return [200, JSON.stringify(writeDoc(email, app, id, body.data))];
    }
    if (method === 'DELETE') {
      const done = deleteDoc(email, app, id);
      return done ? [200, JSON.stringify(done)] : [404, '{}'];
    }
    return [405, 'method not allowed'];
  }

  const takeFirst = (list, method, path) => {
    const index = list.findIndex((entry) => (entry.method ?? method) === method && path.startsWith(entry.path ?? ''));
    return index < 0 ? null : list[index];
  };

  async function serve(request, response) {
    const origin = request.headers.origin;
    const reply = (status, body, extra = {}) => {
      const headers = { 'cache-control': 'no-store', vary: 'Origin', ...extra };
      if (origin) headers['access-control-allow-origin'] = origin;
      response.writeHead(status, headers);
      response.end(body);
    };
    let bodyText = '';
    try {
      bodyText = await readBody(request);
    } catch (error) {
      return reply(error.status ?? 400, error.body ?? 'bad request');
    }
    const url = new URL(request.url, 'http://127.0.0.1');
    log.push({ method: request.method, path: request.url, headers: { ...request.headers }, body: bodyText });
    if (request.method === 'OPTIONS') {
      return reply(204, '', {
        'access-control-allow-methods': 'GET, POST, PUT, DELETE',
        'access-control-allow-headers': 'authorization, content-type',
        'access-control-max-age': '600',
      });
    }
    const script = takeFirst(scripts, request.method, url.pathname);
    if (script) {
      const next = script.answers.shift();
      if (script.answers.length === 0) scripts.splice(scripts.indexOf(script), 1);
      return reply(next.status, next.body ?? '');
    }
    let status;
    let body;
    try {
      [status, body] = await answer(request.method, url, request.headers, bodyText);
    } catch (error) {
      if (!(error instanceof HttpError)) throw error;
      [status, body] = [error.status, error.body];
    }
    const hold = takeFirst(holds, request.method, url.pathname);
    if (hold) {
      holds.splice(holds.indexOf(hold), 1);
      held.push(() => reply(status, body));
      return;
    }
    reply(status, body);
  }

  const server = http.createServer((request, response) => {
    serve(request, response).catch((error) => {
      response.writeHead(500);
      response.end(String(error));
    });
  });
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_BODY });
  server.on('upgrade', (request, stream, head) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    log.push({ method: 'GET', path: request.url, headers: { ...request.headers }, body: '' });
    const refuse = (status, text) => {
      stream.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (url.pathname !== '/ws') return refuse(404, 'Not Found');
    if (refusals > 0) {
      refusals -= 1;
      return refuse(503, 'Service Unavailable');
    }
    const token = url.searchParams.get('token');
    const session = token && tokens.get(token);
    if (!session?.live) return refuse(401, 'Unauthorized');
    wss.handleUpgrade(request, stream, head, (ws) => {
      const socket = { ws, email: session.email, token, apps: new Set() };
      sockets.add(socket);
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        try {
          const message = JSON.parse(String(data));
          if (message?.t === 'sub' && typeof message.app === 'string') socket.apps.add(message.app);
        } catch {
          // Anything else is ignored.
        }
      });
      ws.on('close', () => sockets.delete(socket));
      ws.on('error', () => sockets.delete(socket));
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const base = `http://127.0.0.1:${port}`;

  const controls = {
    account({ email, pass, counter = 0 }) {
      accounts.set(String(email).toLowerCase(), { email, pass, counter });
      return null;
    },
    token: ({ email }) => newToken(accountOf(email).email),
    put: ({ email, app, id, data }) => writeDoc(accountOf(email).email, app, id, data),
    delete: ({ email, app, id }) => deleteDoc(accountOf(email).email, app, id),
    docs: ({ email, app }) => [...space(accountOf(email).email, app).values()].sort((a, b) => a.seq - b.seq),
    log: () => log.slice(),
    clearLog() {
      log.length = 0;
      return null;
    },
    revoke({ token, email }) {
      for (const [value, session] of tokens) {
        if (value === token || (email !== undefined && session.email === accountOf(email).email)) session.live = false;
      }
      return null;
    },
    dropSockets({ email, token } = {}) {
      const owner = email === undefined ? undefined : accountOf(email).email;
      closeSockets((socket) => (owner === undefined || socket.email === owner) && (token === undefined || socket.token === token));
      return null;
    },
    refuseUpgrades({ n }) {
      refusals = n;
      return null;
    },
    script({ method, path, answers }) {
      scripts.push({ method, path, answers: [...answers] });
      return null;
    },
    hold({ method, path }) {
      holds.push({ method, path });
      return null;
    },
    release() {
      for (const send of held.splice(0)) send();
      return null;
    },
    held: () => held.length,
    frame({ email, data }) {
      const owner = email === undefined ? undefined : accountOf(email).email;
      for (const socket of sockets) if (owner === undefined || socket.email === owner) socket.ws.send(data);
      return null;
    },
    subscribers: ({ email, app }) =>
      [...sockets].filter((socket) => socket.email === accountOf(email).email && socket.apps.has(app)).length,
  };

  let closing = null;
  // Resolves once the service has ended, however it ended.
  const close = () =>
    (closing ??= new Promise((resolve) => {
      clearTimeout(lifetime);
      for (const socket of sockets) socket.ws.terminate();
      sockets.clear();
      for (const send of held.splice(0)) send();
      server.close(() => resolve());
      server.closeAllConnections();
    }));
  let ended;
  const endedPromise = new Promise((resolve) => {
    ended = resolve;
  });
  const lifetime = setTimeout(() => close().then(ended), lifetimeMs);
  lifetime.unref();

  return {
    base,
    port,
    close: () => close().then(ended),
    ended: endedPromise,
    control(name, args = {}) {
      if (!Object.hasOwn(controls, name)) throw new Error(`no control ${name}`);
      return controls[name](args);
    },
  };
}

// As a program: see the top.
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const lifetimeMs = process.argv[2] ? Number(process.argv[2]) : undefined;
  const service = await start({ lifetimeMs });
  console.log(service.base);
  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    let request;
    try {
      request = JSON.parse(line);
      const value = service.control(request.control, request.args);
      console.log(JSON.stringify({ id: request.id, ok: true, value: value ?? null }));
    } catch (error) {
      console.log(JSON.stringify({ id: request?.id, ok: false, error: error.message }));
    }
  });
  input.on('close', () => service.close());
  await service.ended;
  process.exit(0);
}
