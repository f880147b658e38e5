// The page opened in an ordinary browser, where the preview back end stands in for the app.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  drawerHeading,
  FRONTEND,
  MAC_A,
  MAC_B,
  PAGE_FILES,
  pageSuite,
  RECORDS,
  recordFaults,
  answerFaults,
  txView,
  view,
  WIFI,
} from './harness.mjs';

const suite = pageSuite();
const { page } = suite;

// Every random reading of the preview takes the middle: base + 2, no packet loss.
const steady = { random: 0.5 };

async function startDemo(p) {
  await p.page.click('[data-act="demo"]');
  await p.settle();
}

describe('the empty page', () => {
  test('shows the empty board, an unmanaged version and fetches nothing but its own four files', () =>
    page({}, async (p) => {
      assert.equal(await p.page.title(), 'Kavrel Pro Configurator by Sarnoth Ltd — www.sarnoth.example');
      assert.equal(await p.page.textContent('.empty__title'), 'No units yet');
      assert.deepEqual(await p.texts('.empty p'), [
        'Connect this computer to the same Wi-Fi network as your KAVREL PRO units, then find them.',
        "To reach a single unit directly, join that unit's own Wi-Fi network and add it at 192.168.0.1.",
      ]);
      const buttons = p.page.locator('.empty__actions button');
      assert.deepEqual(await buttons.allTextContents(), [
        'Find units',
        'Add 192.168.0.1',
        'Try the demo system',
      ]);
      assert.deepEqual(await buttons.evaluateAll((els) => els.map((el) => el.dataset.act)), [
        'find',
        'add-default',
        'demo',
      ]);
      assert.equal(await p.page.textContent('#summary'), '');
      assert.equal(await p.page.textContent('#version-btn'), '0.1.0');
      for (const hidden of ['#demo-bar', '#alerts', '#drawer', '#update']) {
        assert.equal(await p.page.isHidden(hidden), true, hidden);
      }
      await p.settle(5000);
      const fetched = p.requests.map((url) => new URL(url).pathname).sort();
      assert.deepEqual(fetched, [...PAGE_FILES].sort());
    }));

  test('the skeleton: each fixed element with its role, label and state at load', () =>
    page({}, async (p) => {
      // prettier-ignore
      const rows = [
        ['html', { lang: 'en' }],
        ['header.topbar .brand .brand__ring', { 'aria-hidden': 'true' }],
        ['#version-btn.brand__version', { type: 'button', title: 'Check for updates' }],
        ['#summary.summary', { role: 'status', 'aria-live': 'polite' }],
        ['.topbar__actions > #find-btn.btn', { type: 'button' }],
        ['.topbar__actions > form#add-form.add', { autocomplete: 'off' }],
        ['#add-form label.visually-hidden', { for: 'add-input' }],
        ['#add-form input#add-input.add__input', { placeholder: 'Add by IP address', spellcheck: 'false' }],
        ['#add-form button.btn.btn--quiet', { type: 'submit' }],
        ['#kits-btn.btn.btn--quiet', { type: 'button', 'aria-pressed': 'false' }],
        ['#wifi-btn.btn.btn--quiet', { type: 'button', 'aria-pressed': 'false' }],
        ['#sound-btn.btn.btn--quiet', { type: 'button', 'aria-pressed': 'false', title: 'Play a sound when a unit drops out, loses its link or runs low' }],
        ['#demo-btn.btn.btn--quiet', { type: 'button', 'aria-pressed': 'false' }],
        ['#demo-bar.demo-bar #demo-stop.link-btn', { type: 'button' }],
        ['section#alerts.alerts', { 'aria-label': 'Alerts' }],
        ['.layout main#board.board', { tabindex: '-1' }],
        ['.layout aside#drawer.drawer', { 'aria-label': 'Unit settings' }],
        ['.corner #toasts.toasts', { 'aria-live': 'polite' }],
        ['.corner section#update.update', { 'aria-label': 'Update', 'aria-live': 'polite' }],
      ];
      for (const [selector, attributes] of rows) {
        const el = p.page.locator(selector);
        assert.equal(await el.count(), 1, selector);
        for (const [name, value] of Object.entries(attributes)) {
          assert.equal(await el.getAttribute(name), value, `${selector} ${name}`);
        }
      }
      assert.deepEqual(await p.texts('.topbar__actions > button, #add-form button'), [
        'Find units',
        'Add',
        'Setups',
        'Wi-Fi setup',
        'Alert sound',
        'Demo system',
      ]);
      assert.equal(await p.page.textContent('.brand__name'), 'Kavrel Pro Configurator');
      assert.equal(await p.page.textContent('#add-form label'), 'Unit address');
      assert.deepEqual(await p.texts('#demo-bar > *'), [
        'These units are simulated. Nothing is sent to real hardware.',
        'Stop the demo',
      ]);
      const scripts = await p.page
        .locator('script')
        .evaluateAll((els) => els.map((el) => el.getAttribute('src')));
      // The stand-in first, then the page's sections in order, start-up last.
      assert.deepEqual(scripts, [
        'preview.js',
        'frame.js',
        'render.js',
        'alerts.js',
        'update.js',
        'board.js',
        'drawer.js',
        'history.js',
        'wifi.js',
        'setups.js',
        'start.js',
      ]);
    }));

  test('runs under the app’s policy, which refuses inline script and reports it', () =>
    page({}, async (p) => {
      const ran = await p.page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.__inline = true';
        document.body.append(script);
        return window.__inline ?? false;
      });
      assert.equal(ran, false);
      // The page's report and the browser's console line each come in their own time, which a
      // loaded machine stretches: a generous limit.
      const faults = [];
      const seen = (prefix) => faults.some((f) => f.startsWith(prefix));
      const end = Date.now() + 60_000;
      while (Date.now() < end && !(seen('policy: script-src') && seen('console: '))) {
        await p.page.waitForTimeout(50);
        faults.push(...(await p.takeFaults()));
      }
      assert.ok(seen('policy: script-src') && seen('console: '), faults.join('\n'));
    }));

  test('opens from a file too, with no server at all', async () => {
    const context = await suite.browser().newContext();
    try {
      const tab = await context.newPage();
      const errors = [];
      tab.on('pageerror', (error) => errors.push(error.message));
      await tab.goto(pathToFileURL(`${FRONTEND}index.html`).href);
      await tab.waitForSelector('.empty__title');
      assert.equal(await tab.textContent('#version-btn'), '0.1.0');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the version button of a copy that was not installed says why it does not update', () =>
    page({}, async (p) => {
      await p.page.click('#version-btn');
      await p.settle();
      const toast = p.page.locator('#toasts .toast');
      assert.deepEqual(await toast.allTextContents(), [
        "This copy wasn't installed, so it doesn't update itself.",
      ]);
      assert.equal(await toast.getAttribute('class'), 'toast');
      await p.settle(3400);
      assert.equal(await toast.count(), 1);
      await p.settle(100);
      assert.equal(await toast.count(), 0);
    }));

  test('finding with nothing answering reads Searching… and then shows the error for 7 s', () =>
    page({}, async (p) => {
      await p.page.click('#find-btn');
      await p.settle();
      assert.equal(await p.page.textContent('#find-btn'), 'Searching…');
      assert.equal(await p.page.isDisabled('#find-btn'), true);
      assert.equal(await p.page.isDisabled('.empty [data-act="find"]'), true);
      await p.settle(1200);
      assert.equal(await p.page.textContent('#find-btn'), 'Find units');
      assert.equal(await p.page.isDisabled('#find-btn'), false);
      const toast = p.page.locator('#toasts .toast--error');
      assert.deepEqual(await toast.allTextContents(), [
        'No units answered. Check this computer is on the same network as the units.',
      ]);
      await p.settle(6900);
      assert.equal(await toast.count(), 1);
      await p.settle(100);
      assert.equal(await toast.count(), 0);
    }));

  test('adding 192.168.0.1 makes an offline unit waiting for a reply, and remembers it', () =>
    page({}, async (p) => {
      await p.page.click('[data-act="add-default"]');
      await p.settle();
      assert.deepEqual(await p.texts('.tray__title'), ['Waiting for a reply']);
      assert.equal(await p.page.getAttribute('.strip', 'data-id'), '192.168.0.1:10001');
      assert.equal(await p.page.textContent('.strip__name'), '192.168.0.1');
      assert.equal(await p.page.textContent('.strip__signal'), 'Not responding');
      assert.deepEqual(await p.texts('#summary .pill'), ['1 unit', '1 not responding']);
      assert.equal(await p.storage('kavrel.units'), '["192.168.0.1"]');
    }));
});

