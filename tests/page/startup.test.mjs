// The page on a recording stand-in for the window's bridge: what it asks at start, what it
// keeps in storage, and the frame's own actions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { drawerHeading, MAC_A, pageSuite, txView, updateView, view } from './harness.mjs';

const { page } = pageSuite();
const UPDATE = updateView({ managed: false });
const commands = async (p) => (await p.calls()).map((call) => call.command);
const stateOf = (p, field) => p.page.evaluate((f) => state[f], field);

describe('start-up', () => {
  test('subscribes, asks for the update status and the units, then re-adds remembered addresses', () =>
    page(
      {
        storage: { 'kavrel.units': '["10.0.0.5","10.0.0.6:5000","[fe80::1]:10002"]' },
        bridge: {
          update_status: { result: UPDATE },
          add_unit: { error: '10.0.0.5 did not answer' },
        },
      },
      async (p) => {
        assert.deepEqual(await p.page.evaluate(() => window.__bridge.listens), [
          'unit',
          'update',
          'unit-removed',
        ]);
        assert.deepEqual(await p.calls(), [
          { command: 'update_status', args: {} },
          { command: 'list_units', args: {} },
          { command: 'add_unit', args: { address: '10.0.0.5' } },
          { command: 'add_unit', args: { address: '10.0.0.6:5000' } },
          { command: 'add_unit', args: { address: '[fe80::1]:10002' } },
        ]);
        assert.equal(await p.page.locator('#toasts .toast').count(), 0);
        assert.equal(await p.page.textContent('#version-btn'), '0.1.1');
        // A failed re-add forgets nothing.
        assert.equal(await p.storage('kavrel.units'), '["10.0.0.5","10.0.0.6:5000","[fe80::1]:10002"]');
      },
    ));

  test('listed units are shown in the order given, without being remembered; a demo unit means the demo runs', () =>
    page(
      {
        bridge: {
          list_units: {
            result: [
              txView({ id: '127.0.0.1:52000', address: '127.0.0.1:52000', demo: true, name: 'Stage left' }),
              view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
            ],
          },
        },
      },
      async (p) => {
        assert.deepEqual(
          [...(await p.page.evaluate(() => [...state.units.keys()]))],
          ['127.0.0.1:52000', '10.0.0.21:10001'],
        );
        assert.equal(await p.page.isVisible('#demo-bar'), true);
        assert.equal(await p.page.getAttribute('#demo-btn', 'aria-pressed'), 'true');
        assert.equal(await p.storage('kavrel.units'), null);
        assert.equal(await p.page.isHidden('#version-btn'), true); // update_status answered null
      },
    ));

  test('the preview query means nothing inside the app', () =>
    page({ query: 'demo&select=Wedge%201&panel=kits', bridge: {} }, async (p) => {
      assert.deepEqual(await commands(p), ['update_status', 'list_units']);
      assert.equal(await p.page.getAttribute('#kits-btn', 'aria-pressed'), 'false');
      assert.equal(await p.page.evaluate(() => typeof window.kavrelPreview), 'undefined');
    }));
});

