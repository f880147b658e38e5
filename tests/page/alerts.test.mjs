// Alerts raised from the stream of unit views, the alert tone, the window's attention request,
// and the update card.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, txView, view } from './harness.mjs';

const { page } = pageSuite();

const alertTexts = (p) => p.texts('#alerts .alert__text');
// The page's own clock text for a time, now by default.
const clockAt = (p, time) => p.page.evaluate((t) => clock(t ?? Date.now()), time ?? null);

// In the page before its scripts: every audio context made and every tone started, and a
// window that is in the background.
function recordAudio() {
  window.__audio = { made: 0, tones: [] };
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(...args) {
      super(...args);
      window.__audio.made++;
    }
    createOscillator() {
      const tone = super.createOscillator();
      const start = tone.start.bind(tone);
      tone.start = (when) => {
        window.__audio.tones.push(tone.frequency.value);
        start(when);
      };
      return tone;
    }
  };
}

function unfocused() {
  document.hasFocus = () => false;
}

const inBackground = [recordAudio, unfocused];

const audioOf = (p) => p.page.evaluate(() => window.__audio);
const attentionOf = (p) => p.page.evaluate(() => window.__bridge.attention);
// Chromium warns when an audio context is made before any click; the app's web view does not.
async function takeFaultsBut(p, pattern) {
  const faults = await p.takeFaults();
  assert.deepEqual(
    faults.filter((f) => !pattern.test(f)),
    [],
  );
}

const battery = (percent, charging = false) => ({ percent, charging, external: false });

