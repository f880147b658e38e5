// What the page tests share: the page's files served from 127.0.0.1 under the app's
// content-security policy, Debian's Chromium driven headless, a page with its clock under the
// test's control, a recording stand-in for the window's bridge, and unit views to feed it.
//
//     const { page } = pageSuite();           // one server and browser for the test file
//     test('...', () =>
//       page({ bridge: { list_units: { result: [view()] } } }, async (p) => {
//         await p.settle();                   // run the page's clock on: timers, frames
//         const calls = await p.calls();      // what the page asked of the bridge
//         await p.emit('unit', view({ name: 'Wedge 9' }));
//       }));                                  // then: no script error, no policy violation
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const FRONTEND = fileURLToPath(new URL('../../gui/frontend/', import.meta.url));

// The policy the app serves its page with, less the window's own command channels.
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Every file of the page, as the window compiles in whatever stands in its folder.
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};
const FILES = Object.fromEntries(
  fs
    .readdirSync(FRONTEND)
    .map((name) => [`/${name}`, TYPES[path.extname(name)] ?? 'application/octet-stream']),
);
export const PAGE_FILES = Object.keys(FILES);

export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    const file = pathname === '/' ? '/index.html' : pathname;
    requests.push(pathname);
    const type = FILES[file];
    if (!type) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': type,
      'content-security-policy': CSP,
      'x-content-type-options': 'nosniff',
      'cache-control': 'no-store',
    });
    res.end(fs.readFileSync(path.join(FRONTEND, file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// How long a page may take for a step (a load, a click, a control to appear) before the test
// fails as hung.
const LIMIT = 300_000;

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: LIMIT,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // These leave out the spare renderer made beside a page's and the one the blank page
      // starts in, a fifth of a new page's start.
      '--disable-site-isolation-trials',
      '--disable-features=site-per-process,IsolateOrigins,SpareRendererForSitePerProcess',
    ],
  });
}