describe('stored preferences of the wrong shape are dropped whole', () => {
  const defaults = { known: [], colors: {}, delayUnit: 'ms', sound: false, setups: [] };
  const rows = [
    ['kavrel.units', 'not json'],
    ['kavrel.units', '{"10.0.0.1":true}'],
    ['kavrel.units', '"10.0.0.1"'],
    ['kavrel.units', '["10.0.0.1","<img src=x onerror=alert(1)>"]'],
    ['kavrel.units', '["10.0.0.1",5]'],
    ['kavrel.units', '["10.0.0.1:99999"]'],
    ['kavrel.units', '[" 10.0.0.1"]'],
    ['kavrel.units', '["unit.example:10001"]'],
    ['kavrel.colors', '[]'],
    ['kavrel.colors', '{"02:4B:41:56:00:01":"purple"}'],
    ['kavrel.colors', '{"02:4B:41:56:00:01":1}'],
    ['kavrel.delayUnit', '"furlongs"'],
    ['kavrel.delayUnit', '5'],
    ['kavrel.sound', '"yes"'],
    ['kavrel.sound', '1'],
    ['kavrel.kits', '{}'],
    ['kavrel.kits', '[{"name":"Main hall"}]'],
    ['kavrel.kits', '[{"name":"Main hall","at":1,"units":[{"kind":"XX","name":null,"address":"10.0.0.1"}]}]'],
    [
      'kavrel.kits',
      '[{"name":"Main hall","at":1,"units":[{"kind":"RX","name":null,"address":"10.0.0.1","delay":{"samples":-1,"active":true}}]}]',
    ],
    ['kavrel.units', 'null'],
  ];
  for (const [key, text] of rows) {
    test(`${key} = ${text}`, () =>
      page({ storage: { [key]: text }, bridge: {} }, async (p) => {
        assert.deepEqual(await commands(p), ['update_status', 'list_units']);
        for (const [field, value] of Object.entries(defaults))
          assert.deepEqual(await stateOf(p, field), value, field);
        assert.equal(await p.page.textContent('.empty__title'), 'No units yet');
        assert.equal(await p.page.getAttribute('#sound-btn', 'aria-pressed'), 'false');
        assert.equal(await p.storage(key), text, 'nothing is written back');
      }));
  }

  test('well-formed ones are taken as they stand', () =>
    page(
      {
        storage: {
          'kavrel.units': '["10.0.0.1","::1","[::1]:10002","10.0.0.1"]',
          'kavrel.colors': `{"${MAC_A}":"sand"}`,
          'kavrel.delayUnit': '"ft"',
          'kavrel.sound': 'true',
          'kavrel.kits':
            '[{"name":"Main hall","at":1,"units":[{"kind":"TX","name":null,"address":"10.0.0.1","radio":null,"channel":149,"tpc":5}]}]',
        },
        bridge: {},
      },
      async (p) => {
        assert.deepEqual(await stateOf(p, 'known'), ['10.0.0.1', '::1', '[::1]:10002']);
        assert.deepEqual(await stateOf(p, 'colors'), { [MAC_A]: 'sand' });
        assert.equal(await stateOf(p, 'delayUnit'), 'ft');
        assert.equal(await stateOf(p, 'sound'), true);
        assert.equal((await stateOf(p, 'setups')).length, 1);
        assert.equal(await p.page.getAttribute('#sound-btn', 'aria-pressed'), 'true');
        assert.deepEqual(
          (await p.calls()).filter((c) => c.command === 'add_unit').map((c) => c.args.address),
          ['10.0.0.1', '::1', '[::1]:10002'],
        );
      },
    ));
});