describe('alerts', () => {
  test('a low battery: armed, raised once, settled by recovering or charging, raised again', () => {
    const u = (b) => view({ id: '10.0.0.21:10001', name: 'Wedge 1', battery: b });
    return page({ bridge: {}, init: inBackground }, async (p) => {
      const at = {};
      // [battery, the alert texts after it, the time of this step to remember as {first} or {back}]
      const steps = [
        [battery(15), []], // low when first seen: nothing
        [battery(15, true), []], // charging arms it; nothing was open
        [battery(19), ['Wedge 1: battery low, 19%.'], 'first'],
        [battery(22), ['Wedge 1: battery low, 19%.']],
        [battery(20), ['Wedge 1: battery low, 19%.']],
        [battery(24), ['Wedge 1: battery low, 19%.']],
        [battery(26), ['Wedge 1: battery low, 19%. Back to 26% at {back}.'], 'back'],
        [battery(18), ['Wedge 1: battery low, 18%, twice since {first}.']],
        [battery(17), ['Wedge 1: battery low, 18%, twice since {first}.']],
        [battery(17, true), ['Wedge 1: battery low, 18%, twice since {first}. Charging at {back}.'], 'back'],
        [
          { percent: null, charging: false, external: true },
          ['Wedge 1: battery low, 18%, twice since {first}. Charging at {back}.'],
        ],
      ];
      for (const [b, expected, mark] of steps) {
        await p.settle(1000);
        await p.emit('unit', u(b));
        if (mark) at[mark] = await clockAt(p);
        const filled = expected.map((t) => t.replace('{first}', at.first).replace('{back}', at.back));
        assert.deepEqual(await alertTexts(p), filled, JSON.stringify(b));
      }
      assert.deepEqual(await attentionOf(p), ['informational', 'informational']);
      assert.deepEqual(await audioOf(p), { made: 0, tones: [] }, 'the sound is off');
    });
  });

  test('a battery on external power, of unknown charge or of an offline unit raises nothing', () =>
    page({ bridge: {} }, async (p) => {
      const rows = [
        { battery: { percent: null, charging: false, external: true } },
        { battery: { percent: null, charging: false, external: false } },
        { battery: null },
        { battery: battery(5), online: false },
      ];
      for (const [i, overrides] of rows.entries()) {
        const id = `10.0.0.${30 + i}:10001`;
        await p.emit('unit', view({ id, battery: battery(80) }));
        await p.emit('unit', view({ id, ...overrides }));
      }
      const kinds = await p.page.evaluate(() => state.alerts.map((a) => a.kind));
      assert.deepEqual(kinds, ['offline']);
    }));

  test('units that stop responding within 5 s are one alert, with one tone pair and one request', () => {
    const units = ['A', 'B', 'C', 'D'].map((name, i) =>
      view({ id: `10.0.0.${21 + i}:10001`, name: `Wedge ${name}` }),
    );
    const down = (u) => ({ ...u, online: false, error: 'connection closed: reset by peer' });
    return page(
      {
        bridge: { list_units: { result: units } },
        storage: { 'kavrel.sound': 'true' },
        init: inBackground,
      },
      async (p) => {
        await p.emit('unit', down(units[0]));
        await p.settle(2000);
        await p.emit('unit', down(units[1]));
        await p.settle(2500);
        await p.emit('unit', down(units[2]));
        const group = '3 units stopped responding together: Wedge A, Wedge B, Wedge C.';
        assert.deepEqual(await alertTexts(p), [
          `${group} If they dropped at once, check this computer's network connection.`,
        ]);
        assert.deepEqual((await audioOf(p)).tones, [880, 659]);
        assert.deepEqual(await attentionOf(p), ['critical']);
        await p.emit('unit', units[1]);
        assert.deepEqual(await alertTexts(p), [`${group} 1 back so far.`]);
        await p.emit('unit', units[0]);
        assert.deepEqual(await alertTexts(p), [`${group} 2 back so far.`]);
        await p.settle(1000);
        await p.emit('unit', units[2]);
        const back = await clockAt(p);
        assert.deepEqual(await alertTexts(p), [`${group} All back at ${back}.`]);
        assert.deepEqual(await p.texts('#alerts .alert__mark'), ['✓']);
        // The window is measured from the group's own raise, not from the last to join.
        await p.emit('unit', down(units[3]));
        assert.deepEqual((await alertTexts(p))[0], 'Wedge D stopped responding.');
        assert.deepEqual(await attentionOf(p), ['critical', 'critical']);
        await takeFaultsBut(p, /AudioContext was not allowed to start/);
      },
    );
  });

  test('a dropout after a restart ordered from the app is expected for 90 s', () => {
    const u = view({ id: '10.0.0.21:10001', name: 'Wedge 1' });
    return page({ bridge: { list_units: { result: [u] } } }, async (p) => {
      await p.page.click('#board [data-id="10.0.0.21:10001"]');
      await p.settle();
      await p.page.click('#drawer [data-key="reboot"]');
      await p.settle();
      await p.page.click('#drawer [data-key="reboot-yes"]');
      await p.settle();
      assert.deepEqual(await p.texts('#toasts .toast'), ['Wedge 1 is restarting']);
      await p.settle(4000);
      await p.emit('unit', { ...u, online: false });
      await p.emit('unit', u);
      assert.deepEqual(await alertTexts(p), []);
      await p.settle(87000);
      await p.emit('unit', { ...u, online: false });
      assert.deepEqual(await alertTexts(p), ['Wedge 1 stopped responding.']);
    });
  });

  test('a receiver losing its link twice: one alert at the top, counted; linking mode is no loss', () => {
    const tx = txView({ name: 'Stage left', linkMac: MAC_A });
    const rx = view({ id: '10.0.0.21:10001', name: 'Wedge 1', linkMac: MAC_A });
    const lost = { ...rx, link: 'none', linkMac: null, signal: null };
    const stray = view({ id: '10.0.0.22:10001', name: 'Wedge 2', linkMac: MAC_B });
    return page({ bridge: { list_units: { result: [tx, rx, stray] } } }, async (p) => {
      await p.emit('unit', lost);
      const first = await clockAt(p);
      assert.deepEqual(await alertTexts(p), ['Wedge 1 lost its link to Stage left.']);
      await p.settle(3000);
      await p.emit('unit', rx);
      const again = await clockAt(p);
      assert.deepEqual(await alertTexts(p), [
        `Wedge 1 lost its link to Stage left. Linked again at ${again}.`,
      ]);
      await p.emit('unit', { ...stray, link: 'none', linkMac: null });
      await p.settle(2000);
      await p.emit('unit', lost);
      assert.deepEqual(await alertTexts(p), [
        `Wedge 1 lost its link to Stage left, twice since ${first}.`,
        'Wedge 2 lost its link.',
      ]);
      await p.emit('unit', rx);
      await p.emit('unit', { ...rx, link: 'linking' });
      await p.emit('unit', { ...rx, link: 'none', online: false });
      assert.equal((await alertTexts(p)).length, 3, 'linking raises nothing; offline is its own alert');
      assert.equal((await alertTexts(p))[0], 'Wedge 1 stopped responding.');
      assert.deepEqual(await p.page.evaluate(() => window.__bridge.attention), [], 'the window has focus');
    });
  });

  test('the list: three at first, all on request, Show opens the unit, dismiss and clear', () => {
    const units = [1, 2, 3, 4].map((i) => view({ id: `10.0.0.2${i}:10001`, name: `Wedge ${i}` }));
    return page({ bridge: { list_units: { result: units } } }, async (p) => {
      const footer = () => p.texts('#alerts .alerts__more button');
      assert.equal(await p.page.isHidden('#alerts'), true);
      for (const u of units) {
        await p.emit('unit', { ...u, online: false });
        await p.settle(6000);
        const n = Number(u.name.slice(-1));
        if (n === 1) assert.deepEqual(await footer(), [], 'one alert has no footer');
        if (n === 2) assert.deepEqual(await footer(), ['Clear all']);
      }
      assert.deepEqual(await alertTexts(p), [
        'Wedge 4 stopped responding.',
        'Wedge 3 stopped responding.',
        'Wedge 2 stopped responding.',
      ]);
      assert.deepEqual(await footer(), ['Show all 4', 'Clear all']);
      await p.page.click('#alerts [data-act="alerts-more"]');
      await p.settle();
      assert.equal((await alertTexts(p)).length, 4);
      assert.deepEqual(await footer(), ['Show fewer', 'Clear all']);
      await p.emit('unit-removed', '10.0.0.23:10001');
      const rows = p.page.locator('#alerts .alert');
      assert.deepEqual(
        await rows.evaluateAll((els) => els.map((el) => el.querySelector('[data-act="open"]') !== null)),
        [true, false, true, true],
        'Show only for a unit still listed',
      );
      await rows.nth(0).locator('[data-act="alert-dismiss"]').click();
      await p.settle();
      assert.deepEqual(await footer(), ['Clear all']);
      await rows.nth(1).locator('[data-act="open"]').click();
      await p.settle();
      assert.equal(await p.page.inputValue('#drawer .drawer__name'), 'Wedge 2');
      await p.page.click('#alerts [data-act="alerts-clear"]');
      await p.settle();
      assert.equal(await p.page.isHidden('#alerts'), true);
      assert.equal(await p.page.evaluate(() => state.alertsOpen), false);
    });
  });

  test('at most 30 alerts are kept, the oldest dropped', () =>
    page({ bridge: {} }, async (p) => {
      const kept = await p.page.evaluate(() => {
        for (let i = 1; i <= 31; i++)
          raise('battery', { id: `u${i}`, name: `Unit ${i}`, address: 'x' }, '5%');
        return state.alerts.map((a) => a.n);
      });
      assert.equal(kept.length, 30);
      assert.equal(kept[0], 31);
      assert.equal(kept.at(-1), 2);
    }));

  test('markup in a unit’s name stays text in an alert', () => {
    const evil = '<img src=x onerror="window.__ran = true">';
    const u = view({ id: '10.0.0.21:10001', name: evil });
    return page({ bridge: { list_units: { result: [u] } } }, async (p) => {
      await p.emit('unit', { ...u, online: false });
      assert.deepEqual(await alertTexts(p), [`${evil} stopped responding.`]);
      assert.equal(await p.page.locator('#alerts img').count(), 0);
      assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    });
  });
});

