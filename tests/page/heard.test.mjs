// What a screen reader hears after an event or a press: a new alert said once, and a burst of
// them said together; what a press writes in place said, or describing the control that keeps
// the focus; the signal history's read-out said as the keys move it; and the drawer headed with
// the unit it is about.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, START, txView, view, WIFI, WIFI_OUTCOME } from './harness.mjs';

const { page } = pageSuite();

const STAGE = '10.0.0.10:10001';
const stage = txView({ id: STAGE, name: 'Stage left', linkMac: MAC_A });
const wedge = (n, overrides = {}) =>
  view({
    id: `10.0.0.2${n}:10001`,
    name: `Wedge ${n}`,
    delay: { samples: 0, active: false, ms: 0 },
    ...overrides,
  });
const unlinked = { link: 'none', linkMac: null, signal: null };

// The lines the page's live region holds, newest last: what a screen reader says without the
// focus moving.
const news = (p) => p.texts('#news p');

// The focused control's accessible name and description, as a screen reader reads them.
const focusedSaying = (p) =>
  p.page.evaluate(() => {
    const el = document.activeElement;
    const described = (el.getAttribute('aria-describedby') ?? '')
      .split(' ')
      .map((id) => document.getElementById(id)?.innerText ?? '')
      .join(' ')
      .replace(/\s+/g, ' ')
      .trim();
    return { name: el.getAttribute('aria-label') ?? el.textContent, described };
  });

async function openUnit(p, name) {
  await p.page.locator('#board [data-id]', { hasText: name }).first().press('Enter');
  await p.settle();
}

const press = async (p, role, name) => {
  await p.page.getByRole(role, { name, exact: true }).press('Enter');
  await p.settle();
};

describe('alerts', () => {
  test('the live region is polite and says each line as it is added', () =>
    page({ bridge: { list_units: { result: [] } } }, async (p) => {
      const region = await p.page.evaluate(() => {
        const el = document.querySelector('#news');
        return [el.getAttribute('aria-live'), el.getAttribute('aria-atomic'), el.getAttribute('role')];
      });
      assert.deepEqual(region, ['polite', null, null]);
    }));

  test('a new alert is said once, in its own words; the redraws after it say nothing more', () =>
    page({ bridge: { list_units: { result: [stage, wedge(1)] } } }, async (p) => {
      await p.settle(1000);
      assert.deepEqual(await news(p), []);
      await p.emit('unit', wedge(1, unlinked));
      await p.settle(1000);
      assert.deepEqual(await news(p), ['Wedge 1 lost its link to Stage left.']);
      // The list and the summary are drawn again many times; the alert stays said once.
      for (let i = 0; i < 5; i++) {
        await p.emit(
          'unit',
          wedge(1, { ...unlinked, battery: { percent: 70 - i, charging: false, external: false } }),
        );
        await p.settle(500);
      }
      assert.deepEqual(await news(p), ['Wedge 1 lost its link to Stage left.']);
      // A settled alert is no new alert.
      await p.emit('unit', wedge(1));
      await p.settle(1500);
      assert.deepEqual(await news(p), ['Wedge 1 lost its link to Stage left.']);
    }));

  test('a burst of alerts is said as one line: how many, and the newest', () => {
    const wedges = [1, 2, 3, 4, 5].map((n) => wedge(n));
    return page({ bridge: { list_units: { result: [stage, ...wedges] } } }, async (p) => {
      await p.settle(1000);
      for (const n of [1, 2, 3, 4, 5]) await p.emit('unit', wedge(n, unlinked));
      await p.settle(1500);
      assert.deepEqual(await news(p), ['5 new alerts. The newest: Wedge 5 lost its link to Stage left.']);
      assert.equal(await p.page.locator('#alerts .alert').count(), 3);
    });
  });

  test('units that stop responding together are said once, together', () => {
    const wedges = [1, 2, 3].map((n) => wedge(n));
    return page({ bridge: { list_units: { result: [stage, ...wedges] } } }, async (p) => {
      await p.settle(1000);
      for (const n of [1, 2, 3]) {
        await p.emit('unit', wedge(n, { online: false }));
        await p.settle(200);
      }
      await p.settle(1000);
      assert.deepEqual(await news(p), [
        "3 units stopped responding together: Wedge 1, Wedge 2, Wedge 3. If they dropped at once, check this computer's network connection.",
      ]);
    });
  });
});