describe('adding and remembering units', () => {
  test('an address with blanks is sent as typed and remembered trimmed; the field empties', () =>
    page({ bridge: { add_unit: { result: '10.0.0.7:10001' } } }, async (p) => {
      await p.page.fill('#add-input', '  10.0.0.7  ');
      await p.page.press('#add-input', 'Enter');
      await p.settle();
      assert.deepEqual((await p.calls()).at(-1), { command: 'add_unit', args: { address: '  10.0.0.7  ' } });
      assert.equal(await p.storage('kavrel.units'), '["10.0.0.7"]');
      assert.equal(await p.page.inputValue('#add-input'), '');
      assert.equal(await p.page.locator('#toasts .toast').count(), 0);
    }));

  test('a refused address shows the back end’s words and stays in the field', () =>
    page({ bridge: { add_unit: { error: '"nonsense" is not an IP address' } } }, async (p) => {
      await p.page.fill('#add-input', 'nonsense');
      await p.page.click('#add-form button[type="submit"]');
      await p.settle();
      assert.deepEqual(await p.texts('#toasts .toast--error'), ['"nonsense" is not an IP address']);
      assert.equal(await p.page.inputValue('#add-input'), 'nonsense');
      assert.equal(await p.storage('kavrel.units'), null);
    }));

  test('blanks alone send nothing', () =>
    page({ bridge: {} }, async (p) => {
      await p.page.fill('#add-input', '   ');
      await p.page.press('#add-input', 'Enter');
      await p.settle();
      assert.deepEqual(await commands(p), ['update_status', 'list_units']);
    }));

  test('a unit is remembered through its first event under its shown address, a demo unit never', () =>
    page({ bridge: {} }, async (p) => {
      await p.emit('unit', view({ id: '10.0.0.30:10001' }));
      await p.emit('unit', view({ id: '10.0.0.30:10001', name: 'Wedge 3' }));
      await p.emit('unit', view({ id: '10.0.0.31:5000', address: '10.0.0.31:5000' }));
      await p.emit('unit', view({ id: '127.0.0.1:52001', address: '127.0.0.1:52001', demo: true }));
      assert.equal(await p.storage('kavrel.units'), '["10.0.0.30","10.0.0.31:5000"]');
    }));

  // Writes of the remembered list, counted in the page, and a batch of events as the window
  // delivers them: in one go, before the page's next turn.
  const countWrites = () => {
    window.__unitsWrites = 0;
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'kavrel.units') window.__unitsWrites++;
      return setItem.call(this, key, value);
    };
  };
  const writes = (p) => p.page.evaluate(() => window.__unitsWrites);
  const emitBatch = async (p, views) => {
    await p.page.evaluate((list) => list.forEach((v) => window.__bridge.emit('unit', v)), views);
    await p.settle();
  };
  const addresses = (count, from = 1) =>
    Array.from({ length: count }, (_, i) => `10.1.${(from + i) >> 8}.${(from + i) & 255}`);
  const views = (list) => list.map((address) => view({ id: `${address}:10001` }));
  const stored = async (p) => JSON.parse(await p.storage('kavrel.units'));

  test('a search that brings many units in one batch writes the list once, each address once, in order', () =>
    page({ storage: { 'kavrel.units': '["10.1.0.2"]' }, bridge: {}, init: countWrites }, async (p) => {
      const found = addresses(600);
      // A unit already remembered, one that comes twice, and a demo unit among them.
      await emitBatch(p, [
        ...views(found),
        ...views(found.slice(0, 3)),
        view({ id: '127.0.0.1:52001', address: '127.0.0.1:52001', demo: true }),
      ]);
      assert.equal(await writes(p), 1);
      assert.deepEqual(await stored(p), ['10.1.0.2', ...found.filter((a) => a !== '10.1.0.2')]);
      await emitBatch(p, views(addresses(2, 601)));
      assert.equal(await writes(p), 2);
      assert.equal((await stored(p)).length, 602);
      assert.equal(await p.page.locator('#toasts .toast').count(), 0);
    }));

  test('a restart re-adds only what the back end does not list, and its units change nothing stored', () => {
    const known = ['10.0.0.40', '10.0.0.41:10001', '10.0.0.42', '10.0.0.43:5000', ...addresses(500)];
    const text = JSON.stringify(known);
    return page(
      {
        storage: { 'kavrel.units': text },
        bridge: {
          list_units: {
            result: [
              view({ id: '10.0.0.40:10001' }),
              view({ id: '10.0.0.41:10001' }),
              view({ id: '10.0.0.43:5000', address: '10.0.0.43:5000' }),
            ],
          },
        },
        init: countWrites,
      },
      async (p) => {
        const readded = (await p.calls()).filter((c) => c.command === 'add_unit').map((c) => c.args.address);
        assert.deepEqual(readded, ['10.0.0.42', ...addresses(500)]);
        await emitBatch(p, views(readded));
        for (const address of readded) await p.emit('unit', view({ id: `${address}:10001` }));
        assert.equal(await writes(p), 0);
        assert.equal(await p.storage('kavrel.units'), text);
      },
    );
  });

  describe('the remembered list keeps the last 4096 addresses', () => {
    const warning = (n) => `Only the last 4096 unit addresses are remembered: ${n} forgotten`;

    test('new ones push out the oldest, and one warning counts them', () =>
      page(
        { storage: { 'kavrel.units': JSON.stringify(addresses(4096)) }, bridge: {}, init: countWrites },
        async (p) => {
          await emitBatch(p, views(addresses(3, 5000)));
          assert.deepEqual(await stored(p), [...addresses(4093, 4), ...addresses(3, 5000)]);
          await emitBatch(p, views(addresses(2, 5003)));
          assert.deepEqual(await stored(p), [...addresses(4091, 6), ...addresses(5, 5000)]);
          assert.equal(await writes(p), 2);
          assert.deepEqual(await p.texts('#toasts .toast--error'), [warning('5 older ones were')]);
          // An address pushed out is remembered again as new when its unit comes back.
          await emitBatch(p, views(addresses(1, 1)));
          assert.deepEqual((await stored(p)).slice(-2), ['10.1.19.140', '10.1.0.1']);
        },
      ));

    test('a longer stored list keeps its newest at start, re-adds only those and says so', () =>
      page({ storage: { 'kavrel.units': JSON.stringify(addresses(4100)) }, bridge: {} }, async (p) => {
        assert.deepEqual(await stored(p), addresses(4096, 5));
        const readded = (await p.calls()).filter((c) => c.command === 'add_unit').map((c) => c.args.address);
        assert.deepEqual(readded, addresses(4096, 5));
        assert.deepEqual(await p.texts('#toasts .toast--error'), [warning('4 older ones were')]);
      }));
  });

  test('payloads that are no unit view are ignored', () =>
    page({ bridge: {} }, async (p) => {
      for (const payload of [null, 5, 'x', [], { id: 5, address: 'x' }, { address: '10.0.0.1' }])
        await p.emit('unit', payload);
      await p.emit('update', 'nonsense');
      assert.equal(await p.page.textContent('.empty__title'), 'No units yet');
      assert.equal(await p.page.isHidden('#version-btn'), true);
    }));
});

