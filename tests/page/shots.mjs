// Screenshots of the page in the browser preview, for looking at the board as a person sees
// it: node tests/page/shots.mjs [folder] (default build/page-shots).
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, MAC_A, MAC_B, openPage, startServer, txView, view } from './harness.mjs';

// A board in every state a strip or lane can show, through the stand-in bridge.
const states = [
  txView({ id: '10.0.0.10:10001', name: 'Main stage', linkMac: MAC_A, channel: 149 }),
  txView({
    id: '10.0.0.11:10001',
    name: 'Side fill',
    linkMac: MAC_B,
    channel: 149,
    link: 'linking',
    mute: true,
  }),
  txView({
    id: '10.0.0.12:10001',
    name: 'Monitor desk',
    linkMac: '02:4B:41:56:00:09',
    channel: 157,
    online: false,
    tpc: -3,
  }),
  view({ id: '10.0.0.20:10001', name: 'Wedge with a very long name indeed' }),
  view({
    id: '10.0.0.21:10001',
    name: 'Wedge weak',
    signal: { tx: { level: 8, loss: 'high' }, rp: { level: 0, loss: 'none' } },
    battery: { percent: 12, charging: false, external: false },
  }),
  view({
    id: '10.0.0.22:10001',
    name: 'Drum fill',
    mute: true,
    delay: { samples: 1200, active: true, ms: 25 },
  }),
  view({ id: '10.0.0.23:10001', name: 'Delay tower', kind: 'RP', linkMac: MAC_B, signal: null }),
  view({ id: '10.0.0.24:10001', name: 'Sub', linkMac: MAC_B, link: 'linking' }),
  view({ id: '10.0.0.25:10001', name: 'Old wedge', online: false, linkMac: '02:4B:41:56:00:09' }),
  view({ id: '10.0.0.26:10001', name: 'Far away', linkMac: '02:4B:41:56:00:77' }),
  view({ id: '10.0.0.27:10001', name: 'Spare', link: 'none', linkMac: null, signal: null }),
  view({
    id: '10.0.0.28:10001',
    kind: null,
    online: false,
    connecting: true,
    name: null,
    battery: null,
    signal: null,
  }),
];

// Ten minutes of a receiver's history with something of everything: a slow dip, a moment of
// packet loss, a lost link and a short silence.
function fillHistory(name) {
  const u = [...state.units.values()].find((unit) => unit.name === name);
  const now = Math.floor(Date.now() / 1000);
  const record = [];
  for (let ago = 599; ago >= 0; ago--) {
    const t = now - ago;
    if (ago <= 420 && ago > 402) record.push({ t, st: 'unlinked', level: null, loss: 'none', via: null });
    else if (ago <= 150 && ago > 143) record.push({ t, st: 'offline', level: null, loss: 'none', via: null });
    else {
      const dip = ago > 230 && ago < 300 ? 26 : 0;
      const level = Math.round(40 + 5 * Math.sin(ago / 23) - dip);
      const loss = ago > 255 && ago < 262 ? (ago === 258 ? 'high' : 'medium') : 'none';
      record.push({ t, st: 'ok', level, loss, via: ago % 97 < 30 ? 'rp' : 'tx' });
    }
  }
  state.history.set(u.id, record);
  state.spark = { id: u.id, frac: 0.43, keys: true };
  render();
}

// Steps in the page, each followed by a turn of the page's clock: a number runs the clock for
// that long, a text clicks that selector, [function, argument] runs the function in the page.
const run = (...steps) =>
  async function (p) {
    for (const step of steps) {
      if (typeof step === 'number') await p.settle(step);
      else if (typeof step === 'string') await p.page.click(step);
      else await p.page.evaluate(step[0], step[1]);
      await p.settle();
    }
  };
const poke = (name, changes) => [([n, c]) => kavrelPreview.poke(n, c), [name, changes]];
const tall = { width: 1360, height: 2300 };
const drawerOnly = (height) => ({ x: 960, y: 0, width: 400, height });

const folder = path.resolve(process.argv[2] ?? 'build/page-shots');
fs.mkdirSync(folder, { recursive: true });