describe('what a press writes in place', () => {
  const units = [stage, wedge(1), wedge(2, unlinked)];

  test('Wi-Fi setup’s Apply: the refusal is said at each press and describes the button; then the results do', () =>
    page(
      {
        bridge: {
          list_units: { result: units },
          wifi_apply: {
            result: units.map((u) => ({
              ...WIFI_OUTCOME,
              id: u.id,
              error: u.id === STAGE ? 'the module did not answer' : null,
            })),
          },
        },
      },
      async (p) => {
        await press(p, 'button', 'Wi-Fi setup');
        await press(p, 'button', 'Set password');
        const apply = p.page.getByRole('button', { name: 'Apply to 3 units' });
        await apply.focus();
        const refusal = 'The access point password must be 8 to 63 characters.';
        await apply.press('Enter');
        await p.settle();
        assert.deepEqual(await news(p), [refusal]);
        assert.deepEqual(await focusedSaying(p), { name: 'Apply to 3 units', described: refusal });
        // Pressed again, the same words are said again: the press is heard to do something.
        await apply.press('Enter');
        await p.settle();
        assert.deepEqual(await news(p), [refusal, refusal]);
        await p.page.getByRole('textbox', { name: 'Access point password' }).fill('venue-secret');
        await apply.focus();
        await apply.press('Enter');
        await p.settle();
        await press(p, 'button', 'Apply');
        await p.settle(100);
        const { name, described } = await focusedSaying(p);
        assert.equal(name, 'Apply to 3 units');
        assert.equal(
          described,
          'Stage left: not changed the module did not answer Wedge 1 Access point password set. Wedge 2 Access point password set.',
        );
        assert.ok((await p.texts('#toasts .toast')).includes('1 unit was not changed'));
      },
    ));

  test('a restore’s results describe its button, which keeps the focus', () => {
    const kit = {
      name: 'Main hall',
      at: START.getTime() - 3_600_000,
      units: [
        { kind: 'RX', name: 'Wedge one', address: '10.0.0.21', link: { radio: MAC_A, name: 'Stage left' } },
      ],
    };
    return page(
      {
        bridge: {
          list_units: { result: units },
          rename_unit: { error: 'saving the name failed: timed out' },
        },
        storage: { 'kavrel.kits': JSON.stringify([kit]) },
      },
      async (p) => {
        await press(p, 'button', 'Setups');
        await press(p, 'button', 'Restore Main hall…');
        await press(p, 'button', 'Make 1 change');
        await press(p, 'button', 'Restore');
        await p.settle(100);
        assert.deepEqual(await focusedSaying(p), {
          name: 'Make 1 change',
          described: 'Wedge 1 Name: Wedge one: saving the name failed: timed out.',
        });
      },
    );
  });

  test('the unit’s Wi-Fi: a refused network, a scan and a failed Refresh are said', () =>
    page(
      {
        bridge: {
          list_units: { result: units },
          wifi_status: { result: WIFI },
          wifi_scan: {
            result: [
              { ssid: 'Venue Wi-Fi', channel: 6, rssi: -52, secured: true },
              { ssid: 'Guest', channel: 11, rssi: -70, secured: false },
            ],
          },
          wifi_apply: { result: [{ ...WIFI_OUTCOME, error: 'the module refused the network' }] },
        },
      },
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Add a network');
        await press(p, 'button', 'Scan');
        assert.deepEqual(await news(p), ['The unit sees 2 networks, listed under the name field.']);
        await p.page.getByRole('textbox', { name: 'Network name' }).fill('Venue Wi-Fi');
        await p.page.getByRole('textbox', { name: 'Network password' }).fill('venue-secret');
        await press(p, 'button', 'Save and restart Wi-Fi');
        assert.deepEqual((await news(p)).slice(1), ['the module refused the network']);
        await p.page.evaluate(() => {
          window.__bridge.answers.wifi_status = { error: 'the module did not answer' };
        });
        await press(p, 'button', 'Refresh');
        assert.deepEqual((await news(p)).slice(2), ['the module did not answer']);
      },
    ));

  test('linking: the message under the pick list is said as it changes', () =>
    page(
      {
        bridge: {
          list_units: { result: units },
          link_units: { result: [{ id: '10.0.0.22:10001', linked: true }], delay: 500 },
        },
      },
      async (p) => {
        await openUnit(p, 'Stage left');
        await p.page.getByRole('checkbox', { name: /^Wedge 2/ }).check();
        await p.settle();
        await press(p, 'button', 'Link 1 unit');
        assert.deepEqual(await news(p), [
          'Linking. This takes a few seconds; leave the units alone until it finishes.',
        ]);
        await p.settle(600);
        assert.deepEqual((await news(p)).slice(1), ['Linked Wedge 2.']);
      },
    ));
});

