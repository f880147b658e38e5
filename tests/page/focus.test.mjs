// Focus that follows the keyboard: a question takes the focus and gives it back, and no action
// leaves the focus on the page body; results that land below the drawer's fold come into view.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, START, txView, updateView, view, WIFI } from './harness.mjs';

const { page } = pageSuite();

const STAGE = '10.0.0.10:10001';
const W1 = '10.0.0.21:10001';
const W2 = '10.0.0.22:10001';
const stage = txView({ id: STAGE, name: 'Stage left', linkMac: MAC_A });
const wedge1 = view({ id: W1, name: 'Wedge 1', delay: { samples: 0, active: false, ms: 0 } });
const wedge2 = view({ id: W2, name: 'Wedge 2', link: 'none', linkMac: null, signal: null });
const UNITS = [stage, wedge1, wedge2];
const UPDATE = updateView();
const kit = (name, units) => ({ name, at: START.getTime() - 3_600_000, units });
// A saved setup in which Wedge 1 had another name, so restoring it makes one change.
const RENAME_KIT = kit('Main hall', [
  { kind: 'RX', name: 'Wedge one', address: '10.0.0.21', link: { radio: MAC_A, name: 'Stage left' } },
]);

// What has the keyboard focus: its role, its accessible name and whether it is unavailable, as
// a screen reader tells them; the page body's tag when nothing has it.
async function focused(p) {
  if (!(await p.page.locator('*:focus').count()))
    return p.page.evaluate(() => document.activeElement?.tagName ?? 'nothing');
  let line = (await p.page.locator('*:focus').ariaSnapshot()).split('\n')[0];
  // A line with a colon in it is quoted as a whole.
  if (line.startsWith("- '")) line = `- ${line.slice(3, line.lastIndexOf("'")).replaceAll("''", "'")}`;
  const [, role, name] = /^- (\w+)(?: "((?:[^"\\]|\\.)*)")?/.exec(line);
  return `${role} "${name ?? ''}"${/ \[disabled\]/.test(line) ? ' [disabled]' : ''}`;
}

// The accessible names of the groups around the focused control.
const groupsAroundFocus = (p) =>
  p.page.evaluate(() => {
    const names = [];
    for (let el = document.activeElement; el; el = el.parentElement) {
      if (el.getAttribute('role') !== 'group') continue;
      const by = el.getAttribute('aria-labelledby');
      names.push(by ? document.getElementById(by)?.textContent : el.getAttribute('aria-label'));
    }
    return names;
  });

// The accessible description of the focused control, as a screen reader reads it after the
// name.
const description = (p) =>
  p.page.evaluate(() =>
    (document.activeElement.getAttribute('aria-describedby') ?? '')
      .split(' ')
      .map((id) => document.getElementById(id)?.textContent ?? '')
      .join(' ')
      .trim(),
  );

async function openUnit(p, name) {
  await p.page.locator('#board [data-id]', { hasText: name }).first().press('Enter');
  await p.settle();
}

async function openPanel(p, button) {
  await p.page.getByRole('button', { name: button, exact: true }).press('Enter');
  await p.settle();
}

async function press(p, role, name, key = 'Enter') {
  await p.page.getByRole(role, { name, exact: true }).press(key);
  await p.settle();
}