describe('the alert sound', () => {
  test('off: no audio context at all; turned on: stored, and the two tones at once', () => {
    const u = view({ id: '10.0.0.21:10001', name: 'Wedge 1', battery: battery(50) });
    return page({ bridge: { list_units: { result: [u] } }, init: inBackground }, async (p) => {
      await p.emit('unit', { ...u, online: false });
      await p.emit('unit', u);
      await p.page.mouse.click(300, 500);
      await p.page.mouse.click(300, 500);
      assert.deepEqual(await audioOf(p), { made: 0, tones: [] });
      await p.page.click('#sound-btn');
      await p.settle();
      assert.equal(await p.storage('kavrel.sound'), 'true');
      assert.equal(await p.page.getAttribute('#sound-btn', 'aria-pressed'), 'true');
      assert.deepEqual(await audioOf(p), { made: 1, tones: [880, 659] });
      await p.emit('unit', { ...u, battery: battery(10) });
      assert.deepEqual((await audioOf(p)).tones, [880, 659, 587]);
      assert.deepEqual(await attentionOf(p), ['critical', 'informational']);
      assert.equal(await p.page.evaluate(() => audio.state), 'running');
      await p.page.mouse.click(300, 500);
      assert.equal((await audioOf(p)).made, 1, 'one context for the page');
      await p.page.click('#sound-btn');
      await p.settle();
      assert.equal(await p.storage('kavrel.sound'), 'false');
      await p.emit('unit', { ...u, online: false });
      assert.deepEqual((await audioOf(p)).tones, [880, 659, 587], 'off again: silent');
    });
  });

  // The audio clock moves on by 10 ms between any two reads of it, as on a busy machine; each
  // tone's start time is kept.
  function busyAudioClock() {
    window.__starts = [];
    const Real = window.AudioContext;
    window.AudioContext = class extends Real {
      reads = 0;
      get currentTime() {
        return super.currentTime + 0.01 * ++this.reads;
      }
      createOscillator() {
        const tone = super.createOscillator();
        const start = tone.start.bind(tone);
        tone.start = (when) => {
          window.__starts.push(when);
          start(when);
        };
        return tone;
      }
    };
  }

  test('the two tones of a chime start 0.2 s apart, however the audio clock moves meanwhile', () =>
    page({ bridge: {}, init: busyAudioClock }, async (p) => {
      await p.page.click('#sound-btn');
      await p.settle();
      const starts = await p.page.evaluate(() => window.__starts);
      assert.equal(starts.length, 2);
      assert.ok(Math.abs(starts[1] - starts[0] - 0.2) < 1e-9, `they start ${starts[1] - starts[0]} s apart`);
    }));

  test('stored on: the first press anywhere makes the audio ready', () =>
    page({ bridge: {}, storage: { 'kavrel.sound': 'true' }, init: recordAudio }, async (p) => {
      assert.equal((await audioOf(p)).made, 0);
      await p.page.mouse.click(300, 500);
      assert.equal((await audioOf(p)).made, 1);
      assert.equal(await p.page.evaluate(() => audio.state), 'running');
    }));

  test('a missing audio device leaves the alert in place', () =>
    page(
      {
        bridge: { list_units: { result: [view({ name: 'Wedge 1' })] } },
        storage: { 'kavrel.sound': 'true' },
        init: () => {
          window.AudioContext = class {
            constructor() {
              throw new Error('no audio device');
            }
          };
        },
      },
      async (p) => {
        await p.emit('unit', view({ name: 'Wedge 1', online: false }));
        assert.deepEqual(await alertTexts(p), ['Wedge 1 stopped responding.']);
      },
    ));

  test('in the browser preview nothing asks for attention, and alerts still show', () =>
    page({ query: 'demo', random: 0.5 }, async (p) => {
      await p.page.evaluate(() => {
        document.hasFocus = () => false;
        kavrelPreview.poke('Wedge 1', { online: false });
      });
      await p.settle();
      assert.deepEqual(await alertTexts(p), ['Wedge 1 stopped responding.']);
    }));
});

