// The board under load: 256 units through a stand-in bridge (32 transmitters with 7
// receivers each), then one new view per unit per second for 10 s of real time, spread evenly
// over each second. Reports the time of each redraw: the page's own work in the frame, and
// that work with the browser's style and layout that follow it.
//
//     node bench/page_render.mjs [seconds]
import { launchBrowser, MAC_A, openPage, startServer, txView, view } from '../tests/page/harness.mjs';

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

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), worst: sorted[sorted.length - 1] };
};
const ms = (value) => `${value.toFixed(2)} ms`;

const server = await startServer();
const browser = await launchBrowser();
try {
  const p = await openPage(browser, server, { bridge: {}, clock: false });
  await p.page.evaluate(timeFrames);
  const list = units();
  await p.page.evaluate((all) => {
    for (const u of all) window.__bridge.emit('unit', u);
  }, list);
  await p.settle(500);
  const shown = await p.page.locator('#board [data-id]').count();
  await p.page.evaluate(() => {
    window.__frames = [];
  });
  if (process.env.PROFILE) {
    await p.page.evaluate(() => {
      window.__parts = {};
      for (const name of ['renderSummary', 'renderBoard', 'topology', 'patchBlocks']) {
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
  await p.page.evaluate(drive, [list, seconds]);
  if (process.env.PROFILE) {
    const parts = await p.page.evaluate(() => window.__parts);
    for (const [name, values] of Object.entries(parts)) {
      const s = stats(values);
      console.log(`${name}: median ${ms(s.median)}, p95 ${ms(s.p95)}, worst ${ms(s.worst)}`);
    }
  }
  const frames = await p.page.evaluate(() => window.__frames);
  const script = stats(frames.map((f) => f[0]));
  const layout = stats(frames.map((f) => f[1]));
  console.log(`units on the board: ${shown}; redraws in ${seconds} s: ${frames.length}`);
  console.log(
    `render (script):          median ${ms(script.median)}, p95 ${ms(script.p95)}, worst ${ms(script.worst)}`,
  );
  console.log(
    `render + style and layout: median ${ms(layout.median)}, p95 ${ms(layout.p95)}, worst ${ms(layout.worst)}`,
  );
  const late = frames.filter((f) => f[1] > 16).length;
  console.log(`redraws over 16 ms with style and layout: ${late} of ${frames.length}`);
  console.log(`goal: median under 4 ms, worst under 16 ms`);
  await p.close();
} finally {
  await browser.close();
  await server.close();
}