describe('a question takes the focus, and gives it back', () => {
  // [question, bridge answers, storage, how the question is reached, how it is asked: [role,
  // name] of the asking control (a list box gets its next option), the group's question, the
  // answer, [role, name] of the focus after the answer]
  // prettier-ignore
  const rows = [
    ['Restart unit', {}, {}, (p) => openUnit(p, 'Wedge 1'), ['button', 'Restart unit'],
      'Restart the unit now? Audio stops briefly.', 'Restart', 'button "Restart unit"'],
    ['Dravel mode', {}, {}, (p) => openUnit(p, 'Wedge 1'), ['switch', 'Dravel mode'],
      'Turn Dravel on and restart?', 'Restart', 'switch "Dravel mode"'],
    ['Region', {}, {}, (p) => openUnit(p, 'Wedge 1'), ['combobox', 'Region'],
      'Change region to Canada?', 'Change region', 'combobox "Region"'],
    ['Restart Wi-Fi module', { wifi_status: { result: WIFI } }, {}, (p) => openUnit(p, 'Wedge 1'),
      ['button', 'Restart Wi-Fi module'],
      'Restart the Wi-Fi module? The app loses contact for about 20 seconds.', 'Restart Wi-Fi',
      'button "Restart Wi-Fi module"'],
    ['Apply to 3 units', {}, {},
      async (p) => {
        await openPanel(p, 'Wi-Fi setup');
        await p.page.getByRole('textbox', { name: 'Network 1 name' }).fill('Venue');
        await p.page.getByLabel('Network 1 password').fill('secret-pass');
      },
      ['button', 'Apply to 3 units'],
      'Replace the saved networks on 3 units, then restart their Wi-Fi?', 'Apply',
      'button "Apply to 3 units"'],
    ['Make 1 change', {}, { 'kavrel.kits': JSON.stringify([RENAME_KIT]) },
      async (p) => {
        await openPanel(p, 'Setups');
        await press(p, 'button', 'Restore Main hall…');
      },
      ['button', 'Make 1 change'],
      'Make 1 change? Linking takes the receivers involved off the air for a few seconds.', 'Restore',
      'button "Make 1 change"'],
    ['Replace', {}, { 'kavrel.kits': JSON.stringify([RENAME_KIT]) },
      async (p) => {
        await openPanel(p, 'Setups');
        await p.page.getByRole('textbox', { name: 'Setup name' }).fill('Main hall');
      },
      ['button', 'Save'], 'Replace the saved setup “Main hall”?', 'Replace', 'button "Save"'],
    ['Delete', {}, { 'kavrel.kits': JSON.stringify([RENAME_KIT, kit('Side stage', [])]) },
      (p) => openPanel(p, 'Setups'),
      ['button', 'Delete Main hall'], 'Delete the saved setup “Main hall”?', 'Delete',
      'button "Delete Side stage"'],
  ];
  for (const [title, answers, storage, reach, [role, name], question, answer, after] of rows) {
    test(title, () =>
      page({ bridge: { list_units: { result: UNITS }, ...answers }, storage }, async (p) => {
        const asking = () => p.page.getByRole(role, { name, exact: true }).first();
        const askIt = async () => {
          if (role === 'combobox') await asking().selectOption('2');
          else await asking().press('Enter');
          await p.settle();
        };
        await reach(p);
        await askIt();
        assert.equal(await focused(p), `button "${answer}"`, 'the answer has the focus');
        assert.deepEqual(await groupsAroundFocus(p), [question], 'its group says the question');
        await p.page.keyboard.press('Tab');
        assert.equal(await focused(p), 'button "Cancel"');
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await focused(p), `${role} "${name}"`, 'Cancel gives the focus back');
        await askIt();
        await p.page.keyboard.press('Enter');
        await p.settle(2000);
        assert.equal(await focused(p), after, 'after the answer');
        if (title === 'Delete') {
          assert.deepEqual(await p.texts('#drawer .kitlist__name'), ['Side stage']);
          assert.equal(
            await p.page.evaluate(() =>
              document.activeElement.closest('li')?.textContent.includes('Side stage'),
            ),
            true,
            'the next setup’s Delete has it',
          );
        }
      }),
    );
  }

  test('a held Enter that asks does not answer as well', () =>
    page({ bridge: { list_units: { result: UNITS } } }, async (p) => {
      await openUnit(p, 'Wedge 1');
      await p.page.getByRole('button', { name: 'Restart unit' }).focus();
      await p.page.keyboard.down('Enter');
      await p.settle();
      await p.page.keyboard.down('Enter'); // the key held: a repeat
      await p.page.keyboard.up('Enter');
      await p.settle();
      assert.equal(await focused(p), 'button "Restart"');
      const restarts = (await p.calls()).filter((c) => c.command === 'apply');
      assert.deepEqual(restarts, []);
    }));
});

