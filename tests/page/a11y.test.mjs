// axe-core's checks of names, roles, landmarks, headings and text contrast, run on the page in
// each state a user meets, at the default width and at a narrow one: the board, a receiver's
// drawer, a selected transmitter, both panels, the alerts, an offline unit and every question
// the page asks. The control a state is about is brought into view first, as the keyboard
// brings it: axe judges no colours below a scrolling box's fold.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import { pageSuite, START } from './harness.mjs';

const { page } = pageSuite();
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The rules that fail and where, as "rule: element", and whether axe judged the contrast of the
// element `checked` (a selector) at all; axe waits on timers, so the page's clock is run on
// until it answers.
async function axeRun(p, checked) {
  await p.page.evaluate(
    ([source, checked]) => {
      (0, eval)(source);
      window.__axe = null;
      axe.run(document, { resultTypes: ['violations', 'passes'] }).then((r) => {
        // A unit that stopped answering is drawn dimmed on purpose; the rest must read, and so
        // must the words that say it stopped.
        const dimmed = (n) => {
          const el = document.querySelector(n.target[0]);
          return el?.closest('.strip--offline, .lane--offline > .tx') && el.textContent !== 'Not responding';
        };
        const contrast = [...r.violations, ...r.passes].find((v) => v.id === 'color-contrast');
        const judged = new Set((contrast?.nodes ?? []).map((n) => document.querySelector(n.target[0])));
        window.__axe = {
          faults: r.violations.flatMap((v) =>
            v.nodes
              .filter((n) => v.id !== 'color-contrast' || !dimmed(n))
              .map((n) => `${v.id}: ${n.target.join(' ')}`),
          ),
          judged: !checked || [...document.querySelectorAll(checked)].every((el) => judged.has(el)),
        };
      });
    },
    [AXE, checked],
  );
  for (let i = 0; i < 400; i++) {
    const result = await p.page.evaluate(() => window.__axe);
    if (result) return result;
    await p.settle(50);
  }
  throw new Error('axe gave no answer');
}

const poke = (name, changes) => (p) => p.page.evaluate(([n, c]) => kavrelPreview.poke(n, c), [name, changes]);
const press =
  (role, name, key = 'Enter') =>
  (p) =>
    p.page.getByRole(role, { name, exact: typeof name === 'string' }).press(key);
const fill = (role, name, text) => (p) => p.page.getByRole(role, { name, exact: true }).fill(text);
const scrollTo = (role, name) => (p) =>
  p.page.getByRole(role, { name, exact: true }).scrollIntoViewIfNeeded();
// Saves networks and an access point password on Wedge 2's simulated Wi-Fi module, so that its
// drawer offers Forget and Remove password. The module answers on the page's clock, which the
// steps run on.
const wifiSaved = (p) =>
  p.page.evaluate(() => {
    kavrelPreview.invoke('wifi_apply', {
      ids: ['127.0.0.1:52002'],
      plan: {
        networks: [{ ssid: 'Office', passphrase: 'office-pass' }],
        apPassphrase: 'secret-pass',
        restart: false,
      },
    });
  });
const openWedge2 = (p) => p.page.locator('#board [data-id]', { hasText: 'Wedge 2' }).press('Enter');
// A saved setup in which Wedge 1 had another name, so that restoring it makes a change.
const KITS = {
  'kavrel.kits': JSON.stringify([
    {
      name: 'Main hall',
      at: START.getTime() - 3_600_000,
      units: [{ kind: 'RX', name: 'Wedge one', address: '127.0.0.1:52001', link: null }],
    },
  ]),
};
const QUESTION = '[data-act="confirm"], [data-act="cancel"]';

