// The Wi-Fi section of a unit's drawer and the Wi-Fi setup panel, on the recording bridge and on
// the preview's simulated modules; and no password typed into them is ever kept.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, pageSuite, txView, view, WIFI, WIFI_OUTCOME } from './harness.mjs';

const { page } = pageSuite();
const RX = '10.0.0.21:10001';
const wedge = (overrides = {}) => view({ id: RX, name: 'Wedge 1', ...overrides });
const bridge = (answers = {}, units = [wedge()]) => ({
  bridge: { list_units: { result: units }, wifi_status: { result: WIFI }, ...answers },
});

async function open(p, id = RX) {
  await p.page.click(`#board [data-id="${id}"]`);
  await p.settle();
}

// The drawer's Wi-Fi section: the one whose title is Wi-Fi.
const section = (p) =>
  p.page
    .locator('#drawer .section')
    .filter({ has: p.page.locator('.section__title', { hasText: /^Wi-Fi$/ }) });
const calls = async (p, command) => (await p.calls()).filter((c) => c.command === command).map((c) => c.args);
const answer = (p, command, value) =>
  p.page.evaluate(
    ([c, v]) => {
      window.__bridge.answers[c] = v;
    },
    [command, value],
  );
const notes = (p) => section(p).locator('.section__note').allTextContents();
const toasts = (p) => p.texts('#toasts .toast');
const focused = (p) => p.page.evaluate(() => document.activeElement?.dataset.key ?? null);

