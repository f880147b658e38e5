// Saved setups: saving, matching a saved setup to the units here, the changes it would make, and
// restoring them in their fixed order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, START, txView, view } from './harness.mjs';

const { page } = pageSuite();

const STAGE = '10.0.0.10:10001';
const DRUM = '10.0.0.11:10001';
const W1 = '10.0.0.21:10001';
const W2 = '10.0.0.22:10001';
const SUB = '10.0.0.23:10001';
const stage = (o = {}) =>
  txView({ id: STAGE, name: 'Stage left', linkMac: MAC_A, channel: 149, tpc: 5, ...o });
const drum = (o = {}) => txView({ id: DRUM, name: 'Drum riser', linkMac: MAC_B, channel: 157, tpc: 5, ...o });
const wedge1 = (o = {}) =>
  view({
    id: W1,
    name: 'Wedge 1',
    link: 'none',
    linkMac: null,
    signal: null,
    delay: { samples: 1200, active: true, ms: 25 },
    ...o,
  });
const wedge2 = (o = {}) => view({ id: W2, name: 'Wedge 2', linkMac: MAC_B, ...o });
const sub = (o = {}) => view({ id: SUB, name: 'Sub', linkMac: MAC_A, ...o });

const kitsOf = (p) => p.storage('kavrel.kits').then((text) => JSON.parse(text ?? 'null'));
const toasts = (p) => p.texts('#toasts .toast');
const drawer = (p, selector) => p.page.locator(`#drawer ${selector}`);
const rowsShown = (p) =>
  drawer(p, '.kitrow').evaluateAll((els) =>
    els.map((el) => [
      el.className.replace('kitrow', '').trim(),
      ...[...el.querySelectorAll('.kitrow__name, li, .kitrow__note')].map((e) => e.textContent),
    ]),
  );

async function openPanel(p) {
  await p.page.click('#kits-btn');
  await p.settle();
}

async function saveAs(p, name) {
  const field = drawer(p, '[data-key="kit-name"]');
  await field.fill(name);
  await field.press('Enter');
  await p.settle();
}

async function restore(p, i = 0) {
  await drawer(p, `[data-key="kit-open-${i}"]`).click();
  await p.settle();
}

const stored = (kits) => ({ 'kavrel.kits': JSON.stringify(kits) });

