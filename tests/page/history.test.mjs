// The signal history of receivers: samples a second, stretches of trouble, the drawer's chart,
// its facts and its read-out by pointer and keys.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, pageSuite, txView, view } from './harness.mjs';

const { page } = pageSuite();
const RX = '10.0.0.21:10001';
const signal = (level, loss = 'none', rp = 0) => ({ tx: { level, loss }, rp: { level: rp, loss: 'none' } });

// Offers views to `note` in the page, each at its own second from now: [second, overrides].
function noted(p, steps) {
  return p.page.evaluate(
    ([base, list]) => {
      const id = 'noted';
      state.history.delete(id);
      const real = Date.now;
      const start = real();
      for (const [second, overrides] of list) {
        Date.now = () => start + second * 1000;
        note({ ...base, id, ...overrides });
      }
      Date.now = real;
      const t0 = Math.floor(start / 1000);
      return (state.history.get(id) ?? []).map((s) => ({ ...s, t: s.t - t0 }));
    },
    [view(), steps],
  );
}

// A sample of the past: [seconds ago, state, level, loss, path].
const sample = (ago, st, level = null, loss = 'none', via = 'tx') => [ago, st, level, loss, via];
const ok = (ago, level, loss = 'none', via = 'tx') => sample(ago, 'ok', level, loss, via);

// The history section drawn for a receiver whose record holds these samples, read back in the
// page: hint, facts, summary, marks, paths and recent trouble.
function drawn(p, rows, overrides = {}) {
  return p.page.evaluate(
    ([u, list]) => {
      const now = Math.floor(Date.now() / 1000);
      state.history.set(
        u.id,
        list.map(([ago, st, level, loss, via]) => ({
          t: now - ago,
          st,
          level,
          loss,
          via: level === null ? null : via,
        })),
      );
      const el = document.createElement('div');
      el.innerHTML = historyHtml(u);
      const text = (selector) => [...el.querySelectorAll(selector)].map((e) => e.textContent);
      const rect = (r) => ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a)));
      return {
        hint: text('.row__hint')[0],
        notes: text('.section__note'),
        facts: [...el.querySelectorAll('.spark__facts > div')].map(
          (d) => `${d.firstChild.textContent}: ${d.lastChild.textContent}`,
        ),
        summary: el.querySelector('.spark')?.getAttribute('aria-label') ?? null,
        gaps: [...el.querySelectorAll('.spark__gap')].map(rect),
        losses: [...el.querySelectorAll('.spark__loss')].map(rect),
        line: el.querySelector('.spark__line')?.getAttribute('d') ?? null,
        area: el.querySelector('.spark__area')?.getAttribute('d') ?? null,
        weak: el.querySelector('.spark__label--weak')?.style.top ?? null,
        events: text('.events li'),
        at: list.map(([ago]) => clock((now - ago) * 1000)),
        hm: hm((now - Math.max(...list.map(([ago]) => ago), 0)) * 1000),
      };
    },
    [{ ...view({ id: 'drawn' }), ...overrides }, rows],
  );
}

describe('samples', () => {
  test('a second keeps the worst it saw', async () => {
    const rows = [
      [
        '40 then 38',
        [
          [0, { signal: signal(40) }],
          [0, { signal: signal(38) }],
        ],
        [{ st: 'ok', level: 38 }],
      ],
      [
        '38 then 40',
        [
          [0, { signal: signal(38) }],
          [0, { signal: signal(40) }],
        ],
        [{ st: 'ok', level: 38 }],
      ],
      [
        'ok then offline',
        [
          [0, { signal: signal(40) }],
          [0, { online: false }],
        ],
        [{ st: 'offline', level: null }],
      ],
      [
        'offline then ok',
        [
          [0, { online: false }],
          [0, { signal: signal(40) }],
        ],
        [{ st: 'offline', level: null }],
      ],
      [
        'linking then unlinked',
        [
          [0, { link: 'linking' }],
          [0, { link: 'none' }],
        ],
        [{ st: 'unlinked', level: null }],
      ],
      [
        'no reading, then one',
        [
          [0, { signal: null }],
          [0, { signal: signal(30) }],
        ],
        [{ st: 'ok', level: 30 }],
      ],
      [
        'loss rises, never falls',
        [
          [0, { signal: signal(40, 'medium') }],
          [0, { signal: signal(45) }],
          [0, { signal: signal(45, 'high') }],
        ],
        [{ st: 'ok', level: 40, loss: 'high' }],
      ],
      [
        'two seconds',
        [
          [0, { signal: signal(40) }],
          [1, { signal: signal(41) }],
        ],
        [
          { st: 'ok', level: 40 },
          { st: 'ok', level: 41 },
        ],
      ],
    ];
    await page({ bridge: {} }, async (p) => {
      for (const [name, steps, want] of rows) {
        const got = await noted(p, steps);
        assert.deepEqual(
          got.map((s) => Object.fromEntries(Object.keys(want[0]).map((k) => [k, s[k]]))),
          want,
          name,
        );
      }
      const [rp] = await noted(p, [[0, { signal: signal(20, 'none', 30) }]]);
      assert.deepEqual(rp, { t: 0, st: 'ok', level: 30, loss: 'none', via: 'rp' });
      const [silent] = await noted(p, [[0, { online: false, signal: signal(20, 'high') }]]);
      assert.deepEqual(silent, { t: 0, st: 'offline', level: null, loss: 'none', via: 'tx' });
      assert.deepEqual(await noted(p, [[0, { kind: 'TX' }]]), [], 'transmitters keep no history');
    });
  });

  test('ten minutes are kept, no more', () =>
    page({ bridge: {} }, async (p) => {
      const steps = Array.from({ length: 700 }, (_, i) => [i, { signal: signal(20 + (i % 30)) }]);
      const record = await noted(p, steps);
      assert.equal(record.length, 600);
      assert.deepEqual([record[0].t, record.at(-1).t], [100, 699]);
    }));

  test('a receiver that sends nothing still gets a sample a second; removing it drops its record', () =>
    page({ bridge: { list_units: { result: [view({ id: RX })] } } }, async (p) => {
      await p.settle(5000);
      const count = () => p.page.evaluate((id) => state.history.get(id)?.length ?? 0, RX);
      assert.ok((await count()) >= 5);
      await p.emit('unit-removed', RX);
      assert.equal(await count(), 0);
    }));
});

