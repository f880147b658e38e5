// The board drawn from unit views, the frame's helpers, the render cycle and the layout.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, txView, updateView, view } from './harness.mjs';

const { page } = pageSuite();
const board = (units, body, options = {}) =>
  page({ ...options, bridge: { list_units: { result: units } } }, body);
const stripOf = (p, id) => p.page.locator(`#board .strip[data-id="${id}"]`);

describe('helpers', () => {
  test('delays in each unit', () =>
    page({}, async (p) => {
      const rows = [
        ['formatDelay', [24000, 'ms'], '500 ms'],
        ['formatDelay', [600, 'ms'], '12.5 ms'],
        ['formatDelay', [0, 'ms'], '0 ms'],
        ['formatDelay', [48, 'ms'], '1 ms'],
        ['formatDelay', [1, 'ms'], '0.02 ms'],
        ['formatDelay', [4800, 'anything'], '100 ms'],
        ['formatDelay', [48000, 'm'], '343.00 m'],
        ['formatDelay', [48000, 'ft'], '1125.3 ft'],
        ['formatDelay', [600, 'samples'], '600 samples'],
        ['delayInputValue', [600, 'ms'], '12.5'],
        ['delayInputValue', [48000, 'm'], '343.00'],
        ['delayInputValue', [600, 'samples'], '600'],
        ['toSamples', ['1', 'm'], 140],
        ['toSamples', ['1', 'ft'], 43],
        ['toSamples', ['3000', 'ms'], 144000],
        ['toSamples', ['1.5', 'm'], 210],
        ['toSamples', ['3000.01', 'ms'], 144000],
        ['toSamples', ['3000.02', 'ms'], 144001],
        ['toSamples', ['', 'ms'], 0],
        ['toSamples', ['  ', 'samples'], 0],
        ['toSamples', ['10.5', 'samples'], 11],
        ['toSamples', ['-1', 'ms'], null],
        ['toSamples', ['abc', 'ms'], null],
        ['toSamples', ['Infinity', 'ms'], null],
        ['delayText', [{ samples: 600, active: true, ms: 12.5 }], 'Delay 12.5 ms'],
        ['delayText', [{ samples: 600, active: false, ms: 12.5 }], ''],
        ['delayText', [{ samples: 0, active: true, ms: 0 }], ''],
        ['delayText', [null], ''],
      ];
      for (const [fn, args, expected] of rows) {
        const actual = await p.page.evaluate(([f, a]) => window[f](...a), [fn, args]);
        assert.equal(actual, expected, `${fn}(${JSON.stringify(args)})`);
      }
    }));

  test('meters, batteries and texts', () =>
    page({}, async (p) => {
      const lit = (level) =>
        p.page.evaluate(
          (l) => (String(meterHtml(l, false, false)).match(/meter__seg--on/g) ?? []).length,
          level,
        );
      for (const [level, segments] of [
        [12, 3],
        [55, 11],
        [1, 1],
        [0, 0],
        [null, 0],
        [undefined, 0],
      ]) {
        assert.equal(await lit(level), segments, `level ${level}`);
      }
      assert.match(
        await p.page.evaluate(() => String(meterHtml(30, true, true))),
        /^<span class="meter meter--h meter--weak" aria-hidden="true">/,
      );
      const battery = (b) => p.page.evaluate((x) => batteryHtml(x), b);
      assert.match(await battery({ percent: 150, charging: false, external: false }), /width: 16\.0px/);
      assert.match(await battery({ percent: 50, charging: false, external: false }), /width: 8\.0px/);
      assert.match(
        await battery({ percent: 19, charging: false, external: false }),
        /class="battery battery--low" title="Battery 19%"/,
      );
      assert.match(
        await battery({ percent: 19, charging: true, external: false }),
        /class="battery" title="Battery 19% charging"/,
      );
      assert.equal(
        await battery({ percent: null, charging: false, external: true }),
        '<span class="battery">External power</span>',
      );
      assert.equal(await battery({ percent: null, charging: false, external: false }), '');
      assert.equal(await battery(null), '');
      const rows = [
        ['esc', [`<a href="x">&'</a>`], '&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;'],
        ['esc', [null], ''],
        ['esc', [42], '42'],
        ['plural', [1, 'unit', 'units'], '1 unit'],
        ['plural', [0, 'unit', 'units'], '0 units'],
        ['sentence', ['saved Office'], 'Saved Office.'],
        ['sentence', ['done!'], 'Done!'],
        ['sentence', [''], ''],
        ['times', [1], 'once'],
        ['times', [2], 'twice'],
        ['times', [3], '3 times'],
      ];
      for (const [fn, args, expected] of rows) {
        assert.equal(
          await p.page.evaluate(([f, a]) => window[f](...a), [fn, args]),
          expected,
          `${fn}(${JSON.stringify(args)})`,
        );
      }
    }));

  test('which reading a receiver plays from, and when it is weak or low', () =>
    page({}, async (p) => {
      const signal = (tx, rp) => ({ tx: { level: tx, loss: 'none' }, rp: { level: rp, loss: 'none' } });
      const rows = [
        [view({ signal: signal(30, 40) }), { level: 40, loss: 'none', via: 'rp' }, false],
        [view({ signal: signal(30, 30) }), { level: 30, loss: 'none', via: 'tx' }, false],
        [view({ signal: signal(30, 0) }), { level: 30, loss: 'none', via: 'tx' }, false],
        [view({ kind: 'RP', signal: signal(20, 50) }), { level: 20, loss: 'none', via: 'tx' }, false],
        [view({ signal: signal(11, 0) }), { level: 11, loss: 'none', via: 'tx' }, true],
        [view({ signal: signal(5, 30) }), { level: 30, loss: 'none', via: 'rp' }, false],
        [
          view({ signal: { tx: { level: 40, loss: 'medium' }, rp: { level: 0, loss: 'none' } } }),
          { level: 40, loss: 'medium', via: 'tx' },
          true,
        ],
        [view({ signal: signal(5, 0), online: false }), { level: 5, loss: 'none', via: 'tx' }, false],
        [view({ signal: signal(30, 0), link: 'linking' }), null, false],
        [view({ signal: null }), null, false],
      ];
      for (const [u, reading, weak] of rows) {
        assert.deepEqual(await p.page.evaluate((x) => signalOf(x), u), reading, JSON.stringify(u.signal));
        assert.equal(await p.page.evaluate((x) => isWeak(x), u), weak, JSON.stringify(u.signal));
      }
      const low = (overrides) => p.page.evaluate((x) => isLowBattery(x), view(overrides));
      assert.equal(await low({ battery: { percent: 19, charging: false, external: false } }), true);
      assert.equal(await low({ battery: { percent: 20, charging: false, external: false } }), false);
      assert.equal(await low({ battery: { percent: 5, charging: true, external: false } }), false);
      assert.equal(await low({ battery: { percent: null, charging: false, external: true } }), false);
      assert.equal(
        await low({ battery: { percent: 5, charging: false, external: false }, online: false }),
        false,
      );
    }));
});