describe('saving', () => {
  test('what a setup keeps of each live unit, in order; offline and unknown units are left out', () =>
    page(
      {
        bridge: {
          list_units: {
            result: [
              stage(),
              sub({ mute: true, rxAttenuator: null, delay: { samples: 480, active: false, ms: 10 } }),
              wedge2({ kind: 'RP', tpc: -2 }),
              view({ id: '10.0.0.30:10001', name: 'Asleep', online: false }),
              view({ id: '10.0.0.31:10001', kind: null }),
              view({
                id: '10.0.0.32:10001',
                name: null,
                features: {
                  mute: false,
                  zone: false,
                  rxAttenuator: false,
                  autoReboot: false,
                  temperature: false,
                },
                mute: null,
                delay: null,
              }),
            ],
          },
        },
      },
      async (p) => {
        await openPanel(p);
        assert.equal(
          await drawer(p, '.section__note').first().textContent(),
          'Keeps the names, channels, transmit power, delays, input attenuators, mute and links of the 4 units responding now. Region and Dravel are left alone.',
        );
        assert.deepEqual(await p.texts('#drawer .kitlist, #drawer .section__note'), [
          'Keeps the names, channels, transmit power, delays, input attenuators, mute and links of the 4 units responding now. Region and Dravel are left alone.',
          'None yet.',
        ]);
        const savedOn = await p.page.evaluate(() => Date.now()); // the page's clock stands still meanwhile
        await saveAs(p, '  Main hall ');
        assert.deepEqual(await toasts(p), ['Saved “Main hall” with 4 units']);
        assert.equal(await drawer(p, '[data-key="kit-name"]').inputValue(), '');
        const [kit] = await kitsOf(p);
        assert.equal(kit.name, 'Main hall');
        assert.equal(kit.at, savedOn);
        assert.deepEqual(
          kit.units.map((u) => JSON.stringify(u)),
          [
            `{"kind":"TX","name":"Stage left","address":"10.0.0.10","radio":"${MAC_A}","channel":149,"tpc":5,"mute":false}`,
            `{"kind":"RX","name":"Sub","address":"10.0.0.23","mute":true,"link":{"radio":"${MAC_A}","name":"Stage left"},"delay":{"samples":480,"active":false}}`,
            `{"kind":"RP","name":"Wedge 2","address":"10.0.0.22","tpc":-2,"mute":false,"link":{"radio":"${MAC_B}","name":null},"delay":{"samples":0,"active":false},"rxAttenuator":false}`,
            `{"kind":"RX","name":null,"address":"10.0.0.32","link":{"radio":"${MAC_A}","name":"Stage left"}}`,
          ],
        );
        const savedAt = await p.page.evaluate((t) => when(t), savedOn);
        assert.deepEqual(await drawer(p, '.kitlist__item').allTextContents(), [
          `Main hall4 units, saved ${savedAt}Restore…Delete`,
        ]);
      },
    ));

  test('a saved setup is there again after the page reloads', () =>
    page({ bridge: { list_units: { result: [stage(), wedge1(), sub({ mute: true })] } } }, async (p) => {
      await openPanel(p);
      await saveAs(p, 'Main hall');
      const before = await kitsOf(p);
      await p.page.reload();
      await p.settle(100);
      assert.deepEqual(await p.page.evaluate(() => state.setups), before);
      await openPanel(p);
      await restore(p);
      assert.equal(await drawer(p, '[data-key="kit-apply"]').textContent(), 'Nothing to change');
    }));

  test('no name, or no unit responding: nothing is saved', () =>
    page({ bridge: { list_units: { result: [stage({ online: false })] } } }, async (p) => {
      await openPanel(p);
      assert.equal(await drawer(p, '[data-key="kit-save"]').isDisabled(), true);
      assert.deepEqual(await p.texts('#drawer .section__note'), [
        'No units are responding. Find or add units first.',
        'None yet.',
      ]);
      await p.page.evaluate(() => {
        state.setupPanel.name = '   ';
        saveKit(false);
        state.setupPanel.name = 'Main hall';
        saveKit(false);
      });
      assert.deepEqual(await toasts(p), [
        'Give the setup a name.',
        'No units are responding, so there is nothing to save.',
      ]);
      assert.equal(await p.page.locator('#toasts .toast--error').count(), 2);
      assert.equal(await p.storage('kavrel.kits'), null);
    }));

  test('the same name asks to replace; typing withdraws the question; Replace keeps its place', () =>
    page({ bridge: { list_units: { result: [stage()] } } }, async (p) => {
      await openPanel(p);
      await saveAs(p, 'Main hall');
      await saveAs(p, 'Rehearsal');
      await p.emit('unit', stage({ channel: 161 }));
      await saveAs(p, 'Main hall');
      assert.equal(await drawer(p, '.actions__prompt').textContent(), 'Replace the saved setup “Main hall”?');
      await drawer(p, '[data-key="kit-name"]').fill('Main hall');
      await p.page.evaluate(() => document.activeElement.blur());
      await p.settle();
      assert.equal(await drawer(p, '.actions__prompt').count(), 0);
      await saveAs(p, 'Main hall');
      await drawer(p, '[data-key="kit-replace-yes"]').click();
      await p.settle();
      const kits = await kitsOf(p);
      assert.deepEqual(
        kits.map((k) => `${k.name} ${k.units[0].channel}`),
        ['Rehearsal 149', 'Main hall 161'],
      );
      assert.deepEqual((await toasts(p)).at(-1), 'Saved “Main hall” with 1 unit');
    }));

  test('typing in the name withdraws the Replace question at once; the field is not drawn again', () =>
    page({ bridge: { list_units: { result: [stage()] } } }, async (p) => {
      await openPanel(p);
      await saveAs(p, 'Main hall');
      await saveAs(p, 'Main hall');
      const replace = p.page.getByRole('button', { name: 'Replace', exact: true });
      assert.equal(await replace.count(), 1);
      const name = p.page.getByRole('textbox', { name: 'Setup name' });
      await name.evaluate((el) => {
        el.dataset.mark = 'kept';
      });
      await name.focus();
      await p.page.keyboard.press('End');
      await p.page.keyboard.type(' 2');
      await p.settle();
      assert.equal(await replace.count(), 0, 'the question is gone');
      assert.equal(await drawer(p, '.actions__prompt').count(), 0);
      assert.equal(
        await name.evaluate((el) => [el === document.activeElement, el.dataset.mark].join()),
        'true,kept',
      );
      assert.equal(await name.inputValue(), 'Main hall 2');
      await p.page.keyboard.press('Backspace');
      await p.page.keyboard.press('Backspace');
      await name.press('Enter');
      await p.settle();
      assert.equal(await replace.count(), 1, 'the same name asks again');
      await name.focus();
      await p.page.keyboard.press('End');
      await p.page.keyboard.type(' 2');
      await name.press('Enter');
      await p.settle();
      assert.deepEqual(
        (await kitsOf(p)).map((k) => k.name),
        ['Main hall 2', 'Main hall'],
      );
    }));

  test('deleting asks in place; deleting a setup above the open one keeps the same one open', () =>
    page(
      {
        bridge: { list_units: { result: [stage()] } },
        storage: stored(['C', 'B', 'A'].map((name) => ({ name, at: START.getTime(), units: [] }))),
      },
      async (p) => {
        await openPanel(p);
        await restore(p, 1);
        assert.equal(await drawer(p, '[data-key="kit-open-1"]').getAttribute('aria-pressed'), 'true');
        assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'kit-close');
        await drawer(p, '[data-key="kit-delete-0"]').click();
        await p.settle();
        assert.deepEqual(await drawer(p, '.kitlist__item').first().locator('button').allTextContents(), [
          'Delete',
          'Cancel',
        ]);
        await drawer(p, '[data-key="kit-delete-yes"]').click();
        await p.settle();
        assert.deepEqual(
          (await kitsOf(p)).map((k) => k.name),
          ['B', 'A'],
        );
        assert.equal(await drawer(p, '.section__head .section__title').last().textContent(), 'Restore “B”');
        await drawer(p, '[data-key="kit-delete-0"]').click();
        await p.settle();
        await drawer(p, '[data-key="kit-delete-yes"]').click();
        await p.settle();
        assert.equal(await p.page.evaluate(() => state.setupPanel.open), null, 'the open one went');
      },
    ));
});