describe('the frame’s actions', () => {
  const units = [
    txView({ id: '10.0.0.10:10001', name: 'Stage left' }),
    view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
    view({ id: '10.0.0.22:10001', name: 'Wedge 2' }),
  ];
  const current = (p) =>
    p.page.locator('#board [aria-current="true"]').evaluateAll((els) => els.map((el) => el.dataset.id));

  test('a strip opens its unit, a second click closes it, another strip takes over', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      const strip = (id) => p.page.locator(`#board [data-id="${id}"]`);
      await strip('10.0.0.21:10001').click();
      await p.settle();
      assert.deepEqual(await current(p), ['10.0.0.21:10001']);
      assert.equal(await drawerHeading(p), 'Wedge 1');
      assert.equal(await p.page.getAttribute('#drawer', 'aria-label'), 'Unit settings');
      await strip('10.0.0.21:10001').locator('.strip__name').click(); // inside the strip counts too
      await p.settle();
      assert.deepEqual(await current(p), []);
      assert.equal(await p.page.isHidden('#drawer'), true);
      await strip('10.0.0.21:10001').click();
      await p.settle();
      await strip('10.0.0.10:10001').click();
      await p.settle();
      assert.deepEqual(await current(p), ['10.0.0.10:10001']);
      assert.equal(await p.page.textContent('#drawer .drawer__kind'), 'Transmitter');
    }));

  test('a strip takes the drawer from an open panel; Escape and × close it', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await p.page.click('#kits-btn');
      await p.settle();
      assert.equal(await p.page.getAttribute('#drawer', 'aria-label'), 'Setups');
      assert.equal(await p.page.getAttribute('#kits-btn', 'aria-pressed'), 'true');
      await p.page.click('#board [data-id="10.0.0.22:10001"]');
      await p.settle();
      assert.equal(await p.page.getAttribute('#kits-btn', 'aria-pressed'), 'false');
      assert.equal(await drawerHeading(p), 'Wedge 2');
      await p.page.keyboard.press('Escape');
      await p.settle();
      assert.equal(await p.page.isHidden('#drawer'), true);
      await p.page.click('#wifi-btn');
      await p.settle();
      assert.equal(await p.page.getAttribute('#drawer', 'aria-label'), 'Wi-Fi setup');
      await p.page.click('#drawer [data-act="close"]');
      await p.settle();
      assert.equal(await p.page.isHidden('#drawer'), true);
      assert.equal(await p.page.getAttribute('#wifi-btn', 'aria-pressed'), 'false');
    }));

  test('a panel button closes its own panel and brings it back over an open unit', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await p.page.click('#wifi-btn');
      await p.settle();
      await p.page.click('#wifi-btn');
      await p.settle();
      assert.equal(await p.page.isHidden('#drawer'), true);
      await p.page.click('#wifi-btn');
      await p.settle();
      await p.page.evaluate(() => {
        state.selected = '10.0.0.21:10001'; // as an alert's "Show" does, leaving the panel recorded
        render();
      });
      await p.settle();
      assert.equal(await drawerHeading(p), 'Wedge 1');
      await p.page.click('#wifi-btn');
      await p.settle();
      assert.equal(await drawerHeading(p), 'Wi-Fi setup');
      assert.deepEqual(await current(p), []);
    }));

  test('a panel button resets what the panel showed from its last run', () =>
    page({ bridge: {} }, async (p) => {
      await p.page.evaluate(() => {
        Object.assign(state.wifiSetup, { picked: new Set(['x']), results: [], error: 'e', restarted: true });
        state.wifiSetup.networks[0].ssid = 'Office';
        Object.assign(state.setupPanel, { open: 0, results: [], error: 'e', name: 'Main hall' });
        state.confirm = { key: 'setup' };
      });
      await p.page.click('#wifi-btn');
      await p.page.click('#kits-btn');
      await p.settle();
      const setup = await stateOf(p, 'wifiSetup');
      assert.deepEqual(
        [setup.picked, setup.results, setup.error, setup.restarted],
        [null, null, null, false],
      );
      assert.equal(setup.networks[0].ssid, 'Office');
      const kit = await stateOf(p, 'setupPanel');
      assert.deepEqual([kit.open, kit.results, kit.error, kit.name], [null, null, null, 'Main hall']);
      assert.equal(await stateOf(p, 'confirm'), null);
    }));

  test('removing the open unit closes the drawer; removing another leaves it', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await p.page.click('#board [data-id="10.0.0.21:10001"]');
      await p.settle();
      await p.emit('unit-removed', '10.0.0.22:10001');
      assert.equal(await drawerHeading(p), 'Wedge 1');
      await p.emit('unit-removed', '10.0.0.21:10001');
      assert.equal(await p.page.isHidden('#drawer'), true);
      assert.equal(await stateOf(p, 'selected'), null);
      assert.deepEqual(await p.texts('#board .tx__name'), ['Stage left']);
    }));

  test('the empty board’s buttons find, add the unit’s own address and start the demo', () =>
    page({ bridge: { find_units: { result: { answered: 0, leftOut: 0, why: null } } } }, async (p) => {
      for (const act of ['find', 'add-default', 'demo']) {
        await p.page.click(`.empty [data-act="${act}"]`);
        await p.settle();
      }
      assert.deepEqual((await p.calls()).slice(2), [
        { command: 'find_units', args: { seconds: 4 } },
        { command: 'add_unit', args: { address: '192.168.0.1' } },
        { command: 'start_demo', args: {} },
      ]);
    }));

  const found = (answered, leftOut = 0, why = null) => ({ result: { answered, leftOut, why } });
  const bound = 'one search adds at most 512 units';
  const findRows = [
    [found(1), 'Found 1 unit', false],
    [found(2), 'Found 2 units', false],
    [found(0), 'No units answered. Check this computer is on the same network as the units.', true],
    [found(513, 1, bound), `Found 513 units, 1 of them left out: ${bound}`, true],
    [found(10000, 9488, bound), `Found 10000 units, 9488 of them left out: ${bound}`, true],
    [found(600, 88, '<b>bold</b>'), 'Found 600 units, 88 of them left out: <b>bold</b>', true],
    [{ error: 'could not open a socket for discovery' }, 'could not open a socket for discovery', true],
  ];
  for (const [answer, text, error] of findRows) {
    test(`finding: ${JSON.stringify(answer)}`, () =>
      page({ bridge: { find_units: answer } }, async (p) => {
        await p.page.click('#find-btn');
        await p.settle();
        assert.deepEqual(await p.texts('#toasts .toast'), [text]);
        assert.equal(await p.page.locator('#toasts .toast--error').count(), error ? 1 : 0);
        assert.equal(await p.page.textContent('#find-btn'), 'Find units');
      }));
  }

  test('a demo that cannot start shows why and stays off', () =>
    page({ bridge: { start_demo: { error: 'could not bind a port' } } }, async (p) => {
      await p.page.click('#demo-btn');
      await p.settle();
      assert.deepEqual(await p.texts('#toasts .toast--error'), ['could not bind a port']);
      assert.equal(await p.page.getAttribute('#demo-btn', 'aria-pressed'), 'false');
      assert.equal(await p.page.isHidden('#demo-bar'), true);
    }));

  // The test puts its own buttons in the drawer, so that only the frame's routing is at work.
  test('ask, cancel and confirm: a confirmed step runs once and a restart is an expected dropout', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await p.page.click('#board [data-id="10.0.0.21:10001"]');
      await p.settle();
      const outcome = await p.page.evaluate(async () => {
        const seen = [];
        confirmations.reboot = (value, u) => seen.push([value ?? null, u.id]);
        const button = (act, value) => {
          const el = document.createElement('button');
          el.dataset.act = act;
          if (value) el.dataset.value = value;
          document.querySelector('#drawer').append(el);
          return el;
        };
        button('ask', 'reboot').click();
        const asked = state.confirm;
        button('cancel').click();
        const cancelled = state.confirm;
        button('ask', 'reboot').click();
        const yes = button('confirm');
        yes.click();
        yes.click(); // a second click before the redraw finds nothing pending
        await Promise.resolve();
        return {
          asked,
          cancelled,
          seen,
          expected: state.expected.has('10.0.0.21:10001'),
          confirm: state.confirm,
        };
      });
      assert.deepEqual(outcome, {
        asked: { key: 'reboot' },
        cancelled: null,
        seen: [[null, '10.0.0.21:10001']],
        expected: true,
        confirm: null,
      });
    }));

  test('the update event clears a restart error only when another release is ready', () =>
    page(
      { bridge: { update_status: { result: { ...UPDATE, managed: true, phase: 'ready', ready: '0.2.0' } } } },
      async (p) => {
        await p.page.evaluate(() => {
          state.updateError = 'disk full';
        });
        await p.emit('update', { ...UPDATE, managed: true, phase: 'ready', ready: '0.2.0' });
        assert.equal(await stateOf(p, 'updateError'), 'disk full');
        await p.emit('update', { ...UPDATE, managed: true, phase: 'ready', ready: '0.3.0' });
        assert.equal(await stateOf(p, 'updateError'), null);
      },
    ));

  test('checking for updates: the answers and their toasts', async () => {
    const managed = { ...UPDATE, managed: true };
    const rows = [
      [{ result: { ...managed, phase: 'current' } }, ['Version 0.1.1 is the latest.'], false],
      [
        { result: { ...managed, phase: 'failed', error: 'feed unreachable' } },
        ["Couldn't check for updates: feed unreachable"],
        true,
      ],
      [{ result: { ...managed, phase: 'ready', ready: '0.2.0' } }, [], false],
      [{ error: 'the updater is gone' }, ['the updater is gone'], true],
    ];
    for (const [answer, toasts, error] of rows) {
      await page({ bridge: { update_status: { result: managed }, update_check: answer } }, async (p) => {
        await p.page.evaluate(() => {
          state.updateLater = { version: '0.2.0', until: Date.now() + 1000 };
        });
        await p.page.click('#version-btn');
        await p.settle();
        assert.deepEqual(await p.texts('#toasts .toast'), toasts, JSON.stringify(answer));
        assert.equal(await p.page.locator('#toasts .toast--error').count(), error ? 1 : 0);
        assert.equal(await p.page.isDisabled('#version-btn'), false);
        const later = await stateOf(p, 'updateLater');
        assert.equal(later.until === 0, answer.result?.ready === '0.2.0', 'a ready release ends "Later"');
      });
    }
  });

  test('a "Later" runs out on the ticker', () =>
    page({ bridge: {} }, async (p) => {
      await p.page.evaluate(() => {
        state.updateLater = { version: '0.2.0', until: Date.now() + 1500 };
      });
      await p.settle(1000);
      assert.notEqual((await stateOf(p, 'updateLater')).until, 0);
      await p.settle(1000);
      assert.equal((await stateOf(p, 'updateLater')).until, 0);
    }));
});