describe('the demo system', () => {
  test('draws lanes by label, saves their colours, sorts the strips and never remembers a demo unit', () =>
    page(steady, async (p) => {
      await startDemo(p);
      assert.deepEqual(await p.texts('.lane .tx__name'), ['Drum riser', 'Stage left']);
      const lanes = p.page.locator('.lane');
      assert.equal(await lanes.nth(0).getAttribute('style'), '--code: var(--pink)');
      assert.equal(await lanes.nth(1).getAttribute('style'), '--code: var(--green)');
      assert.deepEqual(JSON.parse(await p.storage('kavrel.colors')), { [MAC_B]: 'pink', [MAC_A]: 'green' });
      assert.deepEqual(await lanes.nth(0).locator('.strip__name').allTextContents(), ['FOH rack']);
      assert.deepEqual(await lanes.nth(1).locator('.strip__name').allTextContents(), [
        'Wedge 1',
        'Wedge 2',
        'Balcony repeater',
      ]);
      assert.deepEqual(await p.texts('.tray__title'), ['Not linked']);
      assert.deepEqual(await p.texts('.tray .strip__name'), ['Spare']);
      assert.deepEqual(await p.texts('#summary .pill'), ['7 units', '1 low battery', '1 weak signal']);
      assert.deepEqual(await p.texts('#summary .pill--warn'), ['1 low battery', '1 weak signal']);
      assert.equal(await p.page.isVisible('#demo-bar'), true);
      assert.equal(await p.page.getAttribute('#demo-btn', 'aria-pressed'), 'true');
      await p.settle(3000); // readings keep coming
      assert.equal(await p.storage('kavrel.units'), null);

      await p.page.click('#demo-stop');
      await p.settle();
      assert.equal(await p.page.textContent('.empty__title'), 'No units yet');
      assert.equal(await p.page.isHidden('#demo-bar'), true);
      assert.equal(await p.page.getAttribute('#demo-btn', 'aria-pressed'), 'false');
      assert.equal(await p.page.textContent('#summary'), '');
    }));

  test('the top bar button starts and stops it too', () =>
    page(steady, async (p) => {
      await p.page.click('#demo-btn');
      await p.settle();
      assert.equal(await p.page.locator('#board [data-id]').count(), 7);
      await p.page.click('#demo-btn');
      await p.settle();
      assert.equal(await p.page.locator('#board [data-id]').count(), 0);
    }));

  test('each strip shows its reading, battery, delay and warnings', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const rows = [
        { name: 'Wedge 1', level: '46', scale: 'of 55', extras: ['64% charging'] },
        { name: 'Wedge 2', level: '41', scale: 'of 55 via repeater', extras: ['41%', 'Delay 12.5 ms'] },
        { name: 'Balcony repeater', level: '52', scale: 'of 55', extras: ['External power'] },
        { name: 'FOH rack', level: '11', scale: 'of 55', extras: ['14%'], weak: true, low: true, lit: 3 },
        { name: 'Spare', level: null, scale: 'Not linked', extras: ['58%'], lit: 0 },
      ];
      for (const row of rows) {
        const strip = p.page.locator('.strip', {
          has: p.page.locator('.strip__name', { hasText: row.name }),
        });
        const level = strip.locator('.strip__level');
        assert.equal(await level.count(), row.level === null ? 0 : 1, row.name);
        if (row.level !== null) assert.equal(await level.textContent(), row.level, row.name);
        assert.equal(await strip.locator('.strip__scale').textContent(), row.scale, row.name);
        assert.deepEqual(await strip.locator('.strip__row > *').allTextContents(), row.extras, row.name);
        assert.equal(await strip.locator('.meter--weak').count(), row.weak ? 1 : 0, row.name);
        assert.equal(await strip.locator('.strip__level--weak').count(), row.weak ? 1 : 0, row.name);
        assert.equal(await strip.locator('.battery--low').count(), row.low ? 1 : 0, row.name);
        if (row.lit !== undefined)
          assert.equal(await strip.locator('.meter__seg--on').count(), row.lit, row.name);
      }
      const stageLeft = p.page.locator('.lane', { hasText: 'Stage left' });
      assert.deepEqual(await stageLeft.locator('.tx__facts > *').allTextContents(), [
        'Transmitter',
        'Power +5',
        '88%',
      ]);
      assert.equal(await stageLeft.locator('.tx__number').textContent(), '149');
      assert.equal(await p.page.locator('.tray .ring--empty').count(), 1);
    }));

  test('a name with markup in it stays text', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const name = '<img src=x onerror="window.__ran = true">';
      await p.page.evaluate((n) => kavrelPreview.poke('Wedge 1', { name: n }), name);
      await p.settle();
      assert.ok((await p.texts('.strip__name')).includes(name));
      assert.equal(await p.page.locator('img').count(), 0);
      assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    }));

  test('a unit poked offline dims and says it is not responding', () =>
    page(steady, async (p) => {
      await startDemo(p);
      await p.page.evaluate(() => kavrelPreview.poke('Drum riser', { online: false }));
      await p.settle();
      const lane = p.page.locator('.lane', { hasText: 'Drum riser' });
      assert.match(await lane.getAttribute('class'), /lane--offline/);
      assert.deepEqual(await lane.locator('.tx__flags .tag').allTextContents(), ['Not responding']);
      assert.deepEqual(await p.texts('#summary .pill'), [
        '7 units',
        '1 not responding',
        '1 low battery',
        '1 weak signal',
      ]);
    }));
});