describe('after an action the focus stays on its control, never on the page body', () => {
  // A Wi-Fi change that went through on Wedge 1, leaving these networks saved, and the networks
  // a scan finds.
  const saved = (networks) => ({
    id: W1,
    error: null,
    saved: networks,
    leaving: null,
    apChecked: false,
    disconnected: false,
    restart: 'restarted',
    restartError: null,
  });
  const NEARBY = [{ ssid: 'Venue', channel: 6, rssi: -50, secured: true }];
  const AP_PASS = 'New password for KAVREL-RX-0001';
  const fillApForm = async (p) => {
    await openUnit(p, 'Wedge 1');
    await press(p, 'button', 'Change password');
    await p.page.getByLabel(AP_PASS).fill('new-secret');
  };
  const fillAddForm = async (p) => {
    await openUnit(p, 'Wedge 1');
    await press(p, 'button', 'Add a network');
    await p.page.getByRole('textbox', { name: 'Network name' }).fill('Venue');
    await p.page.getByRole('textbox', { name: 'Network password' }).fill('venue-pass');
  };
  // A Wi-Fi form sent with its button or with Enter in a field: its busy button has the focus
  // until the answer.
  const submitWith = async (p, role, name) => {
    await press(p, role, name);
    assert.equal(await focused(p), 'button "Saving…" [disabled]');
    await p.settle(400);
  };

  // [action, bridge answers, storage, what it does, [role, name] of the focus after it]
  // prettier-ignore
  const rows = [
    ['Find units', { find_units: { result: 0, delay: 500 } }, {},
      async (p) => {
        await press(p, 'button', 'Find units');
        assert.equal(await focused(p), 'button "Searching…" [disabled]');
        await p.settle(600);
      },
      'button "Find units"'],
    ['Find units on the empty board, which the units then fill', { find_units: { result: 3, delay: 500 } }, {},
      async (p) => {
        await p.page.locator('#board').getByRole('button', { name: 'Find units' }).press('Enter');
        await p.settle(600);
        for (const u of UNITS) await p.emit('unit', u);
      },
      /^button ".*Stage left/],
    ['Link 1 unit', { link_units: { result: [{ id: W2, linked: true }], delay: 300 } }, {},
      async (p) => {
        await openUnit(p, 'Stage left');
        await p.page.getByRole('checkbox', { name: /Wedge 2/ }).press(' ');
        await p.settle();
        await press(p, 'button', 'Link 1 unit');
        assert.equal(await focused(p), 'button "Linking…" [disabled]');
        await p.settle(400);
      },
      'button "Link selected units" [disabled]'],
    ['the delay’s Set', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await p.page.getByRole('spinbutton', { name: 'Delay in ms' }).fill('12');
        await press(p, 'button', 'Set');
      },
      'button "Set"'],
    ['Enter in the delay field', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'spinbutton', 'Delay in ms', '1');
        await press(p, 'spinbutton', 'Delay in ms');
      },
      /^spinbutton "Delay in ms"/],
    ['Enter in the name field', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await p.page.getByRole('textbox', { name: 'Name' }).fill('Wedge 9');
        await press(p, 'textbox', 'Name');
        assert.deepEqual(
          (await p.calls()).filter((c) => c.command === 'rename_unit').map((c) => c.args.name),
          ['Wedge 9'],
        );
      },
      /^textbox "Name"/],
    ['a step of the transmit-power slider', {}, {},
      async (p) => {
        await openUnit(p, 'Stage left');
        await press(p, 'slider', 'Transmit power', 'ArrowRight');
        await press(p, 'slider', 'Transmit power', 'ArrowRight');
        assert.deepEqual(
          (await p.calls()).filter((c) => c.command === 'apply').map((c) => c.args.action),
          [{ type: 'tpc', value: 6 }, { type: 'tpc', value: 7 }],
        );
      },
      /^slider "Transmit power"/],
    ['Save', {}, {},
      async (p) => {
        await openPanel(p, 'Setups');
        await p.page.getByRole('textbox', { name: 'Setup name' }).fill('Main hall');
        await press(p, 'button', 'Save');
        assert.deepEqual(await p.texts('#drawer .kitlist__name'), ['Main hall']);
      },
      'button "Save"'],
    ['Enter in the setup’s name', {}, {},
      async (p) => {
        await openPanel(p, 'Setups');
        await p.page.getByRole('textbox', { name: 'Setup name' }).fill('Main hall');
        await press(p, 'textbox', 'Setup name');
        assert.deepEqual(await p.texts('#drawer .kitlist__name'), ['Main hall']);
      },
      'textbox "Setup name"'],
    ['a restore’s Close', {}, { 'kavrel.kits': JSON.stringify([kit('Side stage', []), RENAME_KIT]) },
      async (p) => {
        await openPanel(p, 'Setups');
        await p.page.getByRole('button', { name: 'Restore Main hall…' }).press('Enter');
        await p.settle();
        // The preview's own Close has the focus.
        assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'kit-close');
        await p.page.keyboard.press('Enter');
        await p.settle();
      },
      'button "Restore Main hall…"'],
    ['an alert’s Dismiss, then the last one’s', {}, {},
      async (p) => {
        await p.emit('unit', { ...wedge1, online: false });
        await p.settle(6000); // a second dropout, after the grouping window, raises its own alert
        await p.emit('unit', { ...wedge2, online: false });
        await press(p, 'button', 'Dismiss the alert: Wedge 2 stopped responding');
        assert.equal(await focused(p), 'button "Dismiss the alert: Wedge 1 stopped responding"');
        await press(p, 'button', 'Dismiss the alert: Wedge 1 stopped responding');
      },
      /^button ".*Stage left/],
    ['the update card’s Restart now, which fails', { update_status: { result: { ...UPDATE, phase: 'ready', ready: '0.2.0' } },
      update_restart: { error: 'disk full', delay: 300 } }, {},
      async (p) => {
        await press(p, 'button', 'Restart now');
        assert.equal(await focused(p), 'button "Restarting…" [disabled]');
        await p.settle(400);
      },
      'button "Try again"'],
    ['the update card’s Later', { update_status: { result: { ...UPDATE, phase: 'ready', ready: '0.2.0' } } }, {},
      (p) => press(p, 'button', 'Later'),
      'button "Version 0.1.1, check for updates"'],
    ['the version button', { update_status: { result: UPDATE },
      update_check: { result: { ...UPDATE, phase: 'current' }, delay: 300 } }, {},
      async (p) => {
        await press(p, 'button', 'Version 0.1.1, check for updates');
        assert.equal(await focused(p), 'button "Checking…" [disabled]');
        await p.settle(400);
      },
      'button "Version 0.1.1, check for updates"'],
    ['the drawer’s Blink', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Blink');
        assert.equal(await focused(p), 'button "Blinking…" [disabled]');
        await p.settle(7050);
      },
      'button "Blink"'],
    // The Wi-Fi section's own work: its button keeps the focus while busy, and the button that
    // opened a form takes it when the form is done.
    ['the Wi-Fi section’s Refresh', { wifi_status: { result: WIFI, delay: 300 } }, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await p.settle(400);
        await press(p, 'button', 'Refresh');
        assert.equal(await focused(p), 'button "Reading…" [disabled]');
        await p.settle(400);
      },
      'button "Refresh"'],
    ['the Wi-Fi section’s Scan', { wifi_status: { result: WIFI }, wifi_scan: { result: NEARBY, delay: 300 } }, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Add a network');
        await press(p, 'button', 'Scan');
        assert.equal(await focused(p), 'button "Scanning…" [disabled]');
        await p.settle(400);
      },
      'button "Scan"'],
    ['the Wi-Fi section’s Set password', { wifi_status: { result: WIFI }, wifi_apply: { result: [saved(WIFI.saved)], delay: 300 } }, {},
      async (p) => {
        await fillApForm(p);
        await submitWith(p, 'button', 'Set password');
      },
      'button "Change password"'],
    ['Enter in the access point’s new password', { wifi_status: { result: WIFI }, wifi_apply: { result: [saved(WIFI.saved)], delay: 300 } }, {},
      async (p) => {
        await fillApForm(p);
        await submitWith(p, 'textbox', AP_PASS);
      },
      'button "Change password"'],
    ['the Wi-Fi section’s Save and restart Wi-Fi', { wifi_status: { result: WIFI },
      wifi_apply: { result: [saved(['Office', 'Guest', 'Venue'])], delay: 300 } }, {},
      async (p) => {
        await fillAddForm(p);
        await submitWith(p, 'button', 'Save and restart Wi-Fi');
      },
      'button "Add a network"'],
    ['Enter in the new network’s password, which fails', { wifi_status: { result: WIFI },
      wifi_apply: { result: [{ ...saved(null), error: 'the module did not answer' }], delay: 300 } }, {},
      async (p) => {
        await fillAddForm(p);
        await submitWith(p, 'textbox', 'Network password');
      },
      'button "Save and restart Wi-Fi"'],
    ['the Wi-Fi section’s Remove password', { wifi_status: { result: WIFI }, wifi_apply: { result: [saved(WIFI.saved)], delay: 300 } }, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Remove password');
        await press(p, 'button', 'Remove password');
        assert.equal(await focused(p), 'button "Remove password" [disabled]');
        await p.settle(400);
      },
      'button "Remove password"'],
    ['a saved network’s Forget', { wifi_status: { result: WIFI }, wifi_apply: { result: [saved(['Guest'])], delay: 300 } }, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await p.page.getByRole('button', { name: 'Forget Office' }).press('Enter');
        await p.settle();
        await p.page.getByRole('group', { name: 'Forget Office?' }).getByRole('button').first().press('Enter');
        await p.settle();
        assert.equal(await focused(p), 'button "Forget Office" [disabled]');
        await p.settle(400);
        assert.deepEqual(await p.texts('#drawer .netlist__name'), ['Guest']);
      },
      'button "Forget Guest"'],
    // Controls that go with what they act on: the focus goes to the unit that stood next to the
    // removed one on the board.
    ['Remove from list, in an offline unit’s drawer', {}, {},
      async (p) => {
        await p.emit('unit', { ...wedge1, online: false, error: 'timed out' });
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Remove from list');
        await p.emit('unit-removed', W1);
      },
      /^button ".*Wedge 2/],
    ['Remove from list, in the unit section', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 2');
        await press(p, 'button', 'Remove from list');
        await p.emit('unit-removed', W2);
      },
      /^button ".*Wedge 1/],
    ['Remove from list, of the last unit', { list_units: { result: [wedge2] } }, {},
      async (p) => {
        await openUnit(p, 'Wedge 2');
        await press(p, 'button', 'Remove from list');
        await p.emit('unit-removed', W2);
      },
      'button "Find units"'],
    // The button goes with the link; the result shows in the section it stood in, and the
    // control that takes the focus there says it.
    ['Unlink', {}, {},
      async (p) => {
        await openUnit(p, 'Wedge 1');
        await press(p, 'button', 'Unlink from Stage left');
        await p.emit('unit', { ...wedge1, link: 'none', linkMac: null, signal: null });
        assert.deepEqual(
          (await p.calls()).filter((c) => c.command === 'apply').map((c) => c.args.action),
          [{ type: 'unlink' }],
        );
        assert.equal(await description(p), 'Unlinked from Stage left.');
        assert.equal(await p.page.getByText('Unlinked from Stage left.').isVisible(), true);
      },
      'switch "Linking mode"'],
  ];
  for (const [title, answers, storage, act, after] of rows) {
    test(title, () =>
      page(
        {
          bridge: { list_units: { result: title.includes('empty board') ? [] : UNITS }, ...answers },
          storage,
        },
        async (p) => {
          await act(p);
          const now = await focused(p);
          if (after instanceof RegExp) assert.match(now, after);
          else assert.equal(now, after);
        },
      ),
    );
  }
});