describe('lanes and trays', () => {
  test('an offline transmitter keeps its lane, dimmed, with its receivers', () =>
    board(
      [
        txView({ id: '10.0.0.10:10001', name: 'Stage left', online: false }),
        view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
      ],
      async (p) => {
        const lane = p.page.locator('.lane');
        assert.match(await lane.getAttribute('class'), /lane--offline/);
        assert.deepEqual(await lane.locator('.tx__flags .tag').allTextContents(), ['Not responding']);
        assert.deepEqual(await lane.locator('.strip__name').allTextContents(), ['Wedge 1']);
      },
    ));

  test('the transmitter and each strip are dimmed by their own unit’s state alone', () =>
    board(
      [
        txView({ id: '10.0.0.10:10001', name: 'Quiet', linkMac: MAC_A, online: false }),
        view({ id: '10.0.0.21:10001', name: 'Playing' }),
        view({ id: '10.0.0.22:10001', name: 'Gone', online: false }),
        txView({ id: '10.0.0.11:10001', name: 'Up', linkMac: MAC_B }),
        view({ id: '10.0.0.23:10001', name: 'Also gone', linkMac: MAC_B, online: false }),
        view({ id: '10.0.0.24:10001', name: 'Fine', linkMac: MAC_B }),
      ],
      async (p) => {
        // What the eye gets of the name and of the "Not responding" tag: the opacity of the element
        // and of everything it is drawn within, and the tag's contrast (its background is opaque).
        const seen = await p.page.evaluate(() => {
          const opacity = (el) => {
            let o = 1;
            for (let at = el; at; at = at.parentElement) o *= Number(getComputedStyle(at).opacity);
            return Math.round(o * 100) / 100;
          };
          const luminance = (rgb) => {
            const [r, g, b] = rgb.match(/\d+/g).map((c) => {
              const v = Number(c) / 255;
              return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const contrast = (el) => {
            const style = getComputedStyle(el);
            const [a, b] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
            return (a + 0.05) / (b + 0.05);
          };
          return [...document.querySelectorAll('#board .tx, #board .strip')].map((el) => {
            const name = el.querySelector('.tx__name, .strip__name');
            const tag = [...el.querySelectorAll('.tag')].find((t) => t.textContent === 'Not responding');
            return [name.textContent, opacity(name), tag ? [opacity(tag), contrast(tag) >= 4.5] : null];
          });
        });
        assert.deepEqual(seen, [
          ['Quiet', 0.55, [1, true]],
          ['Gone', 0.55, [1, true]],
          ['Playing', 1, null],
          ['Up', 1, null],
          ['Also gone', 0.55, [1, true]],
          ['Fine', 1, null],
        ]);
      },
    ));

  test('a receiver of a transmitter not listed here sits in its own tray, uncoloured, with its level', () =>
    board([view({ id: '10.0.0.21:10001', name: 'Wedge 1', linkMac: MAC_B })], async (p) => {
      assert.deepEqual(await p.texts('.tray__title'), ['Linked to transmitters not listed here']);
      const strip = stripOf(p, '10.0.0.21:10001');
      assert.equal(await strip.getAttribute('style'), null);
      assert.equal(await strip.locator('.ring--empty').count(), 1);
      assert.equal(await strip.locator('.strip__level').textContent(), '40');
    }));

  test('a unit that does not respond lights no level on its meter until it is back', () =>
    board([txView({ linkMac: MAC_A }), view({ name: 'Wedge 1' })], async (p) => {
      const lit = () => stripOf(p, '10.0.0.20:10001').locator('.meter__seg--on').count();
      assert.equal(await lit(), 8);
      // Its last reading came while it still answered; it says nothing about the link now.
      await p.emit('unit', view({ name: 'Wedge 1', online: false }));
      assert.equal(await lit(), 0);
      assert.equal(
        await stripOf(p, '10.0.0.20:10001').locator('.strip__signal').textContent(),
        'Not responding',
      );
      await p.emit('unit', view({ name: 'Wedge 1' }));
      assert.equal(await lit(), 8);
    }));

  test('the strip’s signal line in each state, at one height', () => {
    const rows = [
      [view({ online: false, kind: null, connecting: true, link: null, signal: null }), 'Connecting'],
      [view({ online: false, kind: null, connecting: false, link: null, signal: null }), 'Not responding'],
      [view({ online: false, connecting: true }), 'Not responding'],
      [view({ link: 'linking' }), 'Linking mode'],
      [
        view({ signal: { tx: { level: 30, loss: 'high' }, rp: { level: 0, loss: 'none' } } }),
        '30of 55 Losing packets',
      ],
      [view({ signal: { tx: { level: 3, loss: 'none' }, rp: { level: 0, loss: 'none' } } }), '3of 55'],
      [
        view({ signal: { tx: { level: 0, loss: 'none' }, rp: { level: 30, loss: 'medium' } } }),
        '30of 55 via repeater Losing packets',
      ],
      [view({ signal: null }), 'Linked, no reading yet'],
      [view({ signal: null, linkMac: MAC_B }), 'Linked to a transmitter not listed here'],
      [view({ signal: null, link: 'none', linkMac: null }), 'Not linked'],
    ];
    // A reading that brings or takes a tag must not grow the strip: the board would jump.
    return board([txView({ linkMac: MAC_A })], async (p) => {
      const heights = new Set();
      for (const [u, line] of rows) {
        await p.emit('unit', { ...u, id: '10.0.0.21:10001' });
        const strip = stripOf(p, '10.0.0.21:10001');
        assert.equal(await strip.locator('.strip__signal').textContent(), line, line);
        heights.add((await strip.boundingBox()).height);
      }
      assert.equal(heights.size, 1, `heights: ${[...heights]}`);
    });
  });

  test('the strip’s foot in each state, at one height', () => {
    const battery = (percent, charging = false, external = false) => ({ percent, charging, external });
    const delay = (samples) => ({ samples, active: true, ms: samples / 48 });
    // prettier-ignore
    const rows = [
      [{ battery: null }, ''],
      [{}, '80%'],
      [{ battery: battery(5) }, '5%'],
      [{ battery: battery(100, true) }, '100% charging'],
      [{ battery: battery(null, false, true) }, 'External power'],
      [{ mute: true }, '80%Muted'],
      [{ delay: delay(600) }, '80%Delay 12.5 ms'],
      [{ mute: true, delay: delay(600) }, '80%MutedDelay 12.5 ms'],
      [{ battery: battery(64, true), delay: delay(600) }, '64% chargingDelay 12.5 ms'],
      [{ battery: battery(100, true), mute: true, delay: delay(4799) }, '100% chargingMutedDelay 99.98 ms'],
      [{ battery: battery(null, false, true), mute: true, delay: delay(4799) }, 'External powerMutedDelay 99.98 ms'],
      [{ battery: null, mute: true, delay: delay(600) }, 'MutedDelay 12.5 ms'],
    ];
    // Muting a unit or setting its delay must not move its lane and everything below it.
    return board([txView({ linkMac: MAC_A })], async (p) => {
      const heights = new Map();
      for (const [changes, foot] of rows) {
        await p.emit('unit', view({ id: '10.0.0.21:10001', ...changes }));
        const strip = stripOf(p, '10.0.0.21:10001');
        assert.equal(await strip.locator('.strip__row').textContent(), foot);
        const { height } = await strip.boundingBox();
        heights.set(height, [...(heights.get(height) ?? []), foot]);
      }
      assert.equal(heights.size, 1, `heights: ${JSON.stringify([...heights])}`);
    });
  });

  test('units that never answered wait in arrival order', () =>
    board(
      [
        view({ id: '10.0.0.9:10001', kind: null, online: false, connecting: true }),
        view({ id: '10.0.0.1:10001', kind: null, online: false }),
        view({ id: '10.0.0.5:10001', kind: null, online: false }),
      ],
      async (p) => {
        assert.deepEqual(await p.texts('.tray__title'), ['Waiting for a reply']);
        assert.deepEqual(await p.texts('.tray .strip__name'), ['10.0.0.9', '10.0.0.1', '10.0.0.5']);
        assert.deepEqual(await p.texts('.tray .strip__signal'), [
          'Connecting',
          'Not responding',
          'Not responding',
        ]);
        assert.deepEqual(await p.texts('#summary .pill'), ['3 units', '2 not responding']);
      },
    ));

  test('numbered names go by their numbers: lanes, strips, trays and the Wi-Fi setup’s list', () => {
    const tx = (n, i) =>
      txView({ id: `10.0.0.1${i}:10001`, name: `Stage ${n}`, linkMac: `02:4B:41:56:00:1${i}` });
    const rx = (n, i, linkMac) => view({ id: `10.0.0.2${i}:10001`, name: `Wedge ${n}`, linkMac });
    const units = [
      tx(10, 0),
      tx(2, 1),
      tx(1, 2),
      ...[10, 2, 11, 1].map((n, i) => rx(n, i, '02:4B:41:56:00:12')),
      ...['Spare 10', 'Spare 9'].map((name, i) =>
        view({ id: `10.0.0.3${i}:10001`, name, link: 'none', linkMac: null }),
      ),
    ];
    return board(units, async (p) => {
      assert.deepEqual(await p.texts('.tx__name'), ['Stage 1', 'Stage 2', 'Stage 10']);
      assert.deepEqual(await p.texts('.lane .strip__name'), ['Wedge 1', 'Wedge 2', 'Wedge 10', 'Wedge 11']);
      assert.deepEqual(await p.texts('.tray .strip__name'), ['Spare 9', 'Spare 10']);
      await p.page.getByRole('button', { name: 'Wi-Fi setup' }).click();
      await p.settle();
      const picks = await p.page.locator('#drawer .pick > span:not([class])').allTextContents();
      assert.deepEqual(picks, [
        ...['Spare 9', 'Spare 10'],
        ...['Stage 1', 'Stage 2', 'Stage 10'],
        ...['Wedge 1', 'Wedge 2', 'Wedge 10', 'Wedge 11'],
      ]);
    });
  });

  test('trays come after the lanes in their order; members are receivers first, then by name', () =>
    board(
      [
        view({ id: '10.0.0.40:10001', kind: null, online: false }),
        view({ id: '10.0.0.30:10001', name: 'Elsewhere', linkMac: MAC_B }),
        view({ id: '10.0.0.31:10001', name: 'Loose', link: 'none', linkMac: null }),
        view({ id: '10.0.0.21:10001', kind: 'RP', name: 'Alpha repeater' }),
        view({ id: '10.0.0.22:10001', name: 'wedge b' }),
        view({ id: '10.0.0.23:10001', name: 'Wedge A' }),
        view({ id: '10.0.0.24:10001', name: 'Wedge A' }),
        txView({ id: '10.0.0.11:10001', name: 'Zulu', linkMac: '02:4B:41:56:00:09' }),
        txView({ id: '10.0.0.10:10001', name: 'alpha' }),
      ],
      async (p) => {
        assert.deepEqual(await p.texts('.lane .tx__name'), ['alpha', 'Zulu']);
        const ids = await p.page
          .locator('.lane')
          .first()
          .locator('.strip')
          .evaluateAll((els) => els.map((el) => el.dataset.id));
        assert.deepEqual(ids, ['10.0.0.23:10001', '10.0.0.24:10001', '10.0.0.22:10001', '10.0.0.21:10001']);
        assert.deepEqual(await p.texts('.lane').then((t) => t.length), 2);
        assert.deepEqual(await p.texts('.lane:nth-child(2) .receivers__empty'), [
          'No receivers linked yet. Open the transmitter to link some.',
        ]);
        assert.deepEqual(await p.texts('.tray__title'), [
          'Not linked',
          'Linked to transmitters not listed here',
          'Waiting for a reply',
        ]);
      },
    ));

  test('transmitters on one channel: tags on both lanes and a pill; an offline one counts for neither', () =>
    board(
      [
        txView({ id: '10.0.0.10:10001', name: 'A', channel: 149, linkMac: '02:4B:41:56:00:0A' }),
        txView({ id: '10.0.0.11:10001', name: 'B', channel: 149, linkMac: '02:4B:41:56:00:0B' }),
        txView({
          id: '10.0.0.12:10001',
          name: 'C',
          channel: 149,
          linkMac: '02:4B:41:56:00:0C',
          online: false,
        }),
        txView({ id: '10.0.0.13:10001', name: 'D', channel: 157, linkMac: '02:4B:41:56:00:0D' }),
      ],
      async (p) => {
        const lane = (name) =>
          p.page.locator('.lane', { has: p.page.locator('.tx__name', { hasText: new RegExp(`^${name}$`) }) });
        const flags = (name) => lane(name).locator('.tag--warn').allTextContents();
        assert.deepEqual(await flags('A'), ['Same channel as B']);
        assert.deepEqual(await flags('B'), ['Same channel as A']);
        assert.deepEqual(await flags('C'), []);
        assert.deepEqual(await flags('D'), []);
        const tag = lane('A').locator('.tag--warn');
        assert.equal(await tag.getAttribute('title'), 'Transmitters on the same channel interfere');
        const pill = p.page.locator('#summary .pill--warn', { hasText: 'Channel' });
        assert.deepEqual(await pill.allTextContents(), ['Channel 149 used twice']);
        assert.equal(await pill.getAttribute('title'), 'On channel 149: A, B');
        await p.emit(
          'unit',
          txView({ id: '10.0.0.12:10001', name: 'C', channel: 149, linkMac: '02:4B:41:56:00:0C' }),
        );
        assert.deepEqual(await pill.allTextContents(), ['Channel 149 used 3 times']);
        assert.deepEqual(await flags('A'), ['Same channel as B, C']);
      },
    ));

  test('transmit power, flags and tags of a transmitter', () => {
    const rows = [
      [{ tpc: 0 }, ['Transmitter', 'Power 0', '80%'], []],
      [{ tpc: 5 }, ['Transmitter', 'Power +5', '80%'], []],
      [{ tpc: -3 }, ['Transmitter', 'Power -3', '80%'], []],
      [{ tpc: null, battery: null }, ['Transmitter'], []],
      [
        { link: 'linking', dravel: true, mute: true },
        ['Transmitter', 'Power +5', '80%'],
        ['Linking mode', 'Dravel', 'Muted'],
      ],
      [{ channel: null }, ['Transmitter', 'Power +5', '80%'], []],
    ];
    return board([], async (p) => {
      for (const [overrides, facts, flags] of rows) {
        await p.emit('unit', txView(overrides));
        const lane = p.page.locator('.lane');
        assert.deepEqual(
          await lane.locator('.tx__facts > *').allTextContents(),
          facts,
          JSON.stringify(overrides),
        );
        assert.deepEqual(
          await lane.locator('.tx__flags .tag').allTextContents(),
          flags,
          JSON.stringify(overrides),
        );
        assert.equal(
          await lane.locator('.tx__number').textContent(),
          overrides.channel === null ? '–' : '149',
        );
      }
      assert.equal(await p.page.locator('.tag--linking').count(), 0);
    });
  });

  test('strips show mute and delay, and the summary counts weak signals, low batteries and linking', () =>
    board(
      [
        txView({ link: 'linking' }),
        view({
          id: '10.0.0.21:10001',
          name: 'W1',
          mute: true,
          delay: { samples: 24000, active: true, ms: 500 },
        }),
        view({
          id: '10.0.0.22:10001',
          name: 'W2',
          battery: { percent: 10, charging: false, external: false },
        }),
        view({
          id: '10.0.0.23:10001',
          name: 'W3',
          battery: { percent: 10, charging: false, external: false },
          signal: { tx: { level: 3, loss: 'none' }, rp: { level: 0, loss: 'none' } },
        }),
        view({
          id: '10.0.0.24:10001',
          name: 'W4',
          signal: { tx: { level: 30, loss: 'medium' }, rp: { level: 0, loss: 'none' } },
        }),
      ],
      async (p) => {
        assert.deepEqual(await stripOf(p, '10.0.0.21:10001').locator('.strip__row > *').allTextContents(), [
          '80%',
          'Muted',
          'Delay 500 ms',
        ]);
        assert.deepEqual(await p.texts('#summary .pill'), [
          '5 units',
          '2 low batteries',
          '2 weak signals',
          '1 in linking mode',
        ]);
      },
    ));
});

describe('colours', () => {
  test('six transmitters seen at once: five colours in label order, then pink again; all saved', () => {
    const names = ['F', 'B', 'D', 'A', 'E', 'C'];
    const units = names.map((name, i) =>
      txView({ id: `10.0.0.${10 + i}:10001`, name, linkMac: `02:4B:41:56:00:1${i}`, channel: 36 + 4 * i }),
    );
    return board(units, async (p) => {
      const codes = await p.page
        .locator('.lane')
        .evaluateAll((els) => els.map((el) => el.getAttribute('style')));
      const colours = ['pink', 'green', 'blue', 'sand', 'red', 'pink'];
      assert.deepEqual(
        codes,
        colours.map((c) => `--code: var(--${c})`),
      );
      const stored = JSON.parse(await p.storage('kavrel.colors'));
      const byName = Object.fromEntries(units.map((u) => [u.name, stored[u.linkMac]]));
      assert.deepEqual(byName, { A: 'pink', B: 'green', C: 'blue', D: 'sand', E: 'red', F: 'pink' });
    });
  });

  test('a transmitter coloured under its id gets a colour afresh under its radio address', () =>
    board(
      [
        txView({ id: '10.0.0.10:10001', name: 'A', linkMac: null }),
        txView({ id: '10.0.0.11:10001', name: 'B', linkMac: MAC_B }),
      ],
      async (p) => {
        assert.deepEqual(JSON.parse(await p.storage('kavrel.colors')), {
          '10.0.0.10:10001': 'pink',
          [MAC_B]: 'green',
        });
        await p.emit('unit', txView({ id: '10.0.0.10:10001', name: 'A', linkMac: MAC_A }));
        // The old entry stays; under its new key the transmitter holds no colour, so the
        // first one that B does not hold is taken.
        assert.deepEqual(JSON.parse(await p.storage('kavrel.colors')), {
          '10.0.0.10:10001': 'pink',
          [MAC_B]: 'green',
          [MAC_A]: 'pink',
        });
      },
    ));

  test('stored colours are kept, and a receiver wears its transmitter’s', () =>
    board(
      [txView({ linkMac: MAC_A }), view({ id: '10.0.0.21:10001' })],
      async (p) => {
        assert.equal(await p.page.getAttribute('.lane', 'style'), '--code: var(--blue)');
        assert.equal(await stripOf(p, '10.0.0.21:10001').getAttribute('style'), '--code: var(--blue)');
        assert.equal(await stripOf(p, '10.0.0.21:10001').locator('.ring--empty').count(), 0);
      },
      { storage: { 'kavrel.colors': `{"${MAC_A}":"blue"}` } },
    ));
});

describe('redrawing', () => {
  test('ten calls of render within one frame redraw once', () =>
    page({ bridge: {} }, async (p) => {
      await p.settle();
      const requests = await p.page.evaluate(() => {
        let count = 0;
        const original = window.requestAnimationFrame;
        window.requestAnimationFrame = (callback) => {
          count++;
          return original(callback);
        };
        for (let i = 0; i < 10; i++) render();
        window.requestAnimationFrame = original;
        return count;
      });
      assert.equal(requests, 1);
    }));

  test('a receiver joining a lane is drawn among its strips, not in a second lane body inside the first', () =>
    board([txView({ linkMac: MAC_A }), view({ id: '10.0.0.21:10001', name: 'Wedge 1' })], async (p) => {
      await p.emit('unit', view({ id: '10.0.0.22:10001', name: 'Wedge 2' }));
      await p.settle();
      const lane = p.page.locator('#board .lane').first();
      assert.deepEqual(
        await lane
          .locator('.strip')
          .evaluateAll((els) => els.map((el) => el.parentElement.parentElement.className)),
        ['lane', 'lane'],
      );
      assert.equal(await p.page.locator('#board .receivers .receivers').count(), 0);
    }));

  test('a focused strip keeps the focus, without scrolling, while views keep coming', () => {
    const units = [txView({ linkMac: MAC_A })];
    for (let i = 0; i < 30; i++)
      units.push(view({ id: `10.0.1.${i + 1}:10001`, name: `Wedge ${String(i).padStart(2, '0')}` }));
    return board(
      units,
      async (p) => {
        const id = '10.0.1.25:10001';
        await p.page.evaluate((x) => document.querySelector(`[data-id="${x}"]`).focus(), id);
        await p.page.evaluate(() => {
          document.querySelector('#board').scrollTop = 40;
        });
        for (const level of [10, 20, 30]) {
          await p.emit(
            'unit',
            view({
              id,
              name: 'Wedge 24',
              signal: { tx: { level, loss: 'none' }, rp: { level: 0, loss: 'none' } },
            }),
          );
          await p.emit('unit', view({ id: '10.0.1.2:10001', name: 'Wedge 01', mute: level === 20 }));
          assert.equal(await p.page.evaluate(() => document.activeElement.dataset.id), id);
          assert.equal(await stripOf(p, id).locator('.strip__level').textContent(), String(level));
          assert.equal(await p.page.evaluate(() => document.querySelector('#board').scrollTop), 40);
        }
      },
      { viewport: { width: 1360, height: 500 } },
    );
  });

  test('only the strips that changed are drawn again, and of those only what changed', () =>
    board(
      [txView({ linkMac: MAC_A }), view({ id: '10.0.0.21:10001' }), view({ id: '10.0.0.22:10001' })],
      async (p) => {
        // Marked by a property of the element, which the page's markup does not hold.
        const mark = () =>
          p.page.evaluate(() => {
            for (const el of document.querySelectorAll('#board *')) el.old = true;
          });
        const drawn = () =>
          p.page.locator('#board [data-id]').evaluateAll((els) =>
            els.map((el) => {
              const fresh = (selector) => [...el.querySelectorAll(selector)].filter((x) => !x.old).length;
              return [
                el.dataset.id,
                !el.old,
                fresh('.meter__seg'),
                fresh('.strip__signal'),
                fresh('.strip__row'),
              ];
            }),
          );
        await mark();
        await p.emit('unit', view({ id: '10.0.0.22:10001', mute: true }));
        assert.deepEqual(await drawn(), [
          ['10.0.0.10:10001', false, 0, 0, 0],
          ['10.0.0.21:10001', false, 0, 0, 0],
          ['10.0.0.22:10001', false, 0, 0, 1],
        ]);
        assert.deepEqual(await stripOf(p, '10.0.0.22:10001').locator('.tag--muted-audio').allTextContents(), [
          'Muted',
        ]);
        // From 40 (8 segments lit) to 52 (11): three segments light, and the level reads anew.
        await mark();
        await p.emit(
          'unit',
          view({
            id: '10.0.0.21:10001',
            signal: { tx: { level: 52, loss: 'none' }, rp: { level: 0, loss: 'none' } },
          }),
        );
        assert.deepEqual(await drawn(), [
          ['10.0.0.10:10001', false, 0, 0, 0],
          ['10.0.0.21:10001', false, 3, 1, 0],
          ['10.0.0.22:10001', false, 0, 0, 0],
        ]);
        assert.equal(await stripOf(p, '10.0.0.21:10001').locator('.meter__seg--on').count(), 11);
      },
    ));

  test('the summary is left alone while nothing in it changed', () =>
    board([view()], async (p) => {
      const marked = () =>
        p.page.evaluate(() => document.querySelector('#summary .pill').dataset.mark ?? null);
      await p.page.evaluate(() => {
        document.querySelector('#summary .pill').dataset.mark = 'kept';
      });
      await p.emit('unit', view({ name: 'Renamed' }));
      assert.equal(await marked(), 'kept');
      await p.emit('unit', view({ id: '10.0.0.99:10001' }));
      assert.equal(await marked(), null);
    }));
});

describe('layout', () => {
  const box = (p, selector) =>
    p.page
      .locator(selector)
      .first()
      .evaluate((el) => el.getBoundingClientRect().toJSON());
  const style = (p, selector, property) =>
    p.page
      .locator(selector)
      .first()
      .evaluate((el, prop) => getComputedStyle(el)[prop], property);
  const demo = [
    txView({ linkMac: MAC_A, name: 'Stage left' }),
    view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
  ];

  test('at 1360 px the top bar is one row: brand, summary and every button', () =>
    page({ ...{ random: 0.5 }, query: 'demo' }, async (p) => {
      await p.settle(100);
      const rows = await p.page.evaluate(() =>
        [...document.querySelectorAll('.brand, .summary, .topbar__actions > *')].map((el) => {
          const r = el.getBoundingClientRect();
          return [r.top, r.bottom];
        }),
      );
      const top = Math.max(...rows.map((r) => r[0]));
      const bottom = Math.min(...rows.map((r) => r[1]));
      assert.ok(top < bottom, `every item shares one row: ${JSON.stringify(rows)}`);
      assert.equal((await box(p, '.add__input')).width, 170);
      assert.equal(await style(p, '.lane', 'gridTemplateColumns').then((c) => c.split(' ').length), 2);
      assert.equal(await style(p, '.drawer', 'position'), 'static');
    }));

  // Every pill the summary can show at once, several of them in their longer plural forms.
  const everyPill = [
    txView({ id: '10.0.0.10:10001', name: 'A', linkMac: '02:4B:41:56:00:0A', link: 'linking' }),
    txView({ id: '10.0.0.11:10001', name: 'B', linkMac: '02:4B:41:56:00:0B' }),
    txView({ id: '10.0.0.12:10001', name: 'C', linkMac: '02:4B:41:56:00:0C' }),
    txView({ id: '10.0.0.13:10001', name: 'D', linkMac: '02:4B:41:56:00:0D', channel: 157 }),
    txView({ id: '10.0.0.14:10001', name: 'E', linkMac: '02:4B:41:56:00:0E', channel: 157 }),
    ...[1, 2, 3].map((i) => view({ id: `10.0.0.2${i}:10001`, online: false })),
    ...[4, 5].map((i) =>
      view({
        id: `10.0.0.2${i}:10001`,
        battery: { percent: 9, charging: false, external: false },
        signal: { tx: { level: 4, loss: 'high' }, rp: { level: 0, loss: 'none' } },
      }),
    ),
  ];
  const EVERY_PILL = [
    '10 units',
    '3 not responding',
    '2 low batteries',
    '2 weak signals',
    'Channel 149 used 3 times',
    'Channel 157 used twice',
    '1 in linking mode',
  ];

  test('at 1360 px neither a button’s state nor the summary moves the top bar or the board', () =>
    page({ bridge: { list_units: { result: [] } } }, async (p) => {
      const downloading = updateView({ phase: 'downloading', percent: 100, target: '0.2.0' });
      // Every state the top bar's buttons can be in together; "Wi-Fi setup" and "Setups" are
      // pressed one at a time.
      const states = [];
      for (const demo of [false, true])
        for (const sound of [false, true])
          for (const panel of [null, 'wifi', 'kits'])
            for (const finding of [false, true])
              for (const checking of [null, 'idle', 'downloading'])
                states.push({ demo, sound, panel, finding, checking });
      const setButtons = (s) =>
        p.page.evaluate(
          ([s, view]) => {
            Object.assign(state, { demo: s.demo, sound: s.sound, panel: s.panel, finding: s.finding });
            state.update = { ...view, phase: s.checking ?? 'idle' };
            state.updateBusy = s.checking ? 'check' : null;
            render();
          },
          [s, downloading],
        );
      const measure = () =>
        p.page.evaluate(() => {
          const box = (el) => el.getBoundingClientRect();
          const [brand, ...items] = [
            ...document.querySelectorAll('.brand, .summary, .topbar__actions > *'),
          ].map(box);
          return {
            bar: box(document.querySelector('header')).height,
            // The demo bar comes between them while the demo runs.
            board: box(document.querySelector('main')).top - box(document.querySelector('#demo-bar')).height,
            oneRow: items.every((r) => r.top < brand.bottom && r.bottom > brand.top),
            inside: Math.max(...items.map((r) => r.right)) <= innerWidth - 20,
          };
        });
      const seen = [];
      for (const units of [[], [view()], everyPill]) {
        for (const id of await p.page.evaluate(() => [...state.units.keys()]))
          await p.emit('unit-removed', id);
        for (const u of units) await p.emit('unit', u);
        for (const s of states) {
          await setButtons(s);
          await p.settle();
          const m = await measure();
          const what = `${units.length} units, ${JSON.stringify(s)}`;
          assert.ok(m.oneRow, `one row: ${what}`);
          assert.ok(m.inside, `nothing beyond the right edge: ${what}`);
          seen.push([m.bar, m.board]);
        }
      }
      assert.deepEqual(await p.texts('#summary .pill'), EVERY_PILL);
      assert.deepEqual(
        [...new Set(seen.map((s) => s.join(' ')))],
        [seen[0].join(' ')],
        'the bar’s height and the board’s top',
      );
    }));

  test('the summary keeps whole pills on one line and says in full what it holds', () =>
    page({ bridge: { list_units: { result: everyPill } } }, async (p) => {
      const full = EVERY_PILL.join(', ');
      const summary = p.page.getByRole('status', { name: full });
      assert.equal(await summary.getAttribute('title'), full);
      assert.equal(await summary.getAttribute('aria-live'), 'polite');
      const { basis, tops, cut } = await summary.evaluate((el) => ({
        basis: getComputedStyle(el.parentElement).flexBasis,
        tops: new Set(
          [...el.children].filter((pill) => !pill.hidden).map((pill) => pill.getBoundingClientRect().top),
        ).size,
        cut: el.scrollWidth > el.clientWidth,
      }));
      assert.equal(basis, '200px');
      assert.equal(tops, 1, 'one line of pills');
      assert.equal(cut, false, 'no pill is cut');
      await p.emit('unit-removed', '10.0.0.21:10001');
      assert.equal(await summary.count(), 0);
      assert.equal(
        await p.page
          .getByRole('status', { name: EVERY_PILL.join(', ').replace('10 units, 3', '9 units, 2') })
          .count(),
        1,
      );
    }));

  // What the user reads in the summary: each pill whole or not at all, and when any is left
  // out, the button after them that counts them and lists them all.
  async function readSummary(p) {
    return p.page.evaluate(() => {
      const summary = document.querySelector('#summary');
      const clip = summary.getBoundingClientRect();
      const more = document.querySelector('#summary-more');
      const pills = [...summary.querySelectorAll('.pill')].map((pill) => {
        const r = pill.getBoundingClientRect();
        const visible = r.width > 0 && getComputedStyle(pill).visibility === 'visible';
        const whole =
          r.left >= clip.left - 0.5 && r.right <= clip.right + 0.5 && pill.scrollWidth <= pill.clientWidth;
        return { text: pill.textContent, warn: pill.classList.contains('pill--warn'), visible, whole };
      });
      const button = more.getBoundingClientRect();
      const bar = document.querySelector('.topbar').getBoundingClientRect();
      return {
        pills,
        more: more.hidden ? null : more.textContent,
        moreInside:
          more.hidden ||
          (button.left >= clip.left &&
            button.right <= document.querySelector('.topbar__actions').getBoundingClientRect().left &&
            button.top >= bar.top &&
            button.bottom <= bar.bottom),
        fade: getComputedStyle(summary, '::after').content,
      };
    });
  }

  function assertReadable(s, what) {
    for (const pill of s.pills) assert.ok(!pill.visible || pill.whole, `${pill.text} is cut: ${what}`);
    const left = s.pills.filter((pill) => !pill.visible).length;
    assert.equal(s.more, left ? `+${left} more` : null, `the button counts what is left out: ${what}`);
    assert.ok(s.moreInside, `the button sits in the bar beside the pills: ${what}`);
    assert.ok(['none', 'normal'].includes(s.fade), `no fade where nothing is cut: ${what}`);
  }

  test('at 1360 px every warning reads in full, or a button counts the rest, in every button state', () =>
    page({ bridge: { list_units: { result: [] } } }, async (p) => {
      const downloading = updateView({ phase: 'downloading', percent: 100, target: '0.2.0' });
      // prettier-ignore
      const states = [
        { sound: false, panel: null, finding: false, checking: null },
        { sound: true, panel: null, finding: false, checking: null },
        { sound: false, panel: 'wifi', finding: false, checking: null },
        { sound: true, panel: 'kits', finding: false, checking: null },
        { sound: false, panel: null, finding: false, checking: 'idle' },
        { sound: true, panel: 'wifi', finding: true, checking: 'downloading' },
      ];
      const demo = [
        txView({ id: '10.0.0.10:10001', name: 'Stage left', linkMac: MAC_A }),
        view({ id: '10.0.0.21:10001', battery: { percent: 9, charging: false, external: false } }),
        view({
          id: '10.0.0.22:10001',
          signal: { tx: { level: 4, loss: 'none' }, rp: { level: 0, loss: 'none' } },
        }),
        ...[3, 4, 5, 6].map((i) => view({ id: `10.0.0.2${i}:10001` })),
      ];
      for (const units of [demo, everyPill]) {
        for (const id of await p.page.evaluate(() => [...state.units.keys()]))
          await p.emit('unit-removed', id);
        for (const u of units) await p.emit('unit', u);
        for (const s of states) {
          await p.page.evaluate(
            ([s, view]) => {
              Object.assign(state, { sound: s.sound, panel: s.panel, finding: s.finding });
              state.update = { ...view, phase: s.checking ?? 'idle' };
              state.updateBusy = s.checking ? 'check' : null;
              render();
            },
            [s, downloading],
          );
          await p.settle();
          const read = await readSummary(p);
          const what = `${units.length} units, ${JSON.stringify(s)}`;
          assertReadable(read, what);
          if (units === demo && !s.checking && !s.finding)
            assert.deepEqual(
              read.pills.filter((pill) => pill.visible).map((pill) => pill.text),
              ['7 units', '1 low battery', '1 weak signal'],
              what,
            );
          // Short of room, warnings are kept before the plain counts.
          const shownPlain = read.pills.some((pill) => pill.visible && !pill.warn);
          const firstWarn = read.pills.find((pill) => pill.warn);
          if (shownPlain && firstWarn)
            assert.ok(firstWarn.visible, `a count shown before a warning: ${what}`);
        }
      }
    }));

  test('the button after the pills lists every one of them, from the keyboard', () =>
    page({ bridge: { list_units: { result: everyPill } } }, async (p) => {
      const more = p.page.locator('#summary-more');
      const left = (await readSummary(p)).pills.filter((pill) => !pill.visible).length;
      assert.ok(left > 0, 'at 1360 px not every pill fits');
      await p.page.locator('#find-btn').focus();
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'summary-more');
      assert.equal(await more.getAttribute('aria-expanded'), 'false');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.equal(await more.getAttribute('aria-expanded'), 'true');
      const list = p.page.locator('#summary-list');
      const items = await list
        .locator('li')
        .evaluateAll((lis) =>
          lis.map((li) => [
            li.firstChild.textContent,
            li.querySelector('.summary__detail')?.textContent ?? '',
          ]),
        );
      assert.deepEqual(
        items.map(([text]) => text),
        EVERY_PILL,
      );
      assert.deepEqual(items[4], ['Channel 149 used 3 times', 'On channel 149: A, B, C']);
      // Over the board, which stays where it was, and inside the window.
      const box = await list.boundingBox();
      assert.ok(box.x + box.width <= 1360 && box.y + box.height <= 860, JSON.stringify(box));
      await p.page.keyboard.press('Escape');
      await p.settle();
      assert.equal(await list.isVisible(), false);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'summary-more');
      await more.click();
      await p.settle();
      assert.equal(await list.isVisible(), true);
      await p.page.mouse.click(700, 600);
      await p.settle();
      assert.equal(await list.isVisible(), false);
    }));

  test('the button keeps the focus while the pills change, and hands it on once they all fit', () =>
    page({ bridge: { list_units: { result: everyPill } } }, async (p) => {
      const focused = () =>
        p.page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      await p.page.locator('#summary-more').focus();
      // A unit that answers again changes a pill; the button stays, and so must the focus.
      await p.emit('unit', view({ id: '10.0.0.21:10001' }));
      assert.deepEqual((await readSummary(p)).pills[1].text, '2 not responding');
      assert.equal(await focused(), 'summary-more');
      await p.page.setViewportSize({ width: 2400, height: 860 });
      await p.page.evaluate(() => window.__drawn());
      await p.settle();
      assert.equal(await p.page.locator('#summary-more').isVisible(), false);
      assert.equal(await focused(), 'find-btn');
    }));

  // Whether the focused control can be seen where it is: what lies on top at its middle and
  // towards its four corners is the control itself or something inside it.
  const focusedUncovered = (p) =>
    p.page.evaluate(() => {
      const el = document.activeElement;
      const r = el.getBoundingClientRect();
      const at = (x, y) => [r.left + r.width * x, r.top + r.height * y];
      const points = [at(0.5, 0.5), at(0.2, 0.2), at(0.8, 0.2), at(0.2, 0.8), at(0.8, 0.8)];
      const over = points.map(([x, y]) => document.elementFromPoint(x, y)).filter((top) => !el.contains(top));
      return over.map(
        (top) => `${el.id || el.textContent.trim().slice(0, 20)} under ${top?.id || top?.className}`,
      );
    });

  test('the list closes when the focus moves on from its button, either way', () =>
    page({ bridge: { list_units: { result: everyPill } } }, async (p) => {
      const more = p.page.locator('#summary-more');
      const list = p.page.getByRole('list', { name: 'Summary' });
      for (const key of ['Tab', 'Shift+Tab']) {
        await more.focus();
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await list.isVisible(), true);
        // A press inside the list is no press outside it.
        await list.click();
        await p.settle();
        assert.equal(await list.isVisible(), true, 'a press on the list keeps it');
        await more.focus();
        // On through every control after it, each of which must be seen.
        for (let i = 0; i < (key === 'Tab' ? 12 : 1); i++) {
          await p.page.keyboard.press(key);
          await p.settle();
          assert.equal(await list.isVisible(), false, `${key} ${i + 1} leaves the list open`);
          assert.equal(await more.getAttribute('aria-expanded'), 'false');
          assert.deepEqual(await focusedUncovered(p), [], `${key} ${i + 1}: the focused control is covered`);
        }
      }
    }));

  // Where a focused control's ring (2 px, 2 px away) is cut by something it is drawn within:
  // a box that clips what overflows it, or the rendering skipped outside it.
  function ringCuts() {
    const cuts = [];
    for (const el of document.querySelectorAll('[data-ring]')) {
      el.focus();
      const style = getComputedStyle(el);
      const grow = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
      const r = el.getBoundingClientRect();
      const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
      const name = `${el.textContent.trim() || el.getAttribute('aria-label')}`;
      if (style.outlineStyle !== 'solid' || grow !== 4) cuts.push(`${name}: ${style.outlineStyle} ${grow}`);
      for (let at = el.parentElement; at; at = at.parentElement) {
        const s = getComputedStyle(at);
        const clips =
          s.overflowX !== 'visible' ||
          s.overflowY !== 'visible' ||
          /paint|strict|content/.test(s.contain) ||
          s.contentVisibility === 'auto';
        if (!clips) continue;
        const b = at.getBoundingClientRect();
        const edge = {
          left: b.left + parseFloat(s.borderLeftWidth),
          top: b.top + parseFloat(s.borderTopWidth),
          right: b.right - parseFloat(s.borderRightWidth),
          bottom: b.bottom - parseFloat(s.borderBottomWidth),
        };
        if (
          ring.left < edge.left ||
          ring.top < edge.top ||
          ring.right > edge.right ||
          ring.bottom > edge.bottom
        )
          cuts.push(`${name} by ${at.className || at.tagName}`);
      }
    }
    return cuts;
  }

  // Side by side and stacked, a lane's transmitter button meets the lane's edge on different sides.
  for (const width of [1360, 1100])
    test(`every focus ring shows in full at ${width} px: transmitters, strips and segmented choices`, () =>
      board(
        [
          txView({ id: '10.0.0.10:10001', name: 'Stage left', linkMac: MAC_A }),
          view({ id: '10.0.0.21:10001', name: 'Wedge 1', delay: { samples: 600, active: true, ms: 12.5 } }),
          view({ id: '10.0.0.22:10001', name: 'Wedge 2' }),
          view({ id: '10.0.0.23:10001', name: 'Spare', link: 'unlinked', linkMac: null }),
        ],
        async (p) => {
          const mark = (selector) =>
            p.page.evaluate(
              (sel) => document.querySelectorAll(sel).forEach((el) => (el.dataset.ring = '')),
              selector,
            );
          await p.page.keyboard.press('Tab');
          await mark('#board .tx, #board .strip');
          assert.equal(await p.page.locator('#board .tray .strip[data-ring]').count(), 1);
          assert.deepEqual(await p.page.evaluate(ringCuts), []);
          await p.page.click('#board [data-id="10.0.0.21:10001"]');
          await p.settle();
          await mark('#drawer .segmented button');
          assert.ok((await p.page.locator('[data-ring]').count()) > 4);
          await p.page.keyboard.press('Shift');
          assert.deepEqual(await p.page.evaluate(ringCuts), []);
        },
        { viewport: { width, height: 860 } },
      ));

  // The browser scrolls a control the Tab key reaches just into view, its ring not counted: at
  // the bottom edge of the board, the drawer or the alerts the ring was cut by 4 px.
  test('a ring that Tab scrolls into view shows in full at the edge of the board, the drawer and the alerts', () => {
    const units = [];
    for (let t = 0; t < 6; t++) {
      const mac = `02:4B:41:56:02:${String(t).padStart(2, '0')}`;
      units.push(txView({ id: `10.0.3.${t + 1}:10001`, name: `Stage ${t + 1}`, linkMac: mac }));
      for (let r = 0; r < 2; r++)
        units.push(
          view({ id: `10.0.4.${t * 10 + r + 1}:10001`, name: `Wedge ${t + 1}.${r + 1}`, linkMac: mac }),
        );
    }
    return board(units, async (p) => {
      // Dropouts apart in time raise an alert each; all of them shown, the alerts scroll.
      for (const u of units.filter((u) => u.kind === 'RX').slice(0, 11)) {
        await p.emit('unit', { ...u, online: false });
        await p.settle(6000);
      }
      // Tabs `count` times; the rings cut of the controls reached inside `where`, and how many.
      const tabAndRead = async (count, where) => {
        const read = { seen: 0, cuts: [] };
        for (let i = 0; i < count; i++) {
          await p.page.keyboard.press('Tab');
          await p.settle();
          const inside = await p.page.evaluate((sel) => {
            document.querySelectorAll('[data-ring]').forEach((el) => delete el.dataset.ring);
            const el = document.activeElement;
            if (!el.closest(sel)) return false;
            el.dataset.ring = '';
            return true;
          }, where);
          if (inside) {
            read.seen++;
            read.cuts.push(...(await p.page.evaluate(ringCuts)));
          }
        }
        return read;
      };
      await p.page.getByRole('button', { name: 'Show all 11' }).press('Enter');
      await p.settle();
      assert.ok(
        await p.page.evaluate(() => document.querySelector('#alerts').scrollHeight > innerHeight * 0.4),
      );
      await p.page.locator('#demo-btn').focus();
      const alerts = await tabAndRead(25, '#alerts');
      assert.ok(alerts.seen > 15, `Tab went through the alerts: ${alerts.seen}`);
      assert.deepEqual(alerts.cuts, []);
      await p.page.getByRole('button', { name: 'Clear all' }).press('Enter');
      for (const u of units) await p.emit('unit', u);
      await p.page.locator('#demo-btn').focus();
      const board = await tabAndRead(units.length + 2, '#board');
      assert.ok(await p.page.evaluate(() => document.querySelector('#board').scrollTop > 0));
      assert.deepEqual(board.cuts, []);
      await p.page.locator('#wifi-btn').press('Enter');
      await p.settle();
      const drawer = await tabAndRead(units.length + 10, '#drawer');
      assert.ok(await p.page.evaluate(() => document.querySelector('#drawer').scrollTop > 0));
      assert.deepEqual(drawer.cuts, []);
    });
  });

  test('"Same channel as" tags wrap inside the transmitter column and the lane holds them', () => {
    const long = ['Main stage left of the hall', 'Main stage right of the hall', 'Monitor world at the back'];
    const units = long.map((name, i) =>
      txView({ id: `10.0.0.1${i}:10001`, name, linkMac: `02:4B:41:56:00:1${i}` }),
    );
    for (let i = 0; i < 12; i++)
      units.push(
        view({ id: `10.0.0.${30 + i}:10001`, name: `Wedge ${i + 1}`, linkMac: '02:4B:41:56:00:10' }),
      );
    return board(units, async (p) => {
      const faults = await p.page.evaluate(() =>
        [...document.querySelectorAll('.lane')].flatMap((lane) => {
          const tx = lane.querySelector('.tx').getBoundingClientRect();
          const strips = [...lane.querySelectorAll('.strip')].map((s) => s.getBoundingClientRect());
          return [...lane.querySelectorAll('.tx__flags .tag')].flatMap((tag) => {
            const t = tag.getBoundingClientRect();
            const out = [];
            if (t.right > tx.right || t.bottom > tx.bottom) out.push(`${tag.textContent} leaves its column`);
            if (
              strips.some((s) => s.left < t.right && t.left < s.right && s.top < t.bottom && t.top < s.bottom)
            )
              out.push(`${tag.textContent} lies under a strip`);
            return out;
          });
        }),
      );
      assert.equal(await p.page.locator('.tx__flags .tag').count(), 3);
      assert.deepEqual(faults, []);
    });
  });

  test('a name cut on the board reads whole with one hover or focus, over nothing of its unit, and nothing moves', () => {
    const TX_NAME = 'Stage left main vocal transmitter';
    const OFF_NAME = 'Drum riser backup transmitter off';
    const RX_NAME = 'Front of house rack by the desk';
    const RP_NAME = 'Balcony repeater, left side of the house';
    const units = [
      txView({ linkMac: MAC_A, name: TX_NAME }),
      txView({ id: '10.0.0.11:10001', linkMac: MAC_B, channel: 157, online: false, name: OFF_NAME }),
      view({ id: '10.0.0.21:10001', name: 'Wedge 1' }),
      view({ id: '10.0.0.22:10001', name: RX_NAME }),
      view({ id: '10.0.0.23:10001', name: RP_NAME, kind: 'RP' }),
    ];
    // What the user reads of a unit while its name shows whole: `whole`, whether some text of the
    // page reads exactly the name, each of its lines inside every box that clips it (an ellipsis
    // only hides what runs past) and the window, with nothing over it; `hidden`, the unit's own
    // other words (its kind, level, facts, flags) that the whole name lies over, or that anything
    // covers.
    const reading = (p, id, name) =>
      p.page.locator(`#board [data-id="${id}"]`).evaluate((control, whole) => {
        const linesOf = (node) => {
          const range = document.createRange();
          range.selectNodeContents(node);
          return [...range.getClientRects()].filter((r) => r.width > 0);
        };
        const inside = (r, c) =>
          r.left >= c.left - 0.5 &&
          r.right <= c.right + 0.5 &&
          r.top >= c.top - 0.5 &&
          r.bottom <= c.bottom + 0.5;
        const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        // Hit-testing passes by what lets the pointer through, as a card over the board does:
        // the element is made to catch it while it is looked for.
        const uncovered = (el, r) => {
          const was = el.style.pointerEvents;
          el.style.pointerEvents = 'auto';
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          el.style.pointerEvents = was;
          return el.contains(top);
        };
        let shown = null;
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node && !shown; node = walker.nextNode()) {
          const el = node.parentElement;
          if (node.data.trim() !== whole || !el.checkVisibility({ visibilityProperty: true })) continue;
          const lines = linesOf(node);
          const clips = [new DOMRect(0, 0, innerWidth, innerHeight)];
          for (let a = el; a; a = a.parentElement)
            if (getComputedStyle(a).overflowX !== 'visible') clips.push(a.getBoundingClientRect());
          if (lines.length && lines.every((r) => clips.every((c) => inside(r, c)) && uncovered(el, r)))
            shown = lines;
        }
        const hidden = [];
        const own = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
        for (let node = own.nextNode(); node; node = own.nextNode()) {
          if (!node.data.trim() || node.data.trim() === whole) continue;
          for (const r of linesOf(node))
            if (!uncovered(node.parentElement, r) || shown?.some((line) => meet(line, r)))
              hidden.push(node.data.trim());
        }
        return { whole: shown !== null, hidden };
      }, name);
    const boxes = (p) =>
      p.page.evaluate(() =>
        [...document.querySelectorAll('#board .tx, #board .strip, #board .lane')].map((el) =>
          JSON.stringify(el.getBoundingClientRect()),
        ),
      );
    return board(units, async (p) => {
      const rest = await boxes(p);
      const cases = [
        [units[1].id, OFF_NAME],
        [units[0].id, TX_NAME],
        [units[3].id, RX_NAME],
        [units[4].id, RP_NAME],
      ];
      for (const [id, name] of cases) {
        assert.equal((await reading(p, id, name)).whole, false, `${name} is cut at rest`);
        await p.page.hover(`#board [data-id="${id}"]`);
        await p.settle();
        assert.deepEqual(
          await reading(p, id, name),
          { whole: true, hidden: [] },
          `${name} under the pointer`,
        );
        assert.deepEqual(await boxes(p), rest, 'hovering moves nothing');
      }
      await p.page.mouse.move(5, 845);
      // From the top bar's last button, Tab by Tab into the board.
      await p.page.focus('#demo-btn');
      for (const [id, name] of [...cases.slice(0, 3), [units[2].id, 'Wedge 1'], cases[3]]) {
        await p.page.keyboard.press('Tab');
        await p.settle();
        assert.equal(await p.page.evaluate(() => document.activeElement.dataset.id), id);
        assert.deepEqual(await reading(p, id, name), { whole: true, hidden: [] }, `${name} with the focus`);
        assert.deepEqual(await boxes(p), rest, 'the focus moves nothing');
      }
      // The card lies over a neighbour: Escape puts it away without moving the focus, and it is
      // back once the focus has left the unit and returned.
      const card = p.page.locator('#whole-name');
      await p.page.keyboard.press('Escape');
      await p.settle();
      assert.equal(await card.isHidden(), true, 'Escape puts the card away');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.id), units[4].id);
      await p.page.keyboard.press('Shift+Tab');
      await p.page.keyboard.press('Tab');
      await p.settle();
      assert.equal(await card.isHidden(), false, 'the card is back with the focus');
      await p.page.keyboard.press('Shift+Tab'); // onto Wedge 1, whose name is whole
      await p.settle();
      // The pointer can move from the unit onto its card, and the card stays to be read.
      await p.page.hover(`#board [data-id="${units[0].id}"]`);
      await p.settle();
      const at = await card.boundingBox();
      await p.page.mouse.move(at.x + at.width / 2, at.y + at.height / 2, { steps: 4 });
      await p.settle();
      assert.equal(await card.textContent(), TX_NAME, 'the card stays under the pointer');
      assert.equal(await card.isHidden(), false);
      await p.page.mouse.move(5, 845);
      await p.settle();
      assert.equal(await card.isHidden(), true, 'and goes when the pointer leaves both');
    });
  });

  test('at 1100 px and less lanes stack and the drawer floats at the board’s side', () =>
    board(
      demo,
      async (p) => {
        await p.page.click('#board [data-id="10.0.0.21:10001"]');
        await p.settle();
        await p.still(); // the drawer slides in, in the browser's own time
        assert.equal(await style(p, '.lane', 'gridTemplateColumns').then((c) => c.split(' ').length), 1);
        assert.equal(await style(p, '.tx', 'borderRightWidth'), '0px');
        assert.equal(await style(p, '.tx', 'borderBottomWidth'), '1px');
        assert.equal(await style(p, '#drawer', 'position'), 'absolute');
        assert.notEqual(await style(p, '#drawer', 'boxShadow'), 'none');
        const drawer = await box(p, '#drawer');
        assert.equal(drawer.right, 1100);
        assert.equal(drawer.width, 400);
        assert.equal((await box(p, '.add__input')).width, 130);
        const board = await box(p, '#board');
        assert.equal(board.x + board.width, drawer.x, 'the board keeps out from under the drawer');
      },
      { viewport: { width: 1100, height: 760 } },
    ));

  test('the page never scrolls; the board does', () => {
    const units = [txView({ linkMac: MAC_A })];
    for (let i = 0; i < 40; i++)
      units.push(
        txView({
          id: `10.0.2.${i + 1}:10001`,
          linkMac: `02:4B:41:56:01:${String(i).padStart(2, '0')}`,
          name: `T${i}`,
        }),
      );
    return board(units, async (p) => {
      const scroll = await p.page.evaluate(() => [document.scrollingElement.scrollHeight, innerHeight]);
      assert.equal(scroll[0], scroll[1]);
      assert.ok(await p.page.evaluate(() => document.querySelector('#board').scrollHeight > innerHeight));
    });
  });

  test('with reduced motion nothing moves', () =>
    board(
      [txView({ link: 'linking' })],
      async (p) => {
        await p.page.click('#board .tx');
        await p.settle();
        assert.equal(await style(p, '#drawer', 'animationName'), 'none');
        assert.equal(await style(p, '.tag--linking', 'animationName'), 'none');
      },
      { reducedMotion: 'reduce' },
    ));

  test('the drawer wears its unit’s colour, or the neutral one', () =>
    board(
      [
        txView({ linkMac: MAC_A }),
        view({ id: '10.0.0.21:10001' }),
        view({ id: '10.0.0.22:10001', link: 'none', linkMac: null }),
      ],
      async (p) => {
        const code = () =>
          p.page.evaluate(() => document.querySelector('#drawer').style.getPropertyValue('--code'));
        const bar = () => style(p, '.drawer__head', 'boxShadow');
        await p.page.click('#board [data-id="10.0.0.21:10001"]');
        await p.settle();
        assert.equal(await code(), 'var(--pink)');
        assert.match(await bar(), /rgb\(236, 116, 174\) 6px 0px 0px 0px inset/);
        await p.page.click('#board [data-id="10.0.0.22:10001"]');
        await p.settle();
        assert.equal(await code(), 'var(--faint)');
        assert.match(await bar(), /rgb\(107, 118, 129\) 6px 0px 0px 0px inset/);
      },
    ));

  test('colours of the look', () =>
    board(
      [
        txView({ linkMac: MAC_A, online: false }),
        view({ id: '10.0.0.21:10001', battery: { percent: 5, charging: false, external: false } }),
      ],
      async (p) => {
        const rows = [
          ['body', 'backgroundColor', 'rgb(29, 34, 39)'],
          ['.topbar', 'backgroundColor', 'rgb(37, 43, 49)'],
          ['.lane--offline > .tx > .tx__head', 'opacity', '0.55'],
          ['.tx__number', 'color', 'rgb(236, 116, 174)'],
          ['.battery--low', 'color', 'rgb(242, 169, 59)'],
          ['.pill--warn', 'backgroundColor', 'rgb(242, 169, 59)'],
          ['.tag', 'backgroundColor', 'rgb(56, 64, 74)'],
        ];
        for (const [selector, property, value] of rows)
          assert.equal(await style(p, selector, property), value, selector);
      },
    ));
});