describe('stretches of trouble', () => {
  // [name, samples as [second, state, loss], stretches as "kind start-end worst dropped"]
  const rows = [
    [
      'loss in 10, 11 and 13 with none in 12',
      [
        [9, 'ok'],
        [10, 'ok', 'medium'],
        [11, 'ok', 'high'],
        [12, 'ok'],
        [13, 'ok', 'medium'],
      ],
      ['loss 10-11 high dropped', 'loss 13-13 medium dropped'],
    ],
    [
      'loss in 10 and 15, nothing between',
      [
        [10, 'ok', 'medium'],
        [15, 'ok', 'medium'],
      ],
      ['loss 10-10 medium', 'loss 15-15 medium'],
    ],
    [
      'a link lost',
      [
        [9, 'ok'],
        [10, 'unlinked'],
        [11, 'linking'],
        [12, 'unlinked'],
        [13, 'ok'],
      ],
      ['link 10-12 none dropped'],
    ],
    [
      'a record that begins unlinked',
      [
        [10, 'unlinked'],
        [11, 'unlinked'],
        [12, 'ok'],
      ],
      ['link 10-11 none'],
    ],
    [
      'a link after a long silence',
      [
        [5, 'ok'],
        [9, 'unlinked'],
      ],
      ['link 9-9 none'],
    ],
    [
      'not responding, then no link',
      [
        [9, 'ok'],
        [10, 'offline'],
        [11, 'unlinked'],
      ],
      ['offline 10-10 none dropped', 'link 11-11 none dropped'],
    ],
    [
      'a stretch goes on over a gap of 3 s',
      [
        [10, 'offline'],
        [13, 'offline'],
        [17, 'offline'],
      ],
      ['offline 10-13 none', 'offline 17-17 none'],
    ],
  ];
  for (const [name, samples, want] of rows) {
    test(name, () =>
      page({ bridge: {} }, async (p) => {
        const found = await p.page.evaluate(
          (list) =>
            troubles(
              list.map(([t, st, loss = 'none']) => ({
                t,
                st,
                level: st === 'ok' ? 30 : null,
                loss,
                via: null,
              })),
            ),
          samples,
        );
        assert.deepEqual(
          found.map((s) => `${s.kind} ${s.start}-${s.end} ${s.worst}${s.dropped ? ' dropped' : ''}`),
          want,
        );
      }),
    );
  }
});