describe('names that say what a button does and to what', () => {
  test('the version button, and each alert’s Show and Dismiss', () =>
    page({ bridge: { list_units: { result: UNITS }, update_status: { result: UPDATE } } }, async (p) => {
      await p.emit('unit', { ...wedge1, online: false });
      await p.settle(6000);
      await p.emit('unit', { ...stage, battery: { percent: 30, charging: false, external: false } });
      await p.emit('unit', { ...stage, battery: { percent: 10, charging: false, external: false } });
      const names = await p.page
        .locator('#version-btn, #alerts button')
        .evaluateAll((els) => els.map((el) => el.getAttribute('aria-label') ?? el.textContent));
      assert.deepEqual(names, [
        'Version 0.1.1, check for updates',
        'Show Stage left',
        'Dismiss the alert: Stage left, battery low',
        'Show Wedge 1',
        'Dismiss the alert: Wedge 1 stopped responding',
        'Clear all',
      ]);
      for (const name of names)
        assert.equal(await p.page.getByRole('button', { name, exact: true }).count(), 1, name);
    }));

  // A list's buttons said only "Restore…", "Delete" or "Forget", one pair per row, and the
  // restore's Close had the drawer's own Close's name.
  const buttonNames = (p) =>
    p.page
      .locator('#drawer button')
      .evaluateAll((els) => els.map((el) => el.getAttribute('aria-label') ?? el.textContent));
  test('saved setups’ Restore… and Delete, a restore’s Close, and saved networks’ Forget', () =>
    page(
      {
        bridge: { list_units: { result: UNITS }, wifi_status: { result: WIFI } },
        storage: { 'kavrel.kits': JSON.stringify([RENAME_KIT, kit('Side stage', [])]) },
      },
      async (p) => {
        await openPanel(p, 'Setups');
        await p.page.getByRole('button', { name: 'Restore Main hall…', exact: true }).press('Enter');
        await p.settle();
        const setups = await buttonNames(p);
        assert.deepEqual(setups.slice(2, 6), [
          'Restore Main hall…',
          'Delete Main hall',
          'Restore Side stage…',
          'Delete Side stage',
        ]);
        assert.ok(setups.includes('Close the restore of Main hall'), setups.join(', '));
        await openUnit(p, 'Wedge 1');
        const drawer = await buttonNames(p);
        assert.deepEqual(
          drawer.filter((name) => name.startsWith('Forget')),
          ['Forget Office', 'Forget Guest'],
        );
        assert.deepEqual(
          setups.filter((name, i) => setups.indexOf(name) !== i),
          [],
          'no two buttons of the panel share a name',
        );
      },
    ));
});