describe('restoring', () => {
  const kit = {
    name: 'Main hall',
    at: START.getTime(),
    units: [
      {
        kind: 'RX',
        name: 'Wedge 1',
        address: '10.0.0.21',
        link: { radio: MAC_A, name: 'Stage left' },
        delay: { samples: 600, active: true },
        rxAttenuator: true,
      },
      {
        kind: 'TX',
        name: 'Stage left',
        address: '10.0.0.10',
        radio: MAC_A,
        channel: 153,
        tpc: 3,
        mute: true,
      },
      { kind: 'RX', name: 'Wedge 2', address: '10.0.0.22', link: { radio: MAC_A, name: 'Stage left' } },
      { kind: 'RX', name: 'Sub B', address: '10.0.0.23', link: null, mute: true },
    ],
  };

  test('the changes listed per unit, then made in four passes, links in one call per transmitter', () =>
    page(
      {
        bridge: {
          list_units: { result: [stage(), wedge1(), wedge2(), sub()] },
          link_units: { result: [{ id: W1, linked: true }] },
        },
        storage: stored([kit]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.deepEqual(await rowsShown(p), [
          ['', 'Stage left', 'Channel 149 → 153', 'Power +5 → +3', 'Mute audio'],
          ['', 'Wedge 1', 'Link to Stage left', 'Delay 25 ms → 12.5 ms', 'Input attenuator on'],
          ['', 'Wedge 2', 'Link to Stage left'],
          ['', 'Sub', 'Name: Sub B', 'Unlink from Stage left', 'Mute audio'],
        ]);
        assert.equal(await drawer(p, '[data-key="kit-apply"]').textContent(), 'Make 10 changes');
        await drawer(p, '[data-key="kit-apply"]').click();
        await p.settle();
        assert.equal(
          await drawer(p, '.actions__prompt').textContent(),
          'Make 10 changes? Linking takes the receivers involved off the air for a few seconds.',
        );
        await drawer(p, '[data-key="kit-apply-yes"]').click();
        await p.settle();
        const made = (await p.calls())
          .filter((c) => ['apply', 'rename_unit', 'link_units'].includes(c.command))
          .map(({ command, args }) =>
            command === 'apply'
              ? `${args.id} ${args.action.type}${'value' in args.action ? ` ${args.action.value}` : ''}`
              : command === 'rename_unit'
                ? `${args.id} rename ${args.name}`
                : `${args.tx} link ${args.receivers.join(' ')}`,
          );
        assert.deepEqual(made, [
          `${SUB} rename Sub B`,
          `${STAGE} channel 153`,
          `${STAGE} tpc 3`,
          `${SUB} unlink`,
          `${STAGE} link ${W1} ${W2}`,
          `${STAGE} mute true`,
          `${W1} delay 600`,
          `${W1} delayActive true`,
          `${W1} rxAttenuator true`,
          `${SUB} mute true`,
        ]);
        assert.deepEqual(await drawer(p, '.result').allTextContents(), [
          'Stage left Channel 149 → 153; Power +5 → +3; Mute audio.',
          'Wedge 1 Link to Stage left; Delay 25 ms → 12.5 ms; Input attenuator on.',
          'Wedge 2 Link to Stage left: did not link; check it is switched on and in range.',
          'Sub Name: Sub B; Unlink from Stage left; Mute audio.',
        ]);
        assert.equal(await drawer(p, '.result--failed').count(), 1);
        assert.deepEqual(await p.texts('#toasts .toast--error'), ['1 unit not fully restored']);
        assert.deepEqual(
          await p.page.evaluate(() => [...state.expected.keys()].sort()),
          [STAGE, W1, W2, SUB].sort(),
        );
      },
    ));

  test('a failed command fails its change and the restore goes on; all well reads Restored', () =>
    page(
      {
        bridge: {
          list_units: { result: [stage(), wedge1()] },
          link_units: { error: 'connection closed: reset by peer', delay: 300 },
        },
        storage: stored([{ ...kit, units: kit.units.slice(0, 2) }]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        await drawer(p, '[data-key="kit-apply"]').click();
        await p.settle();
        await drawer(p, '[data-key="kit-apply-yes"]').click();
        await p.settle();
        assert.equal(await drawer(p, '[data-key="kit-apply"]').textContent(), 'Restoring…');
        assert.equal(await drawer(p, '[data-key="kit-close"]').isDisabled(), true);
        await p.settle(300);
        assert.deepEqual(await drawer(p, '.result').allTextContents(), [
          'Stage left Channel 149 → 153; Power +5 → +3; Mute audio.',
          'Wedge 1 Delay 25 ms → 12.5 ms; Input attenuator on; Link to Stage left: connection closed: reset by peer.',
        ]);
        await p.page.evaluate(() => {
          window.__bridge.answers.link_units = { result: [{ id: '10.0.0.21:10001', linked: true }] };
        });
        await drawer(p, '[data-key="kit-apply"]').click();
        await p.settle();
        await drawer(p, '[data-key="kit-apply-yes"]').click();
        await p.settle();
        assert.deepEqual((await toasts(p)).at(-1), 'Restored “Main hall”');
      },
    ));

  test('matching: a transmitter by name when its radio changed, receivers by name, then by address', () => {
    const saved = {
      name: 'Tour',
      at: START.getTime(),
      units: [
        { kind: 'RX', name: 'Old name', address: '10.0.0.22', link: null },
        {
          kind: 'RX',
          name: 'Wedge 1',
          address: '10.0.0.99',
          link: { radio: '02:4B:41:56:00:77', name: 'Stage left' },
        },
        { kind: 'TX', name: 'Stage left', address: '10.0.0.99', radio: '02:4B:41:56:00:77', channel: 149 },
        { kind: 'RX', name: 'Missing', address: '10.0.0.98', link: null },
      ],
    };
    return page(
      {
        bridge: {
          list_units: { result: [stage(), wedge1(), wedge2({ link: 'none', linkMac: null }), sub()] },
        },
        storage: stored([saved]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.deepEqual(await rowsShown(p), [
          ['kitrow--same', 'Stage left', 'Already matches.'],
          ['', 'Wedge 2', 'Name: Old name'],
          ['', 'Wedge 1', 'Link to Stage left'],
          ['kitrow--missing', 'Missing', 'Not found: not responding, or not on this network.'],
        ]);
        assert.ok(
          (await p.texts('#drawer .section__note')).includes('Not in this setup, left as they are: Sub.'),
        );
      },
    );
  });

  test('what the units here cannot take is listed and left as it is', () => {
    const plan = [36, 40, 44, 48, 149, 153, 157, 161, 165].map((channel) => ({
      channel,
      allowed: channel !== 36,
      note: null,
      tpc: channel === 36 ? null : channel === 40 ? [-3, 0] : [-3, 10],
    }));
    const saved = {
      name: 'Elsewhere',
      at: START.getTime(),
      units: [
        { kind: 'TX', name: 'Stage left', address: '10.0.0.10', radio: MAC_A, channel: 36, tpc: 8 },
        {
          kind: 'RX',
          name: 'Wedge 2',
          address: '10.0.0.22',
          link: { radio: '02:4B:41:56:00:77', name: 'Far stage' },
        },
        { kind: 'RX', name: 'Sub', address: '10.0.0.23', link: { radio: '02:4B:41:56:00:78', name: null } },
      ],
    };
    return page(
      {
        bridge: {
          list_units: {
            result: [
              stage({ channel: 40, tpc: 0, channels: plan }),
              wedge2(),
              sub({ linkMac: '02:4B:41:56:00:70' }),
            ],
          },
        },
        storage: stored([saved]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.deepEqual(await rowsShown(p), [
          [
            '',
            'Stage left',
            "Channel 36 is not allowed in this unit's region (USA); left as it is",
            'Power +8 is not available on channel 40 here; left as it is',
          ],
          ['', 'Wedge 2', 'Its transmitter, Far stage, is not here; left as it is'],
          ['', 'Sub', 'Its transmitter is not here; left as it is'],
        ]);
        assert.deepEqual(await drawer(p, '.kitrow__skip').count(), 4);
        assert.equal(await drawer(p, '[data-key="kit-apply"]').textContent(), 'Nothing to change');
        assert.equal(await drawer(p, '[data-key="kit-apply"]').isDisabled(), true);
      },
    );
  });

  test('a saved delay that differs while the delay is on: one change shown, two sent, one reported', () =>
    page(
      {
        bridge: { list_units: { result: [wedge1()] } },
        storage: stored([
          {
            name: 'Delays',
            at: START.getTime(),
            units: [
              {
                kind: 'RX',
                name: 'Wedge 1',
                address: '10.0.0.21',
                link: null,
                delay: { samples: 600, active: true },
              },
            ],
          },
        ]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.deepEqual(await rowsShown(p), [['', 'Wedge 1', 'Delay 25 ms → 12.5 ms']]);
        await drawer(p, '[data-key="kit-apply"]').click();
        await p.settle();
        await drawer(p, '[data-key="kit-apply-yes"]').click();
        await p.settle();
        const sent = (await p.calls()).filter((c) => c.command === 'apply').map((c) => c.args.action);
        assert.deepEqual(sent, [
          { type: 'delay', value: 600 },
          { type: 'delayActive', value: true },
        ]);
        assert.deepEqual(await drawer(p, '.result').allTextContents(), ['Wedge 1 Delay 25 ms → 12.5 ms.']);
      },
    ));

  test('two transmitters that would end on one channel are warned of, without blocking', () =>
    page(
      {
        bridge: { list_units: { result: [stage(), drum()] } },
        storage: stored([
          {
            name: 'Clash',
            at: START.getTime(),
            units: [{ kind: 'TX', name: 'Stage left', address: '10.0.0.10', radio: MAC_A, channel: 157 }],
          },
        ]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.deepEqual(await p.texts('#drawer .section__note--warn'), [
          'Stage left, Drum riser would share channel 157.',
        ]);
        assert.equal(await drawer(p, '[data-key="kit-apply"]').isDisabled(), false);
      },
    ));

  test('setup and unit names with markup stay text', () => {
    const evil = '<img src=x onerror="window.__ran = true">';
    return page(
      {
        bridge: { list_units: { result: [stage({ name: `${evil} stage` })] } },
        storage: stored([
          {
            name: `${evil} kit`,
            at: START.getTime(),
            units: [
              { kind: 'TX', name: `${evil} saved`, address: '10.0.0.10', radio: MAC_A, channel: 149 },
              { kind: 'RX', name: `${evil} gone`, address: '10.0.0.50', link: null },
            ],
          },
        ]),
      },
      async (p) => {
        await openPanel(p);
        await restore(p);
        assert.equal(await drawer(p, '.kitlist__name').textContent(), `${evil} kit`);
        assert.deepEqual(await rowsShown(p), [
          ['', `${evil} stage`, `Name: ${evil} saved`],
          ['kitrow--missing', `${evil} gone`, 'Not found: not responding, or not on this network.'],
        ]);
        await saveAs(p, `${evil} kit`);
        assert.equal(
          await drawer(p, '.actions__prompt').textContent(),
          `Replace the saved setup “${evil} kit”?`,
        );
        assert.equal(await p.page.locator('#drawer img').count(), 0);
        assert.equal(await p.page.evaluate(() => window.__ran), undefined);
      },
    );
  });
});

describe('stored setups the page cannot read', () => {
  const good = (name) => ({ name, at: START.getTime() - 60_000, units: [] });
  // An entry of a shape this page does not read: a later version's, or edited by hand.
  const odd = { name: 'From a later version', at: 'yesterday', units: [{ kind: 'XX' }] };
  // [what is stored, the setups listed, what is stored after saving "New" and deleting "B"]
  // prettier-ignore
  const rows = [
    ['one odd entry among good ones', JSON.stringify([good('A'), odd, good('B')]), ['A', 'B'],
      (kit) => [kit, good('A'), odd]],
    ['a value that is no list', '{"setups":[]}', [], (kit) => [kit, { setups: [] }]],
    ['text that does not parse', '[{"name":', [], (kit) => [kit, '[{"name":']],
  ];
  for (const [title, text, listed, after] of rows) {
    test(title, () =>
      page({ storage: { 'kavrel.kits': text }, bridge: { list_units: { result: [stage()] } } }, async (p) => {
        assert.deepEqual(await toasts(p), [
          '1 saved setup could not be read. It is kept as it was, and saving keeps it.',
        ]);
        await openPanel(p);
        assert.deepEqual(await p.texts('#drawer .kitlist__name'), listed);
        assert.deepEqual(await p.texts('#drawer .section__note--warn'), [
          '1 saved setup could not be read. It is kept as it was, and saving keeps it.',
        ]);
        assert.equal(await p.storage('kavrel.kits'), text, 'nothing is written on reading');
        await saveAs(p, 'New');
        if (listed.includes('B')) {
          await drawer(p, '[data-key="kit-delete-2"]').click();
          await p.settle();
          await drawer(p, '[data-key="kit-delete-yes"]').click();
          await p.settle();
        }
        const stored = await kitsOf(p);
        assert.deepEqual(stored, after(stored[0]));
        assert.equal(stored[0].name, 'New');
        assert.deepEqual(await p.texts('#drawer .kitlist__name'), [
          'New',
          ...listed.filter((n) => n !== 'B'),
        ]);
      }),
    );
  }
});