describe('the unit’s Wi-Fi section', () => {
  test('read when a unit is opened online, or comes online while open; drawing reads nothing', () =>
    page(bridge({}, [wedge({ online: false })]), async (p) => {
      const reads = async () => (await calls(p, 'wifi_status')).length;
      await open(p);
      assert.equal(await reads(), 0, 'not while it does not respond');
      await p.emit('unit', wedge());
      assert.equal(await reads(), 1);
      assert.equal(await section(p).locator('.row').count(), 2);
      await p.emit('unit', wedge({ name: 'Wedge 9' }));
      await p.page.click('#board [data-id="10.0.0.21:10001"]');
      await p.settle();
      await open(p);
      assert.equal(await reads(), 1, 'read once; later openings show what was read');
      const drawn = await p.page.evaluate(() => {
        const u = { ...state.units.get('10.0.0.21:10001'), id: '10.0.0.99:10001' };
        return [
          String(drawerHtml(u)).includes("Reading the unit's Wi-Fi module…"),
          state.wifiModules.has(u.id),
          state.wifiForms.id,
        ];
      });
      assert.deepEqual(drawn, [true, false, '10.0.0.21:10001']);
      await p.settle(1000);
      assert.equal(await reads(), 1, 'drawing started no read');
    }));

  test('read once when the drawer first opens, again on Refresh; what the module holds', () =>
    page(bridge({ wifi_status: { result: { ...WIFI, apVisible: false }, delay: 300 } }), async (p) => {
      await open(p);
      assert.equal(await section(p).locator('[data-key="wifi-refresh"]').textContent(), 'Reading…');
      assert.deepEqual(await notes(p), ["Reading the unit's Wi-Fi module…"]);
      await p.settle(300);
      assert.deepEqual(
        await section(p)
          .locator('.row')
          .evaluateAll((rows) => rows.map((r) => r.textContent)),
        [
          'Own access pointKAVREL-RX-0001, hiddenPassword protected',
          'NetworkThe Wi-Fi network the unit has joinedOffice',
        ],
      );
      assert.deepEqual(await section(p).locator('button.btn').allTextContents(), [
        'Change password',
        'Remove password',
        'Forget',
        'Forget',
        'Add a network',
        'Restart Wi-Fi module',
      ]);
      assert.equal(await section(p).locator('.section__subtitle + .row__hint').textContent(), '2 of 4');
      assert.deepEqual(await section(p).locator('.netlist__item').allTextContents(), [
        'OfficeConnectedForget',
        'GuestForget',
      ]);
      assert.deepEqual(await notes(p), [
        'The unit joins the first saved network it finds; there is no order of preference. Its Wi-Fi works on 2.4 GHz only.',
      ]);
      await p.page.keyboard.press('Escape');
      await p.settle();
      await open(p);
      assert.equal((await calls(p, 'wifi_status')).length, 1, 'a later opening shows what was read');
      await section(p).locator('[data-key="wifi-refresh"]').click();
      await p.settle(300);
      assert.deepEqual(await calls(p, 'wifi_status'), [{ id: RX }, { id: RX }]);
    }));

  test('what the section offers for each module', async () => {
    const rows = [
      [
        { saved: [], connectedTo: null },
        'Not connected',
        'None. The unit only offers its own access point.',
        false,
      ],
      [
        { saved: ['A', 'B', 'C', 'D'] },
        'Office',
        'A unit keeps at most 4 networks. Forget one to add another.',
        true,
      ],
      [{ apSecured: null, apSsid: null }, 'Office', null, false],
      [{ apSecured: false }, 'Office', null, false],
    ];
    for (const [overrides, network, note, full] of rows) {
      await page(bridge({ wifi_status: { result: { ...WIFI, ...overrides } } }), async (p) => {
        await open(p);
        assert.equal(await section(p).locator('.row--ruled .row__value').textContent(), network);
        if (note) assert.ok((await notes(p)).includes(note), note);
        assert.equal(await section(p).locator('[data-key="wifi-add"]').isDisabled(), full);
        const ap = await section(p).locator('.row').first().textContent();
        const buttons = await section(p)
          .locator('[data-key="wifi-ap"], [data-key="wifi-open"]')
          .allTextContents();
        if (overrides.apSecured === null) {
          assert.equal(ap, 'Own access pointName unknownSecurity unknown');
          assert.deepEqual(buttons, ['Set a password']);
        } else if (overrides.apSecured === false) {
          assert.equal(ap, 'Own access pointKAVREL-RX-0001Open, no password');
          assert.deepEqual(buttons, ['Set a password']);
        }
      });
    }
  });

  test('a failed read is a warning above what was read before', () =>
    page(bridge(), async (p) => {
      await open(p);
      await answer(p, 'wifi_status', { error: 'the Wi-Fi module did not answer' });
      await section(p).locator('[data-key="wifi-refresh"]').click();
      await p.settle();
      assert.equal(
        await section(p).locator('.section__note--warn').textContent(),
        'the Wi-Fi module did not answer',
      );
      assert.equal(await section(p).locator('.row--ruled .row__value').textContent(), 'Office');
    }));

  test('adding a network found by a scan, on a demo unit: saved, restarted and read again after 400 ms', () =>
    page({ query: 'demo&select=Wedge 1', random: 0.5 }, async (p) => {
      await p.settle(400);
      await section(p).locator('[data-key="wifi-add"]').click();
      await p.settle();
      assert.equal(await focused(p), 'wifi-ssid');
      await section(p).locator('[data-key="wifi-scan"]').click();
      await p.settle();
      assert.equal(await section(p).locator('[data-key="wifi-scan"]').textContent(), 'Scanning…');
      await p.settle(700);
      assert.deepEqual(await section(p).locator('.nearby').allTextContents(), [
        'Venue Wi-Fi-48 dBm, channel 6',
        'Office-63 dBm, channel 11',
        'Guestopen, -79 dBm, channel 1',
      ]);
      await section(p).locator('.nearby', { hasText: 'Guest' }).click();
      await p.settle();
      assert.equal(await section(p).locator('[data-key="wifi-ssid"]').inputValue(), 'Guest');
      assert.equal(await section(p).locator('[data-key="wifi-open-net"]').isChecked(), true);
      const pass = section(p).locator('[data-key="wifi-pass"]');
      assert.deepEqual(
        [await pass.isDisabled(), await pass.inputValue(), await pass.getAttribute('placeholder')],
        [true, '', 'No password'],
      );
      assert.equal(await focused(p), 'wifi-add-save');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.equal(await section(p).locator('[data-key="wifi-add-save"]').textContent(), 'Saving…');
      await p.settle(900);
      assert.ok((await notes(p)).includes('Saved Guest; Wi-Fi restarting.'));
      assert.ok(
        (await notes(p)).includes(
          'The Wi-Fi module is restarting. Its settings are read again in about 20 seconds.',
        ),
      );
      assert.equal(await section(p).locator('form').count(), 0, 'the form is done');
      assert.ok(await p.page.evaluate(() => state.expected.has('127.0.0.1:52001')));
      await p.settle(400 + 350);
      assert.deepEqual(await section(p).locator('.netlist__item').allTextContents(), [
        'GuestConnectedForget',
      ]);
      assert.equal(await section(p).locator('.row--ruled .row__value').textContent(), 'Guest');
      assert.equal(
        (await notes(p)).includes('Saved Guest; Wi-Fi restarting.'),
        false,
        'the note is out of date',
      );
    }));

  test('refusals in the page: nothing is sent', () =>
    page(bridge(), async (p) => {
      await open(p);
      await section(p).locator('[data-key="wifi-add"]').click();
      await p.settle();
      const ssid = section(p).locator('[data-key="wifi-ssid"]');
      await ssid.fill('   ');
      await ssid.press('Enter');
      await p.settle();
      await ssid.fill('Office 2');
      await ssid.press('Enter');
      await p.settle();
      // A password the module would refuse, in the words of the access point's form.
      const pass = section(p).locator('[data-key="wifi-pass"]');
      for (const typed of ['1', 'pässword']) {
        await pass.fill(typed);
        await pass.press('Enter');
        await p.settle();
      }
      await section(p).locator('[data-key="wifi-add-cancel"]').click();
      await p.settle();
      await section(p).locator('[data-key="wifi-ap"]').click();
      await p.settle();
      assert.equal(await focused(p), 'wifi-ap-pass');
      await p.page.keyboard.type('1234567');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.deepEqual(await toasts(p), [
        "Enter the network's name.",
        "Enter the network's password, or mark it as open.",
        'The password must be 8 to 63 characters.',
        'The password may only hold unaccented letters, digits, blanks and the symbols of a plain keyboard.',
        'The password must be 8 to 63 characters.',
      ]);
      assert.equal(await p.page.locator('#toasts .toast--error').count(), 5);
      assert.deepEqual(await calls(p, 'wifi_apply'), []);
    }));

  test('a new access point password while joined to that access point: disconnected, not read again', () =>
    page(
      bridge({
        wifi_status: { result: { ...WIFI, viaOwnAp: true } },
        wifi_apply: { result: [{ ...WIFI_OUTCOME, apChecked: true, disconnected: true }] },
      }),
      async (p) => {
        await open(p);
        await section(p).locator('[data-key="wifi-ap"]').click();
        await p.settle();
        assert.equal(
          await section(p).locator('.wifi-form__label').textContent(),
          'New password for KAVREL-RX-0001',
        );
        assert.equal(
          await section(p).locator('form .section__note').textContent(),
          '8 to 63 characters. It takes effect at once. Keep it safe: without it, the unit can only be reached through one of its saved networks. This computer is joined to this access point, so it will be disconnected; rejoin with the new password.',
        );
        await p.page.keyboard.type('new secret 1');
        await p.page.keyboard.press('Enter');
        await p.settle(30000);
        assert.deepEqual(await calls(p, 'wifi_apply'), [
          { ids: [RX], plan: { apPassphrase: 'new secret 1' } },
        ]);
        assert.ok((await notes(p)).includes('Access point password set; this computer was disconnected.'));
        assert.equal((await calls(p, 'wifi_status')).length, 1);
        assert.equal(
          await p.page.evaluate(() => state.wifiForms.apPass),
          '',
          'the password is dropped once set',
        );
      },
    ));

  test('forget, remove the password and restart the module: each asked first', () =>
    page(
      bridge({
        wifi_apply: {
          result: [{ ...WIFI_OUTCOME, saved: ['Guest'], leaving: 'Office', restart: 'restarted' }],
        },
      }),
      async (p) => {
        await open(p);
        await section(p).locator('[data-key="wifi-forget-0"]').click();
        await p.settle();
        assert.deepEqual(await section(p).locator('.netlist__item').allTextContents(), [
          'OfficeConnectedForgetCancel',
          'GuestForget',
        ]);
        await section(p).locator('[data-key="wifi-forget-yes"]').click();
        await p.settle();
        assert.deepEqual((await calls(p, 'wifi_apply')).at(-1), { ids: [RX], plan: { forget: 'Office' } });
        assert.ok((await notes(p)).includes('Forgot Office, the network it was on; Wi-Fi restarting.'));
        assert.deepEqual(
          await section(p).locator('.netlist__item').allTextContents(),
          ['GuestForget'],
          'the saved list at once',
        );
        // A real unit's module is read again 25 s after its restart.
        await p.settle(24000);
        assert.equal((await calls(p, 'wifi_status')).length, 1);
        await p.settle(1100);
        assert.equal((await calls(p, 'wifi_status')).length, 2);
        await answer(p, 'wifi_apply', { result: [{ ...WIFI_OUTCOME, apChecked: true }] });
        await section(p).locator('[data-key="wifi-open"]').click();
        await p.settle();
        assert.equal(
          await section(p).locator('.actions__prompt').textContent(),
          'Remove the password from KAVREL-RX-0001?',
        );
        await section(p).locator('[data-key="wifi-open-yes"]').click();
        await p.settle();
        assert.deepEqual((await calls(p, 'wifi_apply')).at(-1), { ids: [RX], plan: { apOpen: true } });
        assert.ok((await notes(p)).includes('Access point password removed.'));
        await section(p).locator('[data-key="wifi-restart"]').click();
        await p.settle();
        assert.equal(
          await section(p).locator('.actions__prompt').textContent(),
          'Restart the Wi-Fi module? The app loses contact for about 20 seconds.',
        );
        await section(p).locator('[data-key="wifi-restart-yes"]').click();
        await p.settle();
        assert.deepEqual(await calls(p, 'wifi_restart'), [{ id: RX }]);
        assert.deepEqual(await toasts(p), ['Wedge 1: Wi-Fi module restarting']);
        await answer(p, 'wifi_restart', { error: 'restarting the Wi-Fi module failed: timed out' });
        await section(p).locator('[data-key="wifi-restart"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-restart-yes"]').click();
        await p.settle();
        assert.deepEqual(await p.texts('#toasts .toast--error'), [
          'restarting the Wi-Fi module failed: timed out',
        ]);
      },
    ));

  test('a failed change or scan says why in the section', () =>
    page(
      bridge({
        wifi_apply: {
          result: [{ ...WIFI_OUTCOME, error: 'the module refused the new settings (HTTP 500)' }],
        },
      }),
      async (p) => {
        await open(p);
        await section(p).locator('[data-key="wifi-forget-1"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-forget-yes"]').click();
        await p.settle();
        const warning = () => section(p).locator('.section__note--warn').allTextContents();
        assert.deepEqual(await warning(), ['the module refused the new settings (HTTP 500)']);
        await answer(p, 'wifi_apply', { error: 'nothing to change' });
        await section(p).locator('[data-key="wifi-open"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-open-yes"]').click();
        await p.settle();
        assert.deepEqual(await warning(), ['nothing to change']);
        await answer(p, 'wifi_scan', { error: 'scanning failed: timed out' });
        await section(p).locator('[data-key="wifi-add"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-scan"]').click();
        await p.settle();
        assert.deepEqual(await warning(), ['scanning failed: timed out']);
        assert.equal((await calls(p, 'wifi_status')).length, 1, 'nothing is read again after a failure');
      },
    ));

  test('an outcome in a few words', () =>
    page(bridge(), async (p) => {
      const rows = [
        [
          { add: { ssid: ' Office ', passphrase: 'x' } },
          { restart: 'restarted', saved: ['Office'] },
          'Saved Office; Wi-Fi restarting.',
        ],
        [{ forget: 'Guest' }, {}, 'Forgot Guest.'],
        [
          { forget: 'Guest' },
          { leaving: 'Guest', restart: 'restarted' },
          'Forgot Guest, the network it was on; Wi-Fi restarting.',
        ],
        [
          { networks: [{ ssid: 'A', open: true }] },
          { saved: ['A', 'B'], leaving: 'C', restart: 'restarted' },
          'Networks: A, B; it will leave C; Wi-Fi restarting.',
        ],
        [{ apPassphrase: 'abcdefgh' }, {}, 'Access point password set.'],
        [
          { apPassphrase: 'abcdefgh' },
          { restart: 'needsManual' },
          'Access point password set; rejoin its access point with the new password, then restart its Wi-Fi module (or switch the unit off and on).',
        ],
        [{ apOpen: true }, { restart: 'skipped' }, 'Access point password removed.'],
        [
          { add: { ssid: 'Office', open: true } },
          { restart: 'failed', restartError: 'timed out' },
          'Saved Office; the Wi-Fi module did not restart (timed out); if the unit does not join the network, switch it off and on.',
        ],
        [
          { add: { ssid: 'Office', open: true } },
          { error: 'HTTP 401 on /ajax/fs/wlan.xml' },
          'HTTP 401 on /ajax/fs/wlan.xml',
        ],
      ];
      for (const [plan, outcome, text] of rows) {
        assert.equal(
          await p.page.evaluate(([o, pl]) => outcomeText(o, pl), [{ ...WIFI_OUTCOME, ...outcome }, plan]),
          text,
        );
      }
    }));

  test('hostile network names, module texts and errors stay text', () => {
    const evil = '<img src=x onerror="window.__ran = true">';
    return page(
      bridge({
        wifi_status: {
          result: {
            ...WIFI,
            apSsid: `${evil}ap`,
            connectedTo: `${evil}net`,
            saved: [`${evil}net`, '"quoted" & \'it\''],
          },
        },
        wifi_scan: { result: [{ ssid: `${evil}near`, channel: 6, rssi: -40, secured: false }] },
        wifi_apply: { result: [{ ...WIFI_OUTCOME, error: `${evil}error` }] },
      }),
      async (p) => {
        await open(p);
        assert.equal(await section(p).locator('.row__hint').first().textContent(), `${evil}ap`);
        assert.deepEqual(await section(p).locator('.netlist__name').allTextContents(), [
          `${evil}net`,
          '"quoted" & \'it\'',
        ]);
        await section(p).locator('[data-key="wifi-forget-1"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-forget-yes"]').click();
        await p.settle();
        assert.deepEqual((await calls(p, 'wifi_apply'))[0].plan, { forget: '"quoted" & \'it\'' });
        assert.ok((await notes(p)).includes(`${evil}error`));
        await section(p).locator('[data-key="wifi-add"]').click();
        await p.settle();
        await section(p).locator('[data-key="wifi-scan"]').click();
        await p.settle();
        await section(p).locator('.nearby').click();
        await p.settle();
        assert.equal(await section(p).locator('[data-key="wifi-ssid"]').inputValue(), `${evil}near`);
        assert.equal(await p.page.locator('#drawer img').count(), 0);
        assert.equal(await p.page.evaluate(() => window.__ran), undefined);
      },
    );
  });
});