// Stands in for the window's bridge before the page's scripts run. `answers` maps a command
// to {result} or {error}, with `delay` (ms of the page's clock) for an answer that takes time;
// a command without an answer resolves null. Tests change answers and emit events through
// `window.__bridge`.
function fakeBridge(answers) {
  const bridge = {
    answers,
    calls: [],
    listens: [],
    handlers: {},
    attention: [],
    emit(event, payload) {
      for (const handler of bridge.handlers[event] ?? []) handler({ event, payload });
    },
  };
  window.__bridge = bridge;
  window.kavrelBridge = {
    invoke(command, args) {
      bridge.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      const answer = bridge.answers[command];
      const settle = () => {
        if (answer && 'error' in answer) return Promise.reject(answer.error);
        return Promise.resolve(
          answer && 'result' in answer ? JSON.parse(JSON.stringify(answer.result)) : null,
        );
      };
      if (!answer?.delay) return settle();
      return new Promise((resolve) => setTimeout(resolve, answer.delay)).then(settle);
    },
    listen(event, handler) {
      bridge.listens.push(event);
      (bridge.handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
    requestAttention(kind) {
      bridge.attention.push(kind);
    },
  };
}

function seedStorage(items) {
  // Only before the test's first load, so that a reload sees what the page wrote.
  if (sessionStorage.getItem('__seeded')) return;
  sessionStorage.setItem('__seeded', '1');
  for (const [key, text] of Object.entries(items)) localStorage.setItem(key, text);
}

function watchFaults() {
  window.__faults = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__faults.push(`policy: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

// The browser's own frames, kept before the page's clock, once installed, stands in for them: a
// promise that holds until one frame has been drawn whole after the call.
function keepFrames() {
  const frame = window.requestAnimationFrame.bind(window);
  window.__drawn = () => new Promise((resolve) => frame(() => frame(resolve)));
}

export const START = new Date('2025-06-01T12:00:00Z');

// Opens the page. Options: query (text after "?"), storage (key -> stored text), bridge
// (answers; without it the preview back end runs), random (a fixed Math.random value),
// viewport, reducedMotion, clock (false: the page keeps real time), init (functions, each run in
// the page before its own scripts; each is sent as its source, so it can use nothing outside).
//
// The browser's one page is handed from test to test, as a new page is a renderer started anew,
// which costs several loads of the page. Playwright sets the context back for each (other pages
// closed, cookies, storage and cache cleared, the clock taken out, viewport and media set anew),
// and what a test added through it (init scripts, routes, listeners) is dropped when it lets go.
// So a browser has one such page at a time; a test wanting another makes a context of its own.
export async function openPage(browser, server, options = {}) {
  if (options.bridge) {
    assert.deepEqual(answerFaults(options.bridge), [], 'the answers depart from the records');
  }
  const context = await browser._newContextForReuse({
    viewport: options.viewport ?? { width: 1360, height: 860 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  try {
    return await preparePage(browser, context, server, options);
  } catch (error) {
    // Half set up, it would pass this test's scripts and routes on to the next.
    await context.close();
    throw error;
  }
}

async function preparePage(browser, context, server, options) {
  // Every wait here is for a condition; the limit only ends a hang. Playwright's own 30 s, for a
  // page to load or a control to appear, an overloaded machine has been seen to pass.
  context.setDefaultTimeout(LIMIT);
  const requests = [];
  const faults = [];
  // Nothing may leave for anywhere but the page's own origin.
  await context.route('**/*', (route) =>
    route.request().url().startsWith(`${server.origin}/`) ? route.continue() : route.abort(),
  );
  await context.addInitScript(watchFaults);
  await context.addInitScript(keepFrames);
  if (options.storage) await context.addInitScript(seedStorage, options.storage);
  if (options.random !== undefined) {
    await context.addInitScript((value) => {
      Math.random = () => value;
    }, options.random);
  }
  if (options.bridge) await context.addInitScript(fakeBridge, options.bridge);
  for (const script of [options.init ?? []].flat()) await context.addInitScript(script);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => faults.push(`error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') faults.push(`console: ${message.text()}`);
  });
  if (options.clock !== false) {
    // Time stands still but for the test's own steps. The installed clock runs in real time
    // until it is paused, and pausing cannot go back: a loaded machine may take seconds between
    // the two, and nothing has loaded yet that a longer jump could wake.
    await page.clock.install({ time: START.getTime() - 60_000 });
    await page.clock.pauseAt(START);
  }
  await page.goto(`${server.origin}/index.html${options.query ? `?${options.query}` : ''}`);
  const p = {
    page,
    context,
    requests,
    // Runs the page's clock on, so timers fire, promises settle and frames draw.
    settle: (ms = 50) => (options.clock === false ? page.waitForTimeout(ms) : page.clock.runFor(ms)),
    // Waits until the page's animations that end have ended (the drawer sliding in, a toast
    // rising): they run in the browser's own time, not on the page's clock, and a box read while
    // one runs is off by where it stands.
    still: () =>
      page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
            .map((a) => a.finished.catch(() => {})),
        ),
      ),
    calls: () => page.evaluate(() => window.__bridge.calls),
    async emit(event, payload) {
      await page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
      await this.settle();
    },
    texts: (selector) => page.locator(selector).allTextContents(),
    storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    // Script errors, warnings and policy violations so far, which are then forgotten.
    async takeFaults() {
      const inPage = await page.evaluate(() => window.__faults.splice(0));
      return [...faults.splice(0), ...inPage];
    },
    async assertClean() {
      assert.deepEqual(await this.takeFaults(), []);
    },
    // Hands the page on to the next test. Left paused, the clock is resumed by Playwright itself as
    // the test lets go, in the background: should the next test's reset come first, that resume
    // outlives the clock it was for, and the next test's clock is never put in.
    async close() {
      try {
        if (options.clock !== false) await page.clock.resume();
        await browser._disconnectFromReusedContext('the test is over');
      } catch (error) {
        await context.close();
        throw error;
      }
    },
    // After a test that failed nothing of its page is handed on: the next test starts a new one.
    discard: () => context.close(),
  };
  await p.settle(100);
  // A page the browser has not drawn yet has not laid out what it keeps out of view until it is
  // seen (the lanes' content-visibility): a test would read boxes that change under it.
  await page.evaluate(() => window.__drawn());
  return p;
}

const CHANNELS = [36, 40, 44, 48, 149, 153, 157, 161, 165];

// A unit view as the back end writes it: an online receiver linked to transmitter A on 149,
// unless the overrides say otherwise.
export function view(overrides = {}) {
  const id = overrides.id ?? '10.0.0.20:10001';
  return {
    id,
    address: id.replace(/:10001$/, ''),
    demo: false,
    online: true,
    connecting: false,
    error: null,
    name: null,
    kind: 'RX',
    firmware: { hmi: '4.0', kavrel: '1.6', protocol: '4.0' },
    features: { mute: true, zone: true, rxAttenuator: true, autoReboot: true, temperature: true },
    channel: 149,
    zone: { value: 1, name: 'USA' },
    link: 'linked',
    linkMac: MAC_A,
    tpc: null,
    battery: { percent: 80, charging: false, external: false },
    temperature: { raw: 1500, class: 'normal' },
    mute: false,
    rxAttenuator: false,
    autoReboot: false,
    dravel: false,
    interface: 'Analog',
    interfaceConnected: true,
    delay: { samples: 0, active: false, ms: 0 },
    signal: { tx: { level: 40, loss: 'none' }, rp: { level: 0, loss: 'none' } },
    channels: CHANNELS.map((channel) => ({ channel, allowed: channel !== 36, note: null, tpc: [-3, 10] })),
    ...overrides,
  };
}

