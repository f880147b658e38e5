// axe-core's checks of names, roles, landmarks, headings and text contrast, run on the page in
// each state a user meets: the board, a receiver's drawer, a selected transmitter, both panels
// and the alerts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { pageSuite } from './harness.mjs';

const { page } = pageSuite();
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The rules that fail and where, as "rule: element"; axe waits on timers, so the page's clock
// is run on until it answers.
async function axeFaults(p) {
  await p.page.evaluate((source) => {
    (0, eval)(source);
    window.__axe = null;
    axe.run(document, { resultTypes: ['violations'] }).then((r) => {
      // A unit that stopped answering is drawn dimmed on purpose; the rest must read.
      const dimmed = (n) =>
        document.querySelector(n.target[0])?.closest('.strip--offline, .lane--offline > .tx');
      window.__axe = r.violations.flatMap((v) =>
        v.nodes
          .filter((n) => v.id !== 'color-contrast' || !dimmed(n))
          .map((n) => `${v.id}: ${n.target.join(' ')}`),
      );
    });
  }, AXE);
  for (let i = 0; i < 400; i++) {
    const faults = await p.page.evaluate(() => window.__axe);
    if (faults) return faults;
    await p.settle(50);
  }
  throw new Error('axe gave no answer');
}

const poke = (name, changes) => (p) => p.page.evaluate(([n, c]) => kavrelPreview.poke(n, c), [name, changes]);

// prettier-ignore
const scenes = [
  ['the board', 'demo', []],
  ['a receiver’s drawer', 'demo&select=Wedge 2', []],
  ['a selected transmitter, under the pointer', 'demo&select=Stage left', [(p) => p.page.hover('.tx[aria-current="true"]')]],
  ['the Wi-Fi setup panel', 'demo&panel=wifi', []],
  ['the setups panel', 'demo&panel=kits', []],
  ['the alerts', 'demo', [poke('Wedge 1', { online: false }), poke('Spare', { battery: { percent: 5, charging: false, external: false } })]],
];

for (const [name, query, steps] of scenes)
  test(`axe finds nothing on ${name}`, () =>
    page({ query, random: 0.5 }, async (p) => {
      await p.settle(1500);
      for (const step of steps) {
        await step(p);
        await p.settle(3000);
      }
      const faults = await axeFaults(p);
      assert.deepEqual(faults, []);
    }));