describe('the Wi-Fi setup panel', () => {
  const units = [
    txView({ id: '10.0.0.10:10001', name: 'Stage left', linkMac: MAC_A }),
    wedge(),
    view({ id: '10.0.0.22:10001', name: 'Balcony', kind: 'RP', demo: true }),
    view({ id: '10.0.0.23:10001', name: 'Gone', online: false }),
  ];
  const panel = (p) => p.page.locator('#drawer');
  async function openPanel(p) {
    await p.page.click('#wifi-btn');
    await p.settle();
  }
  const row = (p, i, field) => panel(p).locator(`[data-setup="${field}"][data-index="${i}"]`);

  test('the panel: rows of networks, the access point choice, the units by name', () =>
    page(bridge({}, units), async (p) => {
      await openPanel(p);
      assert.deepEqual(await p.texts('#drawer .section__title'), [
        'Networks to join',
        "Password on the units' own access points",
        'Units',
      ]);
      assert.deepEqual(await panel(p).locator('.pick').allTextContents(), [
        'BalconyRP10.0.0.22, simulated',
        'Stage leftTX10.0.0.10',
        'Wedge 1RX10.0.0.21',
      ]);
      assert.equal(await panel(p).locator('[data-key="setup-ask"]').textContent(), 'Apply to 3 units');
      assert.equal(await panel(p).locator('[data-key="setup-remove-0"]').isDisabled(), true);
      for (let i = 1; i < 4; i++) {
        await panel(p).locator('[data-key="setup-add-net"]').click();
        await p.settle();
        assert.equal(await focused(p), `setup-ssid-${i}`);
      }
      assert.equal(await panel(p).locator('[data-key="setup-add-net"]').count(), 0, 'four rows at most');
      assert.equal(await row(p, 3, 'pass').getAttribute('aria-label'), 'Network 4 password');
      await panel(p).locator('[data-key="setup-remove-2"]').click();
      await p.settle();
      assert.equal(await panel(p).locator('.netrow').count(), 3);
      await panel(p).locator('[data-key="setup-ap-set"]').click();
      await p.settle();
      assert.equal(await focused(p), 'setup-ap-pass');
      await panel(p).locator('[data-key="setup-ap-open"]').click();
      await p.settle();
      assert.deepEqual(await p.texts('#drawer .segmented + .section__note'), [
        "Anyone in range will be able to join the units' own access points, as when they shipped.",
      ]);
      await panel(p).locator('[data-key="setup-none"]').click();
      await p.settle();
      assert.equal(await panel(p).locator('[data-key="setup-ask"]').isDisabled(), true);
      assert.equal(await panel(p).locator('[data-key="setup-ask"]').textContent(), 'Apply to 0 units');
      await panel(p).locator('[data-key="setup-all"]').click();
      await p.settle();
      assert.equal(await panel(p).locator('[data-key="setup-ask"]').textContent(), 'Apply to 3 units');
    }));

  // [rows as [name, password, open], access point choice, its password, the error or question]
  const plans = [
    [[['', 'secret99', false]], 'keep', '', 'A network has a password but no name.'],
    [[['Office', '', false]], 'keep', '', 'Enter the Network 1 password, or mark the network as open.'],
    [
      [
        ['Office', 'secret99', false],
        ['Guest', 'x', false],
      ],
      'keep',
      '',
      'The Network 2 password must be 8 to 63 characters.',
    ],
    [
      [['Office', 'sécret99', false]],
      'keep',
      '',
      'The Network 1 password may only hold unaccented letters, digits, blanks and the symbols of a plain keyboard.',
    ],
    [
      [['', '', false]],
      'keep',
      '',
      'Enter at least one network, or choose a change to the access point password.',
    ],
    [
      [['', '', true]],
      'keep',
      '',
      'Enter at least one network, or choose a change to the access point password.',
    ],
    [
      [['Office', 'secret99', false]],
      'set',
      '1234567',
      'The access point password must be 8 to 63 characters.',
    ],
    [
      [['Office', 'secret99', false]],
      'set',
      '🎵🎵🎵🎵',
      'The access point password must be 8 to 63 characters.',
    ],
    [
      [
        ['Office', 'secret99', false],
        ['Guest', '', true],
      ],
      'set',
      '12345678',
      'Replace the saved networks and set the access point password on 3 units, then restart their Wi-Fi?',
    ],
    [[['', '', false]], 'open', '', 'Remove the access point password on 3 units?'],
    [
      [['Office', 'secret99', false]],
      'open',
      '',
      'Replace the saved networks and remove the access point password on 3 units, then restart their Wi-Fi?',
    ],
  ];
  for (const [rows, ap, apPass, said] of plans) {
    test(`${JSON.stringify(rows)}, access point ${ap}: ${said}`, () =>
      page(bridge({}, units), async (p) => {
        await openPanel(p);
        for (const [i, [name, password, openNet]] of rows.entries()) {
          if (i > 0) {
            await panel(p).locator('[data-key="setup-add-net"]').click();
            await p.settle();
          }
          await row(p, i, 'ssid').fill(name);
          if (openNet) await row(p, i, 'open').check();
          else await row(p, i, 'pass').fill(password);
        }
        await panel(p).locator(`[data-key="setup-ap-${ap}"]`).click();
        await p.settle();
        if (ap === 'set') await panel(p).locator('[data-key="setup-ap-pass"]').fill(apPass);
        await panel(p).locator('[data-key="setup-ask"]').click();
        await p.settle();
        const question = await panel(p).locator('.actions__prompt').allTextContents();
        const error = await panel(p).locator('.section__note--warn').allTextContents();
        assert.deepEqual(said.endsWith('?') ? question : error, [said]);
        assert.deepEqual(await calls(p, 'wifi_apply'), []);
      }));
  }

  // Typing into a field of the plan withdraws the question asked about the old plan at once,
  // while the field keeps the focus, its text and its place; Apply is offered again.
  for (const [name, field] of [
    ['Network 1 name', 'ssid'],
    ['Network 1 password', 'pass'],
    ['Access point password', 'apPass'],
  ]) {
    test(`typing in “${name}” withdraws the question at once; the field is not drawn again`, () =>
      page(bridge({}, units), async (p) => {
        const fields = [
          ['Network 1 name', 'Office'],
          ['Network 1 password', 'office-pass'],
        ];
        await openPanel(p);
        for (const [label, text] of fields) await p.page.getByRole('textbox', { name: label }).fill(text);
        await p.page.getByRole('button', { name: 'Set password' }).click();
        await p.settle();
        await p.page.getByRole('textbox', { name: 'Access point password' }).fill('rig-password');
        await p.page.getByRole('button', { name: 'Apply to 3 units' }).click();
        await p.settle();
        const apply = p.page.getByRole('button', { name: 'Apply', exact: true });
        assert.equal(await apply.count(), 1);
        const typed = p.page.getByRole('textbox', { name });
        await typed.evaluate((el) => {
          el.dataset.mark = 'kept';
        });
        await typed.focus();
        await p.page.keyboard.press('End');
        await p.page.keyboard.type('x');
        await p.settle();
        assert.equal(await apply.count(), 0, 'the question is gone');
        assert.equal(await p.page.locator('#drawer .actions__prompt').count(), 0);
        assert.equal(
          await typed.evaluate((el) => [el === document.activeElement, el.dataset.mark].join()),
          'true,kept',
        );
        assert.equal(
          await p.page.evaluate((f) => state.wifiSetup[f] ?? state.wifiSetup.networks[0][f], field),
          await typed.inputValue(),
        );
        assert.match(await typed.inputValue(), /x$/);
        await p.page.getByRole('button', { name: 'Apply to 3 units' }).click();
        await p.settle();
        assert.equal(await apply.count(), 1, 'asked again about the plan as it is now');
        assert.deepEqual(await calls(p, 'wifi_apply'), []);
      }));
  }

  test('a run over three units where one fails; the units are read afresh', () => {
    const outcomes = [
      { ...WIFI_OUTCOME, id: '10.0.0.10:10001', saved: ['Office'], restart: 'restarted' },
      { ...WIFI_OUTCOME, id: RX, error: 'reading the Wi-Fi settings failed: timed out' },
      { ...WIFI_OUTCOME, id: '10.0.0.22:10001', saved: ['Office'], leaving: 'Venue', restart: 'restarted' },
    ];
    return page(bridge({ wifi_apply: { result: outcomes, delay: 500 } }, units), async (p) => {
      await open(p);
      await p.settle(100);
      await openPanel(p);
      await row(p, 0, 'ssid').fill('Office');
      await row(p, 0, 'pass').fill('secret99');
      await panel(p).locator('[data-key="setup-ask"]').click();
      await p.settle();
      await panel(p).locator('[data-key="setup-yes"]').click();
      await p.settle();
      assert.equal(await panel(p).locator('[data-key="setup-ask"]').textContent(), 'Applying…');
      assert.equal(await row(p, 0, 'ssid').isDisabled(), true);
      assert.equal(await panel(p).locator('[data-key="close"]').isDisabled(), false);
      await p.settle(500);
      assert.deepEqual(await calls(p, 'wifi_apply'), [
        {
          ids: ['10.0.0.10:10001', RX, '10.0.0.22:10001'],
          plan: { networks: [{ ssid: 'Office', passphrase: 'secret99' }] },
        },
      ]);
      assert.deepEqual(await panel(p).locator('.result').allTextContents(), [
        'Stage left Networks: Office; Wi-Fi restarting.',
        'Wedge 1: not changed reading the Wi-Fi settings failed: timed out',
        'Balcony Networks: Office; it will leave Venue; Wi-Fi restarting.',
      ]);
      assert.equal(await panel(p).locator('.result--failed').count(), 1);
      assert.deepEqual(await p.texts('#toasts .toast--error'), ['1 unit was not changed']);
      assert.ok(
        (await p.texts('#drawer .section__note')).includes(
          'The Wi-Fi modules are restarting, which takes about 20 seconds. A unit that joined another network shows as not responding here: connect this computer to that network and select Find units.',
        ),
      );
      assert.equal(await p.page.evaluate((id) => state.wifiModules.has(id), RX), false);
      assert.deepEqual(await p.page.evaluate(() => [...state.expected.keys()].sort()), [
        '10.0.0.10:10001',
        RX,
        '10.0.0.22:10001',
      ]);
    });
  });

  test('only units responding now are sent; one that comes online is listed but not chosen', () =>
    page(bridge({ wifi_apply: { result: [] } }, units), async (p) => {
      await openPanel(p);
      await panel(p).locator('[data-key="setup-ap-open"]').click();
      await p.settle();
      await p.emit('unit', wedge({ online: false }));
      await p.emit('unit', view({ id: '10.0.0.23:10001', name: 'Gone' }));
      assert.deepEqual(
        await panel(p)
          .locator('.pick input')
          .evaluateAll((els) => els.map((el) => `${el.dataset.value}:${el.checked}`)),
        ['10.0.0.22:10001:true', '10.0.0.23:10001:false', '10.0.0.10:10001:true'],
      );
      await panel(p).locator('[data-key="setup-ask"]').click();
      await p.settle();
      assert.equal(
        await panel(p).locator('.actions__prompt').textContent(),
        'Remove the access point password on 2 units?',
      );
      await panel(p).locator('[data-key="setup-yes"]').click();
      await p.settle();
      assert.deepEqual(await calls(p, 'wifi_apply'), [
        { ids: ['10.0.0.10:10001', '10.0.0.22:10001'], plan: { apOpen: true } },
      ]);
      assert.deepEqual(await toasts(p), ['Wi-Fi settings applied to 0 units']);
    }));

  test('a plan the back end refuses is the panel’s error', () =>
    page(
      bridge(
        { wifi_apply: { error: 'network "Office": WPA (version 1) only works with TKIP encryption' } },
        units,
      ),
      async (p) => {
        await openPanel(p);
        await row(p, 0, 'ssid').fill('Office');
        await row(p, 0, 'pass').fill('office-pass');
        await panel(p).locator('[data-key="setup-ask"]').click();
        await p.settle();
        await panel(p).locator('[data-key="setup-yes"]').click();
        await p.settle();
        assert.deepEqual(await panel(p).locator('.section__note--warn').allTextContents(), [
          'network "Office": WPA (version 1) only works with TKIP encryption',
        ]);
      },
    ));

  test('on the preview: Office and Guest on two units restarts both, which join Office', () =>
    page({ query: 'demo&panel=wifi', random: 0.5 }, async (p) => {
      await panel(p).locator('[data-key="setup-none"]').click();
      await p.settle();
      await panel(p).locator('[data-key="setup-pick-127.0.0.1:52001"]').check();
      await panel(p).locator('[data-key="setup-pick-127.0.0.1:52002"]').check();
      await row(p, 0, 'ssid').fill('Office');
      await row(p, 0, 'pass').fill('office-pass');
      await panel(p).locator('[data-key="setup-add-net"]').click();
      await p.settle();
      await row(p, 1, 'ssid').fill('Guest');
      await row(p, 1, 'open').check();
      await p.settle();
      assert.equal(await row(p, 1, 'pass').isDisabled(), true);
      await panel(p).locator('[data-key="setup-ask"]').click();
      await p.settle();
      await panel(p).locator('[data-key="setup-yes"]').click();
      await p.settle(1000);
      assert.deepEqual(await panel(p).locator('.result').allTextContents(), [
        'Wedge 1 Networks: Office, Guest; Wi-Fi restarting.',
        'Wedge 2 Networks: Office, Guest; Wi-Fi restarting.',
      ]);
      assert.deepEqual(await toasts(p), ['Wi-Fi settings applied to 2 units']);
    }));
});