describe('the update card', () => {
  const card = (p) => p.texts('#update > *');
  const READY_TEXT =
    'Restart now to install it, or it installs when you next close the app. The units keep running; signal history and alerts start again.';

  test('?update=ready: the card, a failed restart and Try again', () =>
    page({ query: 'update=ready' }, async (p) => {
      assert.deepEqual(await card(p), ['Update ready', 'Version 0.2.0', READY_TEXT, 'Restart nowLater']);
      await p.page.click('#update [data-act="update-restart"]');
      await p.settle();
      assert.equal(await p.page.textContent('#update [data-act="update-restart"]'), 'Restarting…');
      assert.equal(await p.page.isDisabled('#update [data-act="update-restart"]'), true);
      await p.settle(800);
      assert.equal(
        await p.page.textContent('#update .update__text'),
        "Couldn't restart into it: the preview can't restart itself. The units keep running; signal history and alerts start again.",
      );
      assert.equal(await p.page.textContent('#update [data-act="update-restart"]'), 'Try again');
    }));

  // [the back end's text, the card's sentence]: the text stays as it is, and ends with a stop.
  const failures = [
    ['the preview can’t restart itself', 'the preview can’t restart itself.'],
    ['no update is ready.', 'no update is ready.'],
    ['is the install folder writable?', 'is the install folder writable?'],
    ['Permission denied!', 'Permission denied!'],
  ];
  for (const [error, said] of failures) {
    test(`a failed restart with “${error}” reads as one sentence`, () =>
      page(
        {
          bridge: {
            update_status: {
              result: {
                version: '0.1.1',
                managed: true,
                phase: 'ready',
                percent: 100,
                target: null,
                ready: '0.2.0',
                appliesOnExit: false,
                error: null,
              },
            },
            update_restart: { error },
          },
        },
        async (p) => {
          await p.page.click('#update [data-act="update-restart"]');
          await p.settle();
          assert.equal(
            await p.page.textContent('#update .update__text'),
            `Couldn't restart into it: ${said} The units keep running; signal history and alerts start again.`,
          );
        },
      ));
  }

  test('?update=mac asks for a restart of the app', () =>
    page({ query: 'update=mac' }, async (p) => {
      assert.equal(
        await p.page.textContent('#update .update__text'),
        'Restart the app to install it. The units keep running; signal history and alerts start again.',
      );
    }));

  for (const update of ['', 'x']) {
    test(`?update=${update}: no card, before or after a check`, () =>
      page({ query: `update=${update}` }, async (p) => {
        assert.equal(await p.page.isHidden('#update'), true);
        await p.page.click('#version-btn');
        await p.settle(600);
        assert.equal(await p.page.isHidden('#update'), true);
      }));
  }

  test('?update=new: a check downloads, then the card shows for 0.2.0', () =>
    page({ query: 'update=new' }, async (p) => {
      assert.equal(await p.page.isHidden('#update'), true);
      await p.page.click('#version-btn');
      await p.settle(1300);
      assert.equal(await p.page.isHidden('#update'), true, 'not while the last step shows');
      await p.settle(300);
      assert.deepEqual(await card(p), ['Update ready', 'Version 0.2.0', READY_TEXT, 'Restart nowLater']);
      assert.equal(
        await p.page.evaluate(() => document.querySelector('#update').contains(document.activeElement)),
        false,
        'the card takes no focus',
      );
    }));

  test('Later puts the card away for two hours; a check that finds the release brings it back', () =>
    page({ query: 'update=ready' }, async (p) => {
      await p.page.click('#update [data-act="update-later"]');
      await p.settle();
      assert.equal(await p.page.isHidden('#update'), true);
      await p.page.clock.fastForward(7_200_000 - 2000);
      await p.settle(1000);
      assert.equal(await p.page.isHidden('#update'), true);
      await p.settle(2000);
      assert.equal(await p.page.isHidden('#update'), false, 'back within a second of the two hours');
      await p.page.click('#update [data-act="update-later"]');
      await p.settle();
      await p.page.click('#version-btn');
      await p.settle(600);
      assert.equal(await p.page.isHidden('#update'), false);
    }));

  test('a newer release clears a failed restart and is not hidden by a Later for the old one', () => {
    const view = {
      version: '0.1.1',
      managed: true,
      phase: 'ready',
      percent: 100,
      target: null,
      ready: '0.2.0',
      appliesOnExit: false,
      error: null,
    };
    return page(
      { bridge: { update_status: { result: view }, update_restart: { error: 'the release is damaged' } } },
      async (p) => {
        await p.page.click('#update [data-act="update-restart"]');
        await p.settle();
        assert.match(
          await p.page.textContent('#update .update__text'),
          /^Couldn't restart into it: the release is damaged\. /,
        );
        await p.page.click('#update [data-act="update-later"]');
        await p.settle();
        assert.equal(await p.page.isHidden('#update'), true);
        await p.emit('update', { ...view, ready: '0.3.0' });
        assert.deepEqual(await card(p), [
          'Update ready',
          'Version 0.3.0',
          'Restart the app to install it. The units keep running; signal history and alerts start again.',
          'Restart nowLater',
        ]);
      },
    );
  });
});