// [state, page query, stored setups, steps, the controls (a selector) whose contrast must be
// judged]
// prettier-ignore
const scenes = [
  ['the board', 'demo', null, [], null],
  ['a receiver’s drawer', 'demo&select=Wedge 2', null, [], null],
  ['a receiver’s drawer at its Restart unit', 'demo&select=Wedge 2', null, [scrollTo('button', 'Restart unit')],
    '[data-key="reboot"]'],
  ['a selected transmitter, under the pointer', 'demo&select=Stage left', null,
    [(p) => p.page.hover('.tx[aria-current="true"]')], null],
  ['a long name read whole with the focus', 'demo', null,
    [poke('Balcony repeater', { name: 'Balcony repeater, left side of the house' }),
      (p) => p.page.locator('#board [data-id]', { hasText: 'Balcony repeater' }).focus()], null],
  ['the Wi-Fi setup panel', 'demo&panel=wifi', null, [], null],
  ['the setups panel', 'demo&panel=kits', null, [], null],
  ['the alerts', 'demo', null,
    [poke('Wedge 1', { online: false }), poke('Spare', { battery: { percent: 5, charging: false, external: false } })], null],
  ['an offline receiver and transmitter', 'demo', null,
    [poke('Wedge 1', { online: false }), poke('Drum riser', { online: false })], null],
  ['the question Restart the unit now?', 'demo&select=Wedge 2', null, [press('button', 'Restart unit')], QUESTION],
  ['the question Turn Dravel on and restart?', 'demo&select=Wedge 2', null, [press('switch', 'Dravel mode')], QUESTION],
  ['the question Change region?', 'demo&select=Wedge 2', null,
    [(p) => p.page.getByRole('combobox', { name: 'Region' }).selectOption('2')], QUESTION],
  ['the question Restart the Wi-Fi module?', 'demo&select=Wedge 2', null, [press('button', 'Restart Wi-Fi module')], QUESTION],
  ['the question Forget Office?', 'demo', null, [wifiSaved, openWedge2, press('button', 'Forget Office')], QUESTION],
  ['the question Remove the access point’s password?', 'demo', null,
    [wifiSaved, openWedge2, press('button', 'Remove password')], QUESTION],
  ['the Wi-Fi setup’s question Apply', 'demo&panel=wifi', null,
    [fill('textbox', 'Network 1 name', 'Venue'), fill('textbox', 'Network 1 password', 'venue-pass'),
      press('button', 'Apply to 7 units')], QUESTION],
  ['the setups’ question Restore', 'demo&panel=kits', KITS, [press('button', 'Restore Main hall…'),
    (p) => p.page.getByRole('button', { name: /^Make \d+ changes?$/ }).press('Enter')], QUESTION],
  ['the setups’ question Replace', 'demo&panel=kits', KITS,
    [fill('textbox', 'Setup name', 'Main hall'), press('button', 'Save')], QUESTION],
  ['the setups’ question Delete', 'demo&panel=kits', KITS, [press('button', 'Delete Main hall')], QUESTION],
  ['an alert raised and said', 'demo', null, [poke('Wedge 1', { online: false })], '#alerts button'],
  ['the Wi-Fi setup’s error after Apply', 'demo&panel=wifi', null,
    [press('button', 'Set password'), press('button', 'Apply to 7 units')], '#setup-error'],
  ['the signal history after an arrow key', 'demo&select=Wedge 2', null,
    [press('img', /^Signal history/, 'ArrowLeft')], null],
  ['a receiver’s drawer in linking mode, its channel picked on no transmitter’s colour', 'demo&select=Wedge 2', null,
    [press('switch', 'Linking mode', ' ')], '#drawer .chip[aria-pressed="true"]'],
  ['a transmitter’s drawer after linking', 'demo&select=Stage left', null,
    [(p) => p.page.getByRole('checkbox').first().check(), (p) => p.page.getByRole('button', { name: 'Link 1 unit' }).press('Enter')],
    null],
];

for (const width of [1360, 800]) {
  describe(`at ${width} px`, () => {
    for (const [name, query, storage, steps, checked] of scenes) {
      test(`axe finds nothing on ${name}`, () =>
        page({ query, storage, random: 0.5, viewport: { width, height: 860 } }, async (p) => {
          await p.settle(1500);
          for (const step of steps) {
            await step(p);
            await p.settle(3000);
          }
          await p.still();
          const { faults, judged } = await axeRun(p, checked);
          assert.deepEqual(faults, []);
          assert.ok(judged, `axe judged the contrast of ${checked}`);
        }));
    }
  });
}