describe('secrets', () => {
  test('no password typed into a Wi-Fi form reaches storage, a saved setup or the console', () => {
    const secrets = ['unit-ap-secret-1', 'network-secret-2', 'setup-net-secret-3', 'setup-ap-secret-4'];
    return page({ query: 'demo&select=Wedge 1', random: 0.5 }, async (p) => {
      const logged = [];
      p.page.on('console', (message) => logged.push(message.text()));
      await p.settle(400);
      const wifi = section(p);
      await wifi.locator('[data-key="wifi-ap"]').click();
      await p.settle();
      await p.page.keyboard.type(secrets[0]);
      await p.page.keyboard.press('Enter');
      await p.settle(1400);
      await wifi.locator('[data-key="wifi-add"]').click();
      await p.settle();
      await wifi.locator('[data-key="wifi-ssid"]').fill('Office');
      await wifi.locator('[data-key="wifi-pass"]').fill(secrets[1]);
      await wifi.locator('[data-key="wifi-pass"]').press('Enter');
      await p.settle(1400);
      await p.page.click('#wifi-btn');
      await p.settle();
      await p.page.locator('[data-setup="ssid"][data-index="0"]').fill('Venue Wi-Fi');
      await p.page.locator('[data-setup="pass"][data-index="0"]').fill(secrets[2]);
      await p.page.click('[data-key="setup-ap-set"]');
      await p.settle();
      await p.page.locator('[data-key="setup-ap-pass"]').fill(secrets[3]);
      await p.page.click('[data-key="setup-ask"]');
      await p.settle();
      await p.page.click('[data-key="setup-yes"]');
      await p.settle(1400);
      assert.equal(await p.page.locator('#drawer .result').count(), 7);
      await p.page.click('#kits-btn');
      await p.settle();
      await p.page.locator('[data-key="kit-name"]').fill('After Wi-Fi');
      await p.page.locator('[data-key="kit-name"]').press('Enter');
      await p.settle();
      const stored = await p.page.evaluate(() =>
        Object.entries(localStorage)
          .map(([k, v]) => `${k}=${v}`)
          .join('\n'),
      );
      assert.match(stored, /After Wi-Fi/);
      for (const secret of secrets) {
        assert.equal(stored.includes(secret), false, `${secret} in storage`);
        assert.equal(
          logged.some((line) => line.includes(secret)),
          false,
          `${secret} in the console`,
        );
      }
    });
  });
});
