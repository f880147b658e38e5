// Screenshots of the page in the browser preview, for looking at the board as a person sees
// it: node tests/page/shots.mjs [folder] (default build/page-shots).
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, startServer } from './harness.mjs';

const folder = path.resolve(process.argv[2] ?? 'build/page-shots');
fs.mkdirSync(folder, { recursive: true });

const scenes = [
  { name: 'empty', query: '' },
  { name: 'demo', query: 'demo' },
  { name: 'demo-topbar', query: 'demo', clip: { x: 0, y: 0, width: 1360, height: 140 } },
  { name: 'demo-selected', query: 'demo&select=Wedge 2' },
  { name: 'narrow', query: 'demo&select=Stage left', viewport: { width: 1000, height: 760 } },
  { name: 'minimum', query: 'demo', viewport: { width: 980, height: 620 } },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const scene of scenes) {
    const p = await openPage(browser, server, { query: scene.query, viewport: scene.viewport, random: 0.5 });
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