describe('the page address of the preview', () => {
  const rows = [
    { query: 'demo&select=Wedge%201', selected: 'Wedge 1', panel: null, drawer: 'Wedge 1' },
    { query: 'demo&select=Wedge%201&panel=kits', selected: null, panel: 'kits-btn', drawer: 'Setups' },
    { query: 'demo&panel=wifi', selected: null, panel: 'wifi-btn', drawer: 'Wi-Fi setup' },
    { query: 'demo&select=Wedge', selected: null, panel: null, drawer: null },
    { query: 'select=Wedge%201&panel=kits', selected: null, panel: null, drawer: null, empty: true },
  ];
  for (const row of rows) {
    test(`?${row.query}`, () =>
      page({ ...steady, query: row.query }, async (p) => {
        await p.settle(100);
        assert.equal(await p.page.locator('#board [data-id]').count(), row.empty ? 0 : 7);
        const current = await p.page
          .locator('#board [aria-current="true"] .strip__name, #board [aria-current="true"] .tx__name')
          .allTextContents();
        assert.deepEqual(current, row.selected ? [row.selected] : []);
        for (const id of ['kits-btn', 'wifi-btn']) {
          assert.equal(await p.page.getAttribute(`#${id}`, 'aria-pressed'), String(row.panel === id), id);
        }
        if (row.drawer) assert.equal(await drawerHeading(p), row.drawer);
        else assert.equal(await p.page.isHidden('#drawer'), true);
      }));
  }
});