describe('escaping', () => {
  test('names and addresses with markup stay text on the board, in the summary and the drawer', () => {
    const evil = '<img src=x onerror="window.__ran = true">';
    const units = [
      txView({ id: '10.0.0.10:10001', name: `${evil} A`, channel: 149 }),
      txView({
        id: '10.0.0.11:10001',
        name: `B "quoted" & 'apostrophe'`,
        channel: 149,
        linkMac: '02:4B:41:56:00:09',
      }),
      view({ id: '10.0.0.21:10001', name: evil }),
      view({ id: '10.0.0.22:10001', address: '<b>bold</b>', kind: null, online: false }),
    ];
    return page({ bridge: { list_units: { result: units } } }, async (p) => {
      await p.page.click('#board [data-id="10.0.0.21:10001"]');
      await p.settle();
      assert.equal(await p.page.locator('img, b').count(), 0);
      assert.equal(await p.page.evaluate(() => window.__ran), undefined);
      assert.ok((await p.texts('.strip__name')).includes(evil));
      assert.ok((await p.texts('.strip__name')).includes('<b>bold</b>'));
      assert.equal(await drawerHeading(p), evil);
      const pill = p.page.locator('#summary .pill--warn', { hasText: 'Channel 149' });
      assert.equal(await pill.getAttribute('title'), `On channel 149: ${evil} A, B "quoted" & 'apostrophe'`);
      const tags = await p.texts('.tx__flags .tag--warn');
      assert.deepEqual(
        tags.sort(),
        [`Same channel as ${evil} A`, `Same channel as B "quoted" & 'apostrophe'`].sort(),
      );
    });
  });
});
