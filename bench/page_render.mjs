// The board under load: 256 units through a stand-in bridge (32 transmitters with 7
// receivers each), then one new view per unit per second for 10 s of real time, spread evenly
// over each second. Reports the time of each redraw: the page's own work in the frame, and
// that work with the browser's style and layout that follow it. Then the same again with the
// drawer open on a receiver whose signal history holds the full ten minutes, which the drawer
// draws anew every second and whenever that receiver's view changes.
//
//     node bench/page_render.mjs [seconds]
import { launchBrowser, MAC_A, openPage, startServer, txView, view, WIFI } from '../tests/page/harness.mjs';

const TRANSMITTERS = 32;
const RECEIVERS_EACH = 7;
const seconds = Number(process.argv[2] ?? 10);

function mac(i) {
  return MAC_A.replace(/01$/, (i + 1).toString(16).padStart(2, '0').toUpperCase());
}

function units() {
  const list = [];
  for (let t = 0; t < TRANSMITTERS; t++) {
    const octet = 10 + t;
    list.push(
      txView({
        id: `10.1.${octet}.1:10001`,
        name: `Stage ${t + 1}`,
        linkMac: mac(t),
        channel: [149, 153, 157, 161, 165][t % 5],
      }),
    );
    for (let r = 0; r < RECEIVERS_EACH; r++) {
      list.push(
        view({
          id: `10.1.${octet}.${r + 10}:10001`,
          name: `Wedge ${t + 1}.${r + 1}`,
          linkMac: mac(t),
          signal: { tx: { level: 30 + r, loss: 'none' }, rp: { level: 0, loss: 'none' } },
          delay: { samples: 480 * r, active: r > 0, ms: 10 * r },
        }),
      );
    }
  }
  return list;
}

// In the page: time every animation frame callback, then force the style and layout the
// browser would do right after it.
function timeFrames() {
  const request = window.requestAnimationFrame.bind(window);
  window.__frames = [];
  window.requestAnimationFrame = (callback) =>
    request((time) => {
      const start = performance.now();
      callback(time);
      const script = performance.now();
      void document.body.offsetHeight;
      window.__frames.push([script - start, performance.now() - start]);
    });
}

// In the page: each unit's view changes once a second, the units' turns spread over it.
function drive([list, seconds]) {
  return new Promise((resolve) => {
    const start = performance.now();
    const step = 1000 / list.length;
    let next = 0;
    const timer = setInterval(() => {
      const due = Math.floor((performance.now() - start) / step);
      for (; next <= due && next < list.length * seconds; next++) {
        const u = list[next % list.length];
        if (u.kind === 'TX') u.battery = { ...u.battery, percent: 50 + Math.floor(Math.random() * 50) };
        else u.signal = { tx: { level: 20 + Math.floor(Math.random() * 30), loss: 'none' }, rp: u.signal.rp };
        // The window's bridge hands over a fresh object with every event.
        window.__bridge.emit('unit', structuredClone(u));
      }
      if (next >= list.length * seconds) {
        clearInterval(timer);
        resolve();
      }
    }, 4);
  });
}

// In the page: ten minutes of history for one receiver, with dips, packet loss, a lost link and
// a silence, and its drawer open.
function openDrawer(id) {
  const now = Math.floor(Date.now() / 1000);
  const record = [];
  for (let ago = HISTORY_S - 1; ago >= 0; ago--) {
    const t = now - ago;
    if (ago % 150 < 6)
      record.push({ t, st: ago % 300 < 6 ? 'offline' : 'unlinked', level: null, loss: 'none', via: null });
    else {
      const loss = ago % 45 === 7 ? 'medium' : ago % 90 === 8 ? 'high' : 'none';
      record.push({ t, st: 'ok', level: 20 + ((ago * 7) % 30), loss, via: ago % 60 < 20 ? 'rp' : 'tx' });
    }
  }
  state.history.set(id, record);
  select(id);
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), worst: sorted[sorted.length - 1] };
};
const ms = (value) => `${value.toFixed(2)} ms`;

// Drives the board for the set time and reports the redraws of that time.
async function measure(p, list, what) {
  await p.page.evaluate(() => {
    window.__frames = [];
    for (const values of Object.values(window.__parts ?? {})) values.length = 0;
  });
  await p.page.evaluate(drive, [list, seconds]);
  if (process.env.PROFILE) {
    const parts = await p.page.evaluate(() => window.__parts);
    for (const [name, values] of Object.entries(parts)) {
      if (!values.length) continue;
      const s = stats(values);
      console.log(`  ${name}: median ${ms(s.median)}, p95 ${ms(s.p95)}, worst ${ms(s.worst)}`);
    }
  }
  const frames = await p.page.evaluate(() => window.__frames);
  const script = stats(frames.map((f) => f[0]));
  const layout = stats(frames.map((f) => f[1]));
  console.log(`${what}: redraws in ${seconds} s: ${frames.length}`);
  console.log(
    `  render (script):          median ${ms(script.median)}, p95 ${ms(script.p95)}, worst ${ms(script.worst)}`,
  );
  console.log(
    `  render + style and layout: median ${ms(layout.median)}, p95 ${ms(layout.p95)}, worst ${ms(layout.worst)}`,
  );
  const late = frames.filter((f) => f[1] > 16).length;
  console.log(`  redraws over 16 ms with style and layout: ${late} of ${frames.length}`);
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const p = await openPage(browser, server, { bridge: { wifi_status: { result: WIFI } }, clock: false });
  await p.page.evaluate(timeFrames);
  const list = units();
  await p.page.evaluate((all) => {
    for (const u of all) window.__bridge.emit('unit', u);
  }, list);
  await p.settle(500);
  const shown = await p.page.locator('#board [data-id]').count();
  if (process.env.PROFILE) {
    await p.page.evaluate(() => {
      window.__parts = {};
      for (const name of ['renderSummary', 'renderBoard', 'renderDrawer', 'topology', 'patchBlocks']) {
        const original = window[name];
        window.__parts[name] = [];
        window[name] = (...args) => {
          const start = performance.now();
          const result = original(...args);
          window.__parts[name].push(performance.now() - start);
          return result;
        };
      }
    });
  }
  console.log(`units on the board: ${shown}`);
  await measure(p, list, 'board');
  const open = list.find((u) => u.kind !== 'TX');
  await p.page.evaluate(openDrawer, open.id);
  await p.settle(500);
  const samples = await p.page.evaluate((id) => state.history.get(id).length, open.id);
  const marks = await p.page.locator('#drawer .spark rect').count();
  console.log(`drawer open on ${open.name}: ${samples} s of history, ${marks} marks on its chart`);
  await measure(p, list, 'board and drawer');
  console.log(`goal: median under 4 ms, worst under 16 ms`);
  await p.close();
} finally {
  await browser.close();
  await server.close();
}