describe('the chart and its facts', () => {
  test('a record that began 3 minutes ago: Since, facts, summary, marks and recent trouble', () =>
    page({ bridge: {} }, async (p) => {
      const rows = [];
      for (let ago = 180; ago >= 0; ago--) {
        if (ago >= 100 && ago <= 104) rows.push(sample(ago, 'unlinked'));
        else if (ago === 60) rows.push(ok(ago, 25, 'high'));
        else if (ago === 30 || ago === 29) rows.push(ok(ago, 9, 'medium'));
        else if (ago === 1 || ago === 0) rows.push(sample(ago, 'offline'));
        else rows.push(ok(ago, 40));
      }
      const d = await drawn(p, rows);
      assert.equal(d.hint, `Since ${d.hm}`);
      assert.deepEqual(d.facts, [
        'Lowest: 9 of 55',
        'Link lost: once',
        'Packet loss: 3 s',
        'Not responding: once',
      ]);
      assert.equal(
        d.summary,
        `Signal history, since ${d.hm.toLowerCase()}: lowest 9 of 55, link lost once, packet loss for 3 s.`,
      );
      assert.deepEqual(d.losses, [
        [600 - 60 - 1, 58, 4, 5],
        [600 - 30 - 1, 58, 4, 5],
      ]);
      assert.deepEqual(d.gaps, [
        [600 - 104 - 1, 0, 5, 55],
        [600 - 1 - 1, 0, 4, 55],
      ]);
      assert.equal(d.weak, '68.25%');
      const at = (ago) => d.at[180 - ago];
      assert.deepEqual(d.events, [
        `${at(1)}Not responding for 2 s so far`,
        `${at(30)}Some packet loss for 2 s`,
        `${at(60)}Heavy packet loss for 1 s`,
        `${at(104)}Link lost for 5 s`,
      ]);
    }));

  test('the level line breaks where there was no reading and shows a lone second', () =>
    page({ bridge: {} }, async (p) => {
      const d = await drawn(p, [ok(10, 40), ok(9, 30), sample(8, 'unlinked'), ok(7, 20), ok(2, 45)]);
      assert.equal(d.line, 'M590 15 L591 25M592 35 L593 35M597 10 L598 10');
      assert.equal(
        d.area,
        'M590 55 L590 15 L591 25 L591 55ZM592 55 L592 35 L593 35 L593 55ZM597 55 L597 10 L598 10 L598 55Z',
      );
    }));

  test('the head reads Last 10 minutes once the record is old enough', async () => {
    for (const [oldest, hint] of [
      [594, /^Since /],
      [595, /^Last 10 minutes$/],
      [599, /^Last 10 minutes$/],
    ]) {
      await page({ bridge: {} }, async (p) => {
        const d = await drawn(p, [ok(oldest, 30), ok(0, 30)]);
        assert.match(d.hint, hint, String(oldest));
      });
    }
  });

  test('without any reading: only the head and why', () =>
    page({ bridge: {} }, async (p) => {
      const d = await drawn(p, [sample(2, 'unlinked'), sample(1, 'linking'), ok(0, null)]);
      assert.deepEqual(d.notes, [
        'No readings yet. The chart starts once the unit is linked to a transmitter.',
      ]);
      assert.equal(d.summary, null);
      assert.deepEqual(d.facts, []);
    }));

  test('a clean record: Never, None, no trouble list', () =>
    page({ bridge: {} }, async (p) => {
      const d = await drawn(p, [ok(2, 50), ok(1, 51), ok(0, 52)]);
      assert.deepEqual(d.facts, ['Lowest: 50 of 55', 'Link lost: Never', 'Packet loss: None']);
      assert.match(d.summary, /: lowest 50 of 55, link lost never, packet loss none\.$/);
      assert.deepEqual(d.events, []);
    }));

  test('spans', () =>
    page({ bridge: {} }, async (p) => {
      const rows = [
        [1, '1 s'],
        [59, '59 s'],
        [60, '1 min'],
        [75, '1 min 15 s'],
        [120, '2 min'],
        [600, '10 min'],
      ];
      for (const [s, text] of rows) assert.equal(await p.page.evaluate((n) => span(n), s), text);
    }));
});