describe('the preview updater', () => {
  // The version button's text after each step of the page's clock, from the press on; steps
  // end a little after each change, once its frame has drawn.
  const rows = [
    {
      update: 'new',
      steps: [
        [20, 'Checking…', true],
        [320, 'Downloading 0%', true],
        [300, 'Downloading 35%', true],
        [300, 'Downloading 70%', true],
        [300, 'Downloading 100%', true],
        [300, '0.1.0', false],
      ],
      toast: [],
    },
    {
      update: 'x',
      steps: [
        [20, 'Checking…', true],
        [520, '0.1.0', false],
      ],
      toast: ['Version 0.1.0 is the latest.'],
    },
    {
      update: 'ready',
      steps: [
        [20, 'Checking…', true],
        [520, '0.1.0', false],
      ],
      toast: [],
    },
  ];
  for (const row of rows) {
    test(`?update=${row.update}`, () =>
      page({ query: `update=${row.update}` }, async (p) => {
        await p.page.click('#version-btn');
        for (const [ms, text, disabled] of row.steps) {
          await p.settle(ms);
          assert.equal(await p.page.textContent('#version-btn'), text);
          assert.equal(await p.page.isDisabled('#version-btn'), disabled);
        }
        assert.deepEqual(await p.texts('#toasts .toast'), row.toast);
        const view = await p.page.evaluate(() => state.update);
        assert.equal(view.phase, row.update === 'x' ? 'current' : 'ready');
        assert.equal(view.ready, row.update === 'x' ? null : '0.2.0');
      }));
  }

  test('a restart fails with the preview’s own words', () =>
    page({ query: 'update=ready' }, async (p) => {
      const outcome = p.page.evaluate(() =>
        kavrelPreview.invoke('update_restart').catch((e) => `rejected: ${e}`),
      );
      await p.settle(800);
      assert.equal(await outcome, "rejected: the preview can't restart itself");
    }));
});

