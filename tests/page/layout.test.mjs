// What lies over what, at every size the window comes in and at a large zoom: the control with
// the focus is never under the drawer, the update card or a bar, and the board and the drawer keep
// room to be used.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, txView, updateView, view } from './harness.mjs';

const { page } = pageSuite();

// A rig as the demo's: two lanes, a repeater, and a unit linked to nothing in a tray below.
const UNITS = [
  txView({ id: '10.0.0.10:10001', name: 'Stage left', linkMac: MAC_A }),
  txView({ id: '10.0.0.11:10001', name: 'Drum riser', linkMac: MAC_B, channel: 157 }),
  view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
  view({ id: '10.0.0.22:10001', name: 'Wedge 2' }),
  view({ id: '10.0.0.23:10001', name: 'Balcony repeater', kind: 'RP' }),
  view({ id: '10.0.0.24:10001', name: 'FOH rack', linkMac: MAC_B, channel: 157 }),
  view({ id: '10.0.0.25:10001', name: 'Spare', link: 'none', linkMac: null, signal: null }),
];
const READY = { update_status: { result: updateView({ phase: 'ready', ready: '0.2.0' }) } };

// What lies on top at the focused control's centre, when that is not the control or inside it.
const coverAtFocus = (p) =>
  p.page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (el.contains(top)) return null;
    const name = (e) =>
      e?.querySelector('.tx__name, .strip__name')?.textContent ??
      (e?.getAttribute('aria-label') || e?.textContent.trim().slice(0, 30));
    return `${name(el)} under ${top ? name(top.closest('[id]')) || top.className : 'nothing (out of the window)'}`;
  });

describe('the focused control is never covered', () => {
  // The smallest window the app opens is 980 x 620; 680 x 430 is its default at 200 % zoom.
  const sizes = [
    [1360, 860],
    [1100, 700],
    [980, 620],
    [800, 600],
    [680, 430],
  ];
  for (const [width, height] of sizes)
    test(`at ${width} x ${height}, with a unit's drawer open and the update card shown`, () =>
      page(
        { bridge: { list_units: { result: UNITS }, ...READY }, viewport: { width, height } },
        async (p) => {
          await p.page.locator('#board [data-id="10.0.0.21:10001"]').press('Enter');
          await p.settle();
          await p.still();
          assert.equal(await p.page.locator('#update').isVisible(), true);
          const covered = [];
          const seen = new Set();
          const step = async (key) => {
            await p.page.keyboard.press(key);
            await p.settle();
            const where = await p.page.evaluate(() => document.activeElement.closest('#board, #drawer')?.id);
            if (!where) return false;
            seen.add(await p.page.evaluate(() => document.activeElement.dataset.id ?? ''));
            const cover = await coverAtFocus(p);
            if (cover) covered.push(`${key}: ${cover}`);
            return where;
          };
          // Back from the drawer through every unit on the board, then on again from the top bar
          // through the board and the drawer.
          while ((await step('Shift+Tab')) !== false);
          await p.page.locator('#demo-btn').focus();
          for (let i = 0; i < 60 && (await step('Tab')) !== false; i++);
          assert.ok(
            UNITS.every((u) => seen.has(u.id)),
            'every unit had the focus',
          );
          assert.deepEqual(covered, []);
        },
      ));

  test('a card that comes while a unit has the focus does not cover it', () =>
    page({ bridge: { list_units: { result: UNITS } }, viewport: { width: 800, height: 600 } }, async (p) => {
      await p.page.locator('#board [data-id="10.0.0.25:10001"]').focus();
      await p.settle();
      assert.equal(await coverAtFocus(p), null);
      await p.emit('update', updateView({ phase: 'ready', ready: '0.2.0' }));
      await p.still();
      await p.page.evaluate(() => window.__drawn());
      assert.equal(await p.page.locator('#update').isVisible(), true);
      assert.equal(await coverAtFocus(p), null);
    }));
});

describe('room at 200 % zoom', () => {
  test('with every bar up, the board and the drawer keep their height and the top bar is whole', () =>
    page(
      {
        bridge: {
          list_units: { result: UNITS.map((u) => ({ ...u, demo: true })) },
          find_units: { result: { answered: 12, leftOut: 3, why: 'the board holds at most 500 units.' } },
        },
        viewport: { width: 680, height: 430 },
      },
      async (p) => {
        await p.page.getByRole('button', { name: 'Find units', exact: true }).press('Enter');
        await p.settle(100);
        await p.emit(
          'storage-lost',
          "Settings will be lost when the app closes: its data folder can't be written.",
        );
        for (const id of ['10.0.0.21:10001', '10.0.0.22:10001', '10.0.0.24:10001']) {
          await p.emit('unit', { ...UNITS.find((u) => u.id === id), demo: true, online: false });
          await p.settle(6000);
        }
        await p.page.locator('#board [data-id="10.0.0.21:10001"]').press('Enter');
        await p.settle();
        await p.still();
        const shown = (selector) => p.page.locator(selector).isVisible();
        for (const bar of ['#demo-bar', '#notice', '#storage-bar', '#drawer'])
          assert.equal(await shown(bar), true, bar);
        assert.equal(await p.page.locator('#alerts .alert').count(), 3);
        // Every control of the top bar lies inside the window, its text whole.
        const cut = await p.page.evaluate(() =>
          [...document.querySelectorAll('.topbar :is(button, input):not([hidden])')]
            .filter((el) => {
              const r = el.getBoundingClientRect();
              return r.left < 0 || r.right > innerWidth || el.scrollWidth > el.clientWidth + 1;
            })
            .map((el) => el.textContent || el.placeholder),
        );
        assert.deepEqual(cut, []);
        // Scrolled down as far as the window goes, the board and the drawer fill most of it, and
        // the drawer's head with its close button shows.
        const room = await p.page.evaluate(() => {
          scrollTo(0, document.scrollingElement.scrollHeight);
          const seen = (el) => {
            const r = el.getBoundingClientRect();
            return Math.round(Math.min(r.bottom, innerHeight) - Math.max(r.top, 0));
          };
          const close = document.querySelector('#drawer .drawer__close').getBoundingClientRect();
          return {
            board: seen(document.querySelector('#board')),
            drawer: seen(document.querySelector('#drawer')),
            close: close.top >= 0 && close.bottom <= innerHeight,
          };
        });
        assert.ok(room.board >= 300 && room.drawer >= 300, JSON.stringify(room));
        assert.equal(room.close, true);
      },
    ));
});