const scenes = [
  { name: 'empty', query: '' },
  { name: 'demo', query: 'demo' },
  { name: 'demo-topbar', query: 'demo', clip: { x: 0, y: 0, width: 1360, height: 140 } },
  { name: 'demo-selected', query: 'demo&select=Wedge 2' },
  { name: 'narrow', query: 'demo&select=Stage left', viewport: { width: 1000, height: 760 } },
  { name: 'minimum', query: 'demo', viewport: { width: 980, height: 620 } },
  { name: 'states', bridge: { list_units: { result: states } }, viewport: { width: 1360, height: 1100 } },
  {
    name: 'summary-list',
    bridge: { list_units: { result: states } },
    clip: { x: 0, y: 0, width: 1360, height: 300 },
    steps: run('#sound-btn', '#summary-more'),
  },
  {
    name: 'drawer-receiver',
    clip: drawerOnly(2300),
    query: 'demo&select=Wedge 2',
    viewport: tall,
    steps: run([fillHistory, 'Wedge 2']),
  },
  {
    name: 'drawer-transmitter',
    clip: drawerOnly(2300),
    query: 'demo&select=Stage left',
    viewport: tall,
    steps: run('[data-key="pick-127.0.0.1:52006"]', '[data-key="reboot"]'),
  },
  {
    name: 'drawer-offline',
    query: 'demo&select=FOH rack',
    steps: run(
      3000,
      poke('FOH rack', { online: false, error: 'connection closed: no reply for 15 s' }),
      2000,
    ),
  },
  {
    name: 'alerts',
    query: 'demo',
    steps: run(
      poke('Spare', { battery: { percent: 12, charging: false, external: false } }),
      3000,
      poke('Wedge 2', { link: 'none', linkMac: null }),
      3000,
      poke('Wedge 1', { online: false }),
      2000,
      poke('FOH rack', { online: false }),
      1000,
      poke('Drum riser', { online: false }),
      3000,
      poke('Wedge 1', { online: true }),
      2000,
      poke('Spare', { battery: { percent: 12, charging: true, external: false } }),
    ),
  },
  {
    name: 'wifi-section',
    clip: drawerOnly(2300),
    query: 'demo&select=Wedge 1',
    viewport: tall,
    steps: run(500, '[data-key="wifi-add"]', '[data-key="wifi-scan"]', 800, '.nearby >> nth=1'),
  },
  {
    name: 'wifi-panel',
    clip: drawerOnly(1500),
    query: 'demo&panel=wifi',
    viewport: { width: 1360, height: 1500 },
    steps: run(
      [() => Object.assign(state.wifiSetup.networks[0], { ssid: 'Office', pass: 'office-pass' })],
      '[data-key="setup-add-net"]',
      [() => Object.assign(state.wifiSetup.networks[1], { ssid: 'Guest', open: true })],
      '[data-key="setup-ap-set"]',
      [() => (state.wifiSetup.apPass = 'rig-password')],
      '[data-key="setup-pick-127.0.0.1:52005"]',
      '[data-key="setup-ask"]',
      '[data-key="setup-yes"]',
      1000,
    ),
  },
  {
    name: 'setups',
    clip: drawerOnly(1500),
    query: 'demo&panel=kits',
    viewport: { width: 1360, height: 1500 },
    steps: run(
      [() => (state.setupPanel.name = 'Main hall')],
      '[data-key="kit-save"]',
      poke('Wedge 1', { name: 'Wedge 1 (spare)' }),
      poke('Drum riser', { channel: 149, tpc: 2 }),
      poke('Wedge 2', { delay: { samples: 0, active: false, ms: 0 } }),
      poke('FOH rack', { online: false }),
      '[data-key="kit-open-0"]',
    ),
  },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const scene of scenes) {
    const p = await openPage(browser, server, { ...scene, random: 0.5 });
    await p.settle(500);
    await scene.steps?.(p);
    // Animations run on the browser's own time, not the page's clock.
    await p.page.waitForTimeout(400);
    const file = path.join(folder, `${scene.name}.png`);
    await p.page.screenshot({ path: file, clip: scene.clip });
    console.log(file);
    await p.close();
  }
} finally {
  await browser.close();
  await server.close();
}