describe('the read-out', () => {
  const units = [
    txView({ linkMac: MAC_A }),
    view({ id: RX, name: 'Wedge 1', signal: signal(30, 'none', 40) }),
  ];
  const tip = (p) => p.page.locator('#drawer .spark__tip');

  async function openWithHistory(p) {
    await p.settle(30000);
    await p.page.click(`#board [data-id="${RX}"]`);
    await p.settle();
  }

  test('by keys: steps of 10 s, Home and End; Escape clears it, a second Escape closes the drawer', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await openWithHistory(p);
      const chart = p.page.locator('#drawer [data-spark]');
      assert.equal(await chart.getAttribute('role'), 'img');
      assert.equal(await chart.getAttribute('tabindex'), '0');
      await chart.focus();
      await chart.press('ArrowLeft');
      await p.settle();
      const ten = await p.page.evaluate(() => clock((Math.floor(Date.now() / 1000) - 10) * 1000));
      assert.equal(await tip(p).textContent(), `40 of 55 via repeater10 s ago, ${ten}`);
      assert.equal(await tip(p).getAttribute('class'), 'spark__tip spark__tip--left');
      await chart.press('End');
      await p.settle();
      const now = await p.page.evaluate(() => clock(Math.floor(Date.now() / 1000) * 1000));
      assert.equal(await tip(p).textContent(), `40 of 55 via repeater${now}`);
      assert.equal(await tip(p).getAttribute('style'), 'right: 0.00%');
      await chart.press('Home');
      await p.settle();
      assert.match(await tip(p).textContent(), /^No reading10 min ago, /);
      assert.equal(await tip(p).getAttribute('style'), 'left: 0.00%');
      assert.equal(await p.page.locator('#drawer .spark__dot').count(), 0);
      // The ticker redraws the chart every second; the focus and the read-out stay.
      await chart.press('End');
      await p.settle(3000);
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'spark');
      assert.equal(await p.page.locator('#drawer .spark__dot').count(), 1);
      await p.page.keyboard.press('Escape');
      await p.settle();
      assert.equal(await tip(p).count(), 0);
      assert.equal(await p.page.isHidden('#drawer'), false);
      await p.page.keyboard.press('Escape');
      await p.settle();
      assert.equal(await p.page.isHidden('#drawer'), true);
    }));

  test('by keys, cleared once the focus leaves the chart', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await openWithHistory(p);
      await p.page.locator('#drawer [data-spark]').focus();
      await p.page.keyboard.press('ArrowLeft');
      await p.settle();
      await p.page.keyboard.press('Tab');
      await p.settle();
      assert.equal(await p.page.evaluate(() => state.spark), null);
      assert.equal(await tip(p).count(), 0);
    }));

  test('by pointer: follows it over the chart and goes when it leaves', () =>
    page({ bridge: { list_units: { result: units } } }, async (p) => {
      await openWithHistory(p);
      // Where the chart stands once the drawer has slid in and its layout has come to rest: under
      // load a box read too early puts the pointer elsewhere on the chart.
      const chart = p.page.locator('#drawer [data-spark]');
      await p.still();
      let box = await chart.boundingBox();
      for (let i = 0; i < 20; i++) {
        await p.settle();
        await p.still();
        const next = await chart.boundingBox();
        if (JSON.stringify(next) === JSON.stringify(box)) break;
        box = next;
      }
      await p.page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
      await p.settle();
      const spark = await p.page.evaluate(() => state.spark);
      assert.equal(spark.id, RX);
      assert.equal(spark.keys, false);
      assert.ok(Math.abs(spark.frac - 0.25) < 0.01);
      assert.equal(await tip(p).getAttribute('class'), 'spark__tip');
      assert.match(await tip(p).textContent(), /^No reading7 min \d+ s ago, /);
      await p.page.mouse.move(box.x + box.width * 0.99, box.y + box.height / 2);
      await p.settle();
      assert.match(await tip(p).textContent(), /^40 of 55 via repeater/);
      await p.page.mouse.move(10, 300);
      await p.settle();
      assert.equal(await tip(p).count(), 0);
    }));

  test('what the read-out says of a second', () =>
    page({ bridge: {} }, async (p) => {
      // [the sample now, the unit's reading now, value and detail]
      const rows = [
        [ok(0, 30, 'medium', 'tx'), signal(30), ['30 of 55', 'Some packet loss']],
        [ok(0, 30, 'medium', 'tx'), signal(30, 'none', 20), ['30 of 55', 'direct, Some packet loss']],
        [ok(0, 30, 'none', 'tx'), signal(30, 'none', 20), ['30 of 55', 'direct']],
        [ok(0, 30, 'high', 'rp'), signal(30), ['30 of 55', 'via repeater, Heavy packet loss']],
        [ok(0, 30, 'none', 'tx'), signal(30), ['30 of 55', null]],
        [ok(0, null), signal(30), ['No reading', null]],
        [sample(0, 'offline'), signal(30), ['Not responding', null]],
        [sample(0, 'unlinked'), signal(30), ['Not linked', null]],
        [sample(0, 'linking'), signal(30), ['Linking mode', null]],
      ];
      for (const [now, reading, want] of rows) {
        const got = await p.page.evaluate(
          ([u, [ago, st, level, loss, via]]) => {
            const t = Math.floor(Date.now() / 1000);
            // An older reading, so that the chart is drawn.
            const older = { t: t - 5, st: 'ok', level: 50, loss: 'none', via: 'tx' };
            state.history.set(u.id, [
              older,
              { t: t - ago, st, level, loss, via: level === null ? null : via },
            ]);
            state.spark = { id: u.id, frac: 1, keys: true };
            const el = document.createElement('div');
            el.innerHTML = historyHtml(u);
            const tip = el.querySelector('.spark__tip');
            return [
              tip.querySelector('b').textContent,
              tip.querySelector('b + span:not(.spark__when)')?.textContent ?? null,
            ];
          },
          [view({ id: 'readout', signal: reading }), now],
        );
        assert.deepEqual(got, want, JSON.stringify(now));
      }
    }));
});