// The records the page reads, in the keys and order the back end writes them, which the back
// end's tests read too, so a key added on one side fails until the other has it: "unit",
// "wifi", "nearby", "wifiOutcomes", "linkOutcomes", "update". A record is true for a plain value,
// the keys of an object, or a list holding the keys of its items; an object or a list may be
// null. Beside them, "commands": the back end's commands, each with the record it answers with
// (a list of one name: a list of those records; null: none of them); "zones": each zone as a
// unit view shows it and its channel plan; and "addresses": what add_unit makes of a typed
// address (its unit's id and shown address) or the words it refuses it with (id null).
export const RECORDS = JSON.parse(fs.readFileSync(new URL('./records.json', import.meta.url), 'utf8'));

function shapeFaults(value, shape, where) {
  if (shape === true || value === null) return [];
  if (Array.isArray(shape)) {
    if (!Array.isArray(value)) return [`${where} is not a list`];
    return value.flatMap((item, i) => shapeFaults(item, shape[0], `${where}[${i}]`));
  }
  if (typeof value !== 'object' || Array.isArray(value)) return [`${where} is not an object`];
  const keys = Object.keys(value).join(',');
  const want = Object.keys(shape).join(',');
  if (keys !== want) return [`${where} has ${keys}; the page reads ${want}`];
  return Object.keys(shape).flatMap((key) => shapeFaults(value[key], shape[key], `${where}.${key}`));
}

// Where a value departs from the record `name`: one line per place, none when it fits.
export function recordFaults(value, name = 'unit') {
  return shapeFaults(value, RECORDS[name], name);
}

// The record each command answers with.
function answerShape(record) {
  if (record === null) return true;
  return Array.isArray(record) ? [RECORDS[record[0]]] : RECORDS[record];
}

// Where the answers a test gives the recording bridge depart from the commands and records the
// back end has, so that the tests' own units, modules and outcomes stay what the app could
// answer.
export function answerFaults(answers) {
  return Object.entries(answers).flatMap(([command, answer]) => {
    if (!Object.hasOwn(RECORDS.commands, command)) return [`${command} is no command of the back end`];
    return answer && 'result' in answer
      ? shapeFaults(answer.result, answerShape(RECORDS.commands[command]), command)
      : [];
  });
}

// A transmitter view: online, on 149, its own radio address as link MAC.
export function txView(overrides = {}) {
  return view({
    id: '10.0.0.10:10001',
    kind: 'TX',
    tpc: 5,
    delay: null,
    signal: null,
    rxAttenuator: null,
    ...overrides,
  });
}

// An update view: a copy that manages its updates, idle, on 0.1.1.
export function updateView(overrides = {}) {
  return {
    version: '0.1.1',
    managed: true,
    phase: 'idle',
    percent: 0,
    target: null,
    ready: null,
    appliesOnExit: false,
    error: null,
    ...overrides,
  };
}

export const MAC_A = '02:4B:41:56:00:01';
export const MAC_B = '02:4B:41:56:00:05';

// A unit's Wi-Fi module as wifi_status reports it: joined to one of its two saved networks.
export const WIFI = {
  moduleFirmware: 'Aug 12 2016',
  apSsid: 'KAVREL-RX-0001',
  apChannel: '6',
  apVisible: true,
  apSecured: true,
  connectedTo: 'Office',
  saved: ['Office', 'Guest'],
  maxSaved: 4,
  viaOwnAp: false,
};

// One unit's outcome of a wifi_apply that changed nothing and met no error: a test spreads it
// and names what its unit met.
export const WIFI_OUTCOME = {
  id: '10.0.0.21:10001',
  error: null,
  saved: null,
  leaving: null,
  apChecked: false,
  disconnected: false,
  restart: 'notNeeded',
  restartError: null,
};

// What the drawer's head is headed with: the open unit's name field (its name, or empty), or a
// panel's title.
export async function drawerHeading(p) {
  const field = p.page.locator('#drawer .drawer__name');
  return (await field.count()) ? field.inputValue() : p.page.textContent('#drawer .drawer__title');
}

// Opens a page, runs the body, checks that the page raised no fault, and hands the page on.
export async function usePage(browser, server, options, body) {
  const p = await openPage(browser, server, options);
  let passed = false;
  try {
    await body(p);
    await p.assertClean();
    passed = true;
  } finally {
    await (passed ? p.close() : p.discard());
  }
}

// One server and one browser for a test file, started before its tests and closed after them;
// `page` gives each test the page as if new (own storage, scripts, clock and size).
export function pageSuite() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return {
    page: (options, body) => usePage(shared.browser, shared.server, options, body),
    browser: () => shared.browser,
  };
}
