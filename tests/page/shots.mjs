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
];

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const scene of scenes) {
    const p = await openPage(browser, server, { ...scene, random: 0.5 });
    await p.settle(500);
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