describe('the signal history', () => {
  test('the read-out is said as the arrow keys move it, each in place of the last', () =>
    page({ bridge: { list_units: { result: [stage, wedge(1)] } } }, async (p) => {
      await p.settle(25_000); // seconds of history
      await openUnit(p, 'Wedge 1');
      const chart = p.page.getByRole('img', { name: /^Signal history/ });
      const name = await chart.getAttribute('aria-label');
      const at = (ago) => p.page.evaluate((s) => clock((Math.floor(Date.now() / 1000) - s) * 1000), ago);
      await chart.press('ArrowLeft');
      await p.settle();
      assert.deepEqual(await news(p), [`40 of 55, 10 s ago, ${await at(10)}`]);
      await chart.press('ArrowLeft');
      await p.settle();
      assert.deepEqual(await news(p), [`40 of 55, 20 s ago, ${await at(20)}`]);
      await chart.press('Home');
      await p.settle();
      assert.deepEqual(await news(p), [`No reading, 10 min ago, ${await at(600)}`]);
      assert.equal(await chart.getAttribute('aria-label'), name);
    }));

  test('the focused chart stays the one element while it moves each second, so it is not said again', () =>
    page({ bridge: { list_units: { result: [stage, wedge(1)] } } }, async (p) => {
      await p.settle(5000);
      await openUnit(p, 'Wedge 1');
      const chart = p.page.getByRole('img', { name: /^Signal history/ });
      await chart.press('ArrowLeft');
      await p.settle();
      await p.page.evaluate(() => {
        window.__focused = 0;
        document.addEventListener('focusin', () => window.__focused++);
        document.activeElement.__kept = true;
        window.__drawing = document.querySelector('[data-spark] svg').innerHTML;
      });
      await p.settle(3000);
      assert.deepEqual(
        await p.page.evaluate(() => [
          document.querySelector('[data-spark] svg').innerHTML !== window.__drawing,
          document.activeElement.__kept === true,
          window.__focused,
          document.querySelectorAll('[data-spark]').length,
        ]),
        [true, true, 0, 1],
      );
    }));
});

describe('the unit drawer’s heading', () => {
  test('names the unit, follows a new name, and leaves the name field as it was', () =>
    page(
      {
        bridge: {
          list_units: {
            result: [stage, wedge(1), view({ id: '10.0.0.23:10001', ...unlinked, linkMac: MAC_B })],
          },
        },
      },
      async (p) => {
        await openUnit(p, 'Wedge 1');
        const drawer = p.page.getByRole('complementary', { name: 'Unit settings' });
        const headings = () => drawer.getByRole('heading').allTextContents();
        assert.equal(await drawer.getByRole('heading', { level: 2 }).textContent(), 'Wedge 1');
        assert.equal((await headings())[0], 'Wedge 1');
        const field = drawer.getByRole('textbox', { name: 'Name', exact: true });
        assert.equal(await field.inputValue(), 'Wedge 1');
        await p.emit('unit', wedge(1, { name: 'Wedge 9' }));
        assert.equal(await drawer.getByRole('heading', { level: 2 }).textContent(), 'Wedge 9');
        assert.equal(await field.inputValue(), 'Wedge 9');
        // A unit without a name is headed with its address, as the board shows it.
        await openUnit(p, '10.0.0.23');
        assert.equal(await drawer.getByRole('heading', { level: 2 }).textContent(), '10.0.0.23');
        assert.equal(await field.inputValue(), '');
      },
    ));
});