describe('the preview back end', () => {
  // Runs one command in the page while its clock moves on.
  async function invoke(p, command, args, ms = 2000) {
    const answer = p.page.evaluate(
      ([c, a]) =>
        kavrelPreview.invoke(c, a).then(
          (result) => ({ result }),
          (error) => ({ error: String(error) }),
        ),
      [command, args],
    );
    await p.settle(ms);
    return answer;
  }
  const unitNamed = (p, name) =>
    p.page.evaluate(
      (n) => kavrelPreview.invoke('list_units').then((all) => all.find((u) => u.name === n)),
      name,
    );

  test('linking Spare to Drum riser gives it B, channel 157 and readings around 33 to 37', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const tx = await unitNamed(p, 'Drum riser');
      const spare = await unitNamed(p, 'Spare');
      const { result } = await invoke(p, 'link_units', { tx: tx.id, receivers: [spare.id] });
      assert.deepEqual(result, [{ id: spare.id, linked: true }]);
      const linked = await unitNamed(p, 'Spare');
      assert.equal(linked.linkMac, MAC_B);
      assert.equal(linked.channel, 157);
      assert.equal(linked.link, 'linked');
      assert.equal(linked.signal.tx.level, 35);
      const lane = p.page.locator('.lane', { hasText: 'Drum riser' });
      assert.deepEqual(await lane.locator('.strip__name').allTextContents(), ['FOH rack', 'Spare']);
    }));

  test('region 3 leaves only 149 to 165 allowed, with no power range', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const tx = await unitNamed(p, 'Stage left');
      assert.deepEqual(await invoke(p, 'apply', { id: tx.id, action: { type: 'zone', value: 3 } }), {
        result: null,
      });
      const after = await unitNamed(p, 'Stage left');
      assert.deepEqual(after.zone, { value: 3, name: 'Europe (unlicensed)' });
      assert.deepEqual(
        after.channels.filter((c) => c.allowed).map((c) => c.channel),
        [149, 153, 157, 161, 165],
      );
      assert.ok(after.channels.every((c) => c.tpc === null && c.note === null));
    }));

  test('a transmitter’s new channel takes its receivers along', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const tx = await unitNamed(p, 'Drum riser');
      await invoke(p, 'apply', { id: tx.id, action: { type: 'channel', value: 161 } });
      assert.equal((await unitNamed(p, 'FOH rack')).channel, 161);
      assert.equal((await unitNamed(p, 'Wedge 1')).channel, 149);
      assert.equal(
        await p.page.locator('.lane', { hasText: 'Drum riser' }).locator('.tx__number').textContent(),
        '161',
      );
    }));

  test('a setup of Office and Guest restarts both modules, which join Office', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const ids = [(await unitNamed(p, 'Wedge 1')).id, (await unitNamed(p, 'Wedge 2')).id];
      const plan = {
        networks: [
          { ssid: 'Office', passphrase: 'correct horse' },
          { ssid: 'Guest', open: true },
        ],
      };
      const { result } = await invoke(p, 'wifi_apply', { ids, plan });
      assert.deepEqual(
        result.map((o) => [o.id, o.error, o.saved, o.restart]),
        ids.map((id) => [id, null, ['Office', 'Guest'], 'restarted']),
      );
      const status = await invoke(p, 'wifi_status', { id: ids[0] });
      assert.equal(status.result.connectedTo, 'Office');
      assert.equal(status.result.apChannel, '11');
      assert.match(status.result.apSsid, /^KAVREL-RX-00\d\d$/);
    }));

  test('plans with a fault are refused before anything changes', () =>
    page(steady, async (p) => {
      const rows = [
        [{ networks: [{ ssid: '   ', open: true }] }, 'A network needs a name.'],
        [{ networks: [{ ssid: ' Office ' }] }, '"Office" needs a password (or mark it as an open network)'],
        [
          { networks: [{ ssid: 'Office', passphrase: 'short' }] },
          'network "Office": the passphrase must be 8 to 63 characters (it has 5)',
        ],
        [{ networks: [] }, 'give 1 to 4 networks (0 given)'],
        [{ networks: Array(5).fill({ ssid: 'Guest', open: true }) }, 'give 1 to 4 networks (5 given)'],
        [
          { add: { ssid: 'Cafe', passphrase: 'x'.repeat(64) } },
          'network "Cafe": the passphrase must be 8 to 63 characters (it has 64)',
        ],
        [{ apPassphrase: '1234567' }, 'access point: the passphrase must be 8 to 63 characters (it has 7)'],
      ];
      for (const [plan, error] of rows) {
        assert.deepEqual(
          await invoke(p, 'wifi_apply', { ids: ['127.0.0.1:52001'], plan }, 1000),
          { error },
          JSON.stringify(plan),
        );
      }
      const status = await invoke(p, 'wifi_status', { id: '127.0.0.1:52001' });
      assert.deepEqual(status.result.saved, []);
      assert.equal(status.result.apSecured, false);
    }));

  test('a fifth network is refused by a full module and a missing one cannot be forgotten', () =>
    page(steady, async (p) => {
      const id = '127.0.0.1:52003';
      const four = ['A', 'B', 'C', 'D'].map((ssid) => ({ ssid, open: true }));
      await invoke(p, 'wifi_apply', { ids: [id], plan: { networks: four } });
      const full = await invoke(p, 'wifi_apply', { ids: [id], plan: { add: { ssid: 'E', open: true } } });
      assert.equal(
        full.result[0].error,
        'the module already has 4 saved networks (A, B, C, D); forget one first',
      );
      assert.equal(full.result[0].restart, 'notNeeded');
      const missing = await invoke(p, 'wifi_apply', { ids: [id], plan: { forget: 'Z' } });
      assert.equal(missing.result[0].error, 'no saved network is called "Z"');
    }));

  test('its answers, events and the tests’ own units have the keys the back end writes, in its order', () =>
    page(steady, async (p) => {
      await startDemo(p);
      await p.settle(2000); // every demo unit with a signal reading
      await invoke(p, 'add_unit', { address: '10.0.0.9' });
      const units = await p.page.evaluate(() => kavrelPreview.invoke('list_units'));
      assert.equal(units.length, 8);
      assert.ok(units.some((u) => u.signal !== null));
      // What the page hears from here on.
      await p.page.evaluate(() => {
        window.__seen = [];
        kavrelPreview.listen('unit', (unit) => window.__seen.push(unit));
      });
      const [tx, rx, spare] = ['Drum riser', 'Wedge 1', 'Spare'].map((n) => units.find((u) => u.name === n));
      const apply = async (plan) => (await invoke(p, 'wifi_apply', { ids: [rx.id], plan })).result;
      const four = ['A', 'B', 'C', 'D'].map((ssid) => ({ ssid, open: true }));
      const answers = {
        list_units: units,
        wifi_status: (await invoke(p, 'wifi_status', { id: rx.id })).result,
        wifi_scan: (await invoke(p, 'wifi_scan', { id: rx.id })).result,
        wifi_apply: [
          ...(await apply({ networks: four })),
          ...(await apply({ add: { ssid: 'E', open: true } })),
          ...(await apply({ apPassphrase: 'long enough' })),
        ],
        link_units: (await invoke(p, 'link_units', { tx: tx.id, receivers: [spare.id] })).result,
        update_status: (await invoke(p, 'update_status', {})).result,
      };
      assert.deepEqual(
        answerFaults(Object.fromEntries(Object.entries(answers).map(([c, result]) => [c, { result }]))),
        [],
      );
      // None of them is empty, so each check read keys.
      assert.deepEqual(
        Object.values(answers).map((a) => (Array.isArray(a) ? a.length > 0 : a !== null)),
        Object.values(answers).map(() => true),
      );
      assert.equal(
        answers.wifi_apply[1].error,
        'the module already has 4 saved networks (A, B, C, D); forget one first',
      );
      const seen = await p.page.evaluate(() => window.__seen);
      assert.ok(seen.length >= 8);
      for (const u of [...seen, view(), txView()]) assert.deepEqual(recordFaults(u), [], u.id);
      assert.deepEqual(recordFaults(WIFI, 'wifi'), []);
      // The check itself: a key the back end does not write, and one missing deep inside.
      assert.equal(recordFaults({ ...view(), extra: 1 }).length, 1);
      assert.deepEqual(recordFaults(view({ signal: { tx: { level: 1 }, rp: { level: 1, loss: 'none' } } })), [
        'unit.signal.tx has level; the page reads level,loss',
      ]);
      assert.deepEqual(
        answerFaults({ wifi_scan: { result: [{ ssid: 'A', rssi: -40, channel: 6, secured: true }] } }),
        ['wifi_scan[0] has ssid,rssi,channel,secured; the page reads ssid,channel,rssi,secured'],
      );
    }));

  test('each zone and its channel plan are the ones a unit of the app shows', () =>
    page(steady, async (p) => {
      await startDemo(p);
      const tx = await unitNamed(p, 'Stage left');
      for (const row of RECORDS.zones) {
        await invoke(p, 'apply', { id: tx.id, action: { type: 'zone', value: row.zone.value } }, 50);
        const after = await unitNamed(p, 'Stage left');
        assert.deepEqual([after.zone, after.channels], [row.zone, row.channels], row.zone.name);
      }
    }));

  test('unknown commands, unknown units and added addresses', () =>
    page(steady, async (p) => {
      assert.deepEqual(await invoke(p, 'nope', {}), { error: 'unknown command nope' });
      assert.deepEqual(await invoke(p, 'rename_unit', { id: '10.9.9.9:10001', name: 'X' }), {
        error: 'unknown unit 10.9.9.9:10001',
      });
      assert.deepEqual(await invoke(p, 'add_unit', { address: '10.0.0.9:5000' }), {
        result: '10.0.0.9:5000',
      });
      assert.deepEqual(await invoke(p, 'find_units', { seconds: 4 }, 1200), {
        result: { answered: 0, leftOut: 0, why: null },
      });
      const [unit] = await p.page.evaluate(() => kavrelPreview.invoke('list_units'));
      assert.equal(unit.error, 'timed out connecting to 10.0.0.9:5000');
      assert.equal(unit.kind, null);
      assert.equal(unit.channels.length, 9);
    }));
});