describe('results that land below the fold come into view', () => {
  // Seven units, as the demo has: the panel's results start below the drawer's fold.
  const many = [
    stage,
    txView({ id: '10.0.0.11:10001', name: 'Drum riser', linkMac: MAC_B, channel: 157 }),
    ...[1, 2, 3, 4, 5].map((i) => view({ id: `10.0.0.2${i}:10001`, name: `Wedge ${i}` })),
  ];
  const outcome = (u) => ({
    id: u.id,
    error: null,
    saved: ['Venue'],
    leaving: null,
    apChecked: false,
    disconnected: false,
    restart: 'restarted',
    restartError: null,
  });
  const restoreKit = kit(
    'Main hall',
    many.map((u) => ({ kind: u.kind, name: `${u.name} old`, address: u.address })),
  );

  // Whether the element is within the drawer's visible part and the window.
  const inView = (p, selector) =>
    p.page.locator(selector).evaluate((el) => {
      const box = el.getBoundingClientRect();
      const drawer = document.querySelector('#drawer').getBoundingClientRect();
      const top = Math.max(drawer.top, 0);
      const bottom = Math.min(drawer.bottom, innerHeight);
      return box.top >= top - 1 && box.top + 20 <= bottom;
    });

  // [what, bridge answers, storage, the steps to the results, the first result's selector]
  // prettier-ignore
  const rows = [
    ['Wi-Fi setup’s Apply', { wifi_apply: { result: many.map(outcome) } }, {},
      async (p) => {
        await openPanel(p, 'Wi-Fi setup');
        await p.page.getByRole('textbox', { name: 'Network 1 name' }).fill('Venue');
        await p.page.getByLabel('Network 1 password').fill('secret-pass');
        await press(p, 'button', 'Apply to 7 units');
        await press(p, 'button', 'Apply');
      }],
    ['a restore', {}, { 'kavrel.kits': JSON.stringify([restoreKit]) },
      async (p) => {
        await openPanel(p, 'Setups');
        await press(p, 'button', 'Restore Main hall…');
        await p.page.getByRole('button', { name: /^Make \d+ changes$/ }).press('Enter');
        await p.settle();
        await press(p, 'button', 'Restore');
      }],
  ];
  for (const [title, answers, storage, run] of rows) {
    test(title, () =>
      page({ bridge: { list_units: { result: many }, ...answers }, storage }, async (p) => {
        await run(p);
        await p.settle(500);
        assert.equal(await p.page.locator('#drawer .result').count(), 7);
        assert.equal(await inView(p, '#drawer .result >> nth=0'), true, 'the first result is in view');
        assert.equal(await inView(p, '*:focus'), true, 'so is the focused control');
      }),
    );
  }

  // The reason comes above the button that keeps the focus, and pushed it, with its ring, past
  // the drawer's fold.
  test('Wi-Fi setup’s Apply refused: the reason and the whole focus ring in view', () =>
    page({ bridge: { list_units: { result: many } } }, async (p) => {
      await openPanel(p, 'Wi-Fi setup');
      await press(p, 'button', 'Set password');
      await p.page.getByRole('textbox', { name: 'Access point password' }).fill('short');
      const apply = p.page.getByRole('button', { name: 'Apply to 7 units' });
      await apply.focus();
      await p.settle();
      await apply.press('Enter');
      await p.settle();
      assert.equal(await focused(p), 'button "Apply to 7 units"');
      const seen = await p.page.evaluate(() => {
        const drawer = document.querySelector('#drawer').getBoundingClientRect();
        const bottom = Math.min(drawer.bottom, innerHeight);
        const ring = document.activeElement.getBoundingClientRect().bottom + 4;
        const note = document.querySelector('#drawer .section__note--warn');
        return {
          ring: ring <= bottom,
          note: note?.textContent,
          noteIn: note.getBoundingClientRect().top >= drawer.top,
        };
      });
      assert.deepEqual(seen, {
        ring: true,
        note: 'The access point password must be 8 to 63 characters.',
        noteIn: true,
      });
    }));
});