describe('drawing only reads', () => {
  test('a transmitter has its colour, and the Wi-Fi setup its units, before anything is drawn', () =>
    board([txView({ name: 'Stage left', linkMac: MAC_A }), view({ name: 'Wedge 1' })], async (p) => {
      const outcome = await p.page.evaluate(async () => {
        // The page's clock stands still, so no frame is drawn in here.
        window.__bridge.emit('unit', {
          ...state.units.get('10.0.0.10:10001'),
          id: '10.0.0.11:10001',
          name: 'Drum riser',
          linkMac: '02:4B:41:56:00:05',
        });
        await Promise.resolve();
        const colors = JSON.parse(localStorage.getItem('kavrel.colors'));
        document.querySelector('#wifi-btn').click();
        const picked = [...(state.wifiSetup.picked ?? [])];
        // Then a whole redraw writes nothing to storage and changes neither.
        const writes = [];
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function (key, value) {
          writes.push(key);
          return setItem.call(this, key, value);
        };
        try {
          redraw();
        } finally {
          Storage.prototype.setItem = setItem;
        }
        return { colors, picked, writes, after: [{ ...state.colors }, [...state.wifiSetup.picked]] };
      });
      assert.deepEqual(outcome.colors, { [MAC_A]: 'pink', [MAC_B]: 'green' });
      assert.deepEqual(outcome.picked, ['10.0.0.10:10001', '10.0.0.20:10001', '10.0.0.11:10001']);
      assert.deepEqual(outcome.writes, []);
      assert.deepEqual(outcome.after, [outcome.colors, outcome.picked]);
    }));
});
