// Every text field of the drawer and its panels takes as much as the back end takes, counted as
// the back end counts: a unit name and a password in characters (code points, so an emoji is
// one), a network name in bytes of UTF-8. A browser's maxlength would count UTF-16 units.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { pageSuite, txView, view, WIFI } from './harness.mjs';

const { page } = pageSuite();

// Accessible name -> [the most it holds, counted in "chars" or "bytes"], or null for a field
// with no most of its own. A field the page shows that is not listed here fails the test.
const FIELDS = {
  Name: [40, 'chars'],
  'Delay in ms': null,
  'Network name': [32, 'bytes'],
  'Network password': [63, 'chars'],
  'New password for KAVREL-RX-0001': [63, 'chars'],
  'Network 1 name': [32, 'bytes'],
  'Network 1 password': [63, 'chars'],
  'Access point password': [63, 'chars'],
  'Setup name': [60, 'chars'],
};

const RX = '10.0.0.21:10001';
const units = [txView({ name: 'Stage left' }), view({ id: RX, name: 'Wedge 1' })];

const press = async (p, name) => {
  await p.page.getByRole('button', { name, exact: true }).press('Enter');
  await p.settle();
};

// The states that show every field: a receiver's drawer with both Wi-Fi forms open in turn, the
// Wi-Fi setup panel with a password to set, and the setups panel.
const STATES = [
  async (p) => {
    await p.page.click(`#board [data-id="${RX}"]`);
    await p.settle();
    await press(p, 'Add a network');
  },
  async (p) => {
    await press(p, 'Cancel');
    await press(p, 'Change password');
  },
  async (p) => {
    await press(p, 'Wi-Fi setup');
    await press(p, 'Set password');
  },
  (p) => press(p, 'Setups'),
];

const fieldNames = (p) =>
  p.page.evaluate(() =>
    [...document.querySelectorAll('#drawer input')]
      .filter((el) => !['checkbox', 'range', 'hidden'].includes(el.type))
      .map((el) => el.getAttribute('aria-label') ?? el.labels?.[0]?.textContent ?? ''),
  );

test('each field holds as much as the back end takes, and no more', () =>
  page({ bridge: { list_units: { result: units }, wifi_status: { result: WIFI } } }, async (p) => {
    const seen = new Set();
    for (const reach of STATES) {
      await reach(p);
      for (const name of await fieldNames(p)) {
        assert.ok(Object.hasOwn(FIELDS, name), `the field "${name}" is in the table`);
        seen.add(name);
        const most = FIELDS[name];
        if (!most) continue;
        const [n, count] = most;
        const field = p.page.locator('#drawer input').and(p.page.getByLabel(name, { exact: true }));
        // [typed, kept]: as many plain letters as fit; characters of two UTF-16 units, or of two
        // bytes, one past the most.
        const wide = count === 'chars' ? '🎵' : 'é';
        const fits = count === 'chars' ? n : n / 2;
        const rows = [
          ['a'.repeat(n), 'a'.repeat(n)],
          ['a'.repeat(n + 1), 'a'.repeat(n)],
          [wide.repeat(fits + 1), wide.repeat(fits)],
        ];
        for (const [typed, kept] of rows) {
          await field.fill(typed);
          assert.equal(await field.inputValue(), kept, `${name}: ${typed.length} UTF-16 units typed`);
        }
        // Typed in the middle of a full field, a character is refused where it was typed.
        await field.fill(wide.repeat(fits));
        await field.press('Home');
        await field.pressSequentially('b');
        assert.equal(await field.inputValue(), wide.repeat(fits), `${name}: typed into a full field`);
        await field.fill('');
      }
      await p.settle();
    }
    assert.deepEqual([...seen].sort(), Object.keys(FIELDS).sort(), 'every field of the table was met');
  }));

test('forty emoji make a unit name, on the page and in the preview; forty-one are refused', () =>
  page({ query: 'demo&select=Wedge 1' }, async (p) => {
    await p.settle(1500);
    const field = p.page.getByRole('textbox', { name: 'Name', exact: true });
    const forty = '🎵'.repeat(40);
    await field.fill(`${forty}🎵`);
    assert.equal(await field.inputValue(), forty);
    await field.press('Enter');
    await p.settle(500);
    assert.equal(await p.page.locator('#board [aria-current="true"]').count(), 1);
    assert.equal(await p.page.evaluate(() => selectedUnit().name), forty);
    const refused = await p.page.evaluate(
      (name) =>
        kavrelPreview
          .invoke('rename_unit', { id: selectedUnit().id, name })
          .then(() => null)
          .catch((error) => String(error)),
      `${forty}🎵`,
    );
    assert.equal(
      refused,
      `"${forty}🎵" cannot be a unit name: a unit name holds at most 40 characters (this one has 41)`,
    );
  }));