describe('focus that outlives what removes its control', () => {
  test('Stop the demo gives the focus to Demo system', () =>
    page({ query: 'demo' }, async (p) => {
      await p.settle(1500);
      await press(p, 'button', 'Stop the demo');
      await p.settle(500);
      assert.equal(await p.page.locator('#board [data-id]').count(), 0);
      assert.equal(await focused(p), 'button "Demo system"');
      await p.page.keyboard.press('Enter');
      await p.settle(1500);
      assert.equal(await p.page.getByRole('button', { name: 'Stop the demo' }).isVisible(), true);
    }));
});

describe('Escape closes the innermost thing first, then the drawer', () => {
  const drawerOpen = (p) => p.page.locator('#drawer').isVisible();
  const value = (p, role, name) => p.page.getByRole(role, { name, exact: true }).inputValue();
  // [what is open, where (a unit's drawer, or a panel by its top bar button), how it is reached
  // there, [role, name] of the focus after the first Escape, what the first Escape leaves]
  // prettier-ignore
  const rows = [
    ['the name field, typed in', 'Wedge 1', (p) => p.page.getByRole('textbox', { name: 'Name' }).fill('Wedge 9'),
      /^textbox "Name"/,
      async (p) => assert.equal(await value(p, 'textbox', 'Name'), 'Wedge 1')],
    ['the delay field, typed in', 'Wedge 1', (p) => p.page.getByRole('spinbutton', { name: 'Delay in ms' }).fill('40'),
      /^spinbutton "Delay in ms"/,
      async (p) => {
        assert.equal(await value(p, 'spinbutton', 'Delay in ms'), '12.5');
        // Nothing typed is kept for the next opening either.
        assert.equal(await p.page.evaluate(() => state.delayDraft?.text ?? '12.5'), '12.5');
      }],
    ['the signal history’s read-out', 'Wedge 1', async (p) => {
        await p.page.getByRole('img', { name: /^Signal history/ }).press('ArrowLeft');
      },
      /^img "Signal history/,
      async (p) => assert.equal(await p.page.locator('#drawer .spark__tip').count(), 0)],
    ['Add a network', 'Wedge 1', async (p) => {
        await press(p, 'button', 'Add a network');
        await p.page.getByRole('textbox', { name: 'Network name' }).fill('Venue');
      },
      'button "Add a network"',
      async (p) => assert.equal(await p.page.getByRole('textbox', { name: 'Network name' }).count(), 0)],
    ['Add a network, from its Scan button', 'Wedge 1', async (p) => {
        await press(p, 'button', 'Add a network');
        await p.page.getByRole('button', { name: 'Scan' }).focus();
      },
      'button "Add a network"',
      async (p) => assert.equal(await p.page.getByRole('textbox', { name: 'Network name' }).count(), 0)],
    ['Change password', 'Wedge 1', async (p) => {
        await press(p, 'button', 'Change password');
        await p.page.getByLabel('New password for KAVREL-RX-0001').fill('new-secret');
      },
      'button "Change password"',
      async (p) => assert.equal(await p.page.getByLabel('New password for KAVREL-RX-0001').count(), 0)],
    ['the question Restart the unit now?', 'Wedge 1', (p) => press(p, 'button', 'Restart unit'),
      'button "Restart unit"',
      async (p) => assert.equal(await p.page.getByRole('button', { name: 'Restart', exact: true }).count(), 0)],
    ['a restore’s preview, from its Close', 'Setups', (p) => press(p, 'button', 'Restore Main hall…'),
      'button "Restore Main hall…"',
      async (p) => assert.equal(await p.page.getByRole('heading', { name: 'Restore “Main hall”' }).count(), 0)],
    ['a restore’s preview, from its Make 1 change', 'Setups', async (p) => {
        await press(p, 'button', 'Restore Main hall…');
        await p.page.getByRole('button', { name: 'Make 1 change' }).focus();
      },
      'button "Restore Main hall…"',
      async (p) => assert.equal(await p.page.getByRole('heading', { name: 'Restore “Main hall”' }).count(), 0)],
    ['the setup name field, typed in', 'Setups', (p) => p.page.getByRole('textbox', { name: 'Setup name' }).fill('Front'),
      /^textbox "Setup name"/,
      async (p) => assert.equal(await value(p, 'textbox', 'Setup name'), '')],
  ];
  const options = {
    bridge: {
      list_units: { result: [stage, { ...wedge1, delay: { samples: 600, active: true, ms: 12.5 } }, wedge2] },
      wifi_status: { result: WIFI },
    },
    storage: { 'kavrel.kits': JSON.stringify([RENAME_KIT]) },
  };
  for (const [title, where, reach, after, left] of rows) {
    test(title, () =>
      page(options, async (p) => {
        await p.settle(2000); // seconds of signal history
        if (where === 'Setups') await openPanel(p, where);
        else await openUnit(p, where);
        await p.settle(100);
        await reach(p);
        await p.settle();
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(await drawerOpen(p), true, 'the first Escape leaves the drawer open');
        const now = await focused(p);
        if (after instanceof RegExp) assert.match(now, after);
        else assert.equal(now, after);
        await left(p);
        await p.page.keyboard.press('Escape');
        await p.settle();
        assert.equal(await drawerOpen(p), false, 'the second Escape closes the drawer');
        if (where === 'Setups') assert.equal(await focused(p), 'button "Setups"');
        else assert.match(await focused(p), /^button ".*Wedge 1/);
        const sent = (await p.calls()).filter((c) =>
          ['rename_unit', 'wifi_apply', 'apply', 'link_units'].includes(c.command),
        );
        assert.deepEqual(sent, [], 'nothing is sent');
      }),
    );
  }

  test('the name field shows the same 2 px ring as every control, whole', () =>
    page({ bridge: { list_units: { result: UNITS } } }, async (p) => {
      await openUnit(p, 'Wedge 1');
      await p.page.keyboard.press('Tab'); // from Close to the name field
      await p.settle();
      assert.match(await focused(p), /^textbox "Name"/);
      await p.still();
      const ring = await p.page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        const grow = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
        const r = el.getBoundingClientRect();
        // Every box around it that clips what overflows it holds the whole ring.
        let whole = true;
        for (let at = el.parentElement; at; at = at.parentElement) {
          if (getComputedStyle(at).overflow === 'visible') continue;
          const c = at.getBoundingClientRect();
          whole &&= r.left - grow >= c.left && r.right + grow <= c.right && r.top - grow >= c.top;
        }
        return {
          style: style.outlineStyle,
          width: style.outlineWidth,
          offset: style.outlineOffset,
          color: style.outlineColor,
          whole,
        };
      });
      assert.deepEqual(ring, {
        style: 'solid',
        width: '2px',
        offset: '2px',
        color: 'rgb(230, 234, 238)',
        whole: true,
      });
    }));
});
