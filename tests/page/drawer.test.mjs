// The unit drawer on a recording bridge: what it shows of a receiver and a transmitter, every
// setting it sends, its questions, linking, and that it never redraws under the user's hands.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { MAC_A, MAC_B, pageSuite, txView, view } from './harness.mjs';

const { page } = pageSuite();

const TX = '10.0.0.10:10001';
const RX = '10.0.0.21:10001';
const stageLeft = (overrides = {}) => txView({ id: TX, name: 'Stage left', linkMac: MAC_A, ...overrides });
const wedge = (overrides = {}) => view({ id: RX, name: 'Wedge 1', ...overrides });

async function open(p, id) {
  await p.page.click(`#board [data-id="${id}"]`);
  await p.settle();
}

const drawer = (p, selector) => p.page.locator(`#drawer ${selector}`);
const stats = (p) =>
  p.page
    .locator('#drawer .stat')
    .evaluateAll((els) =>
      els.map((el) => [
        el.querySelector('.stat__label').textContent,
        el.querySelector('.stat__value').textContent.trim(),
      ]),
    );
const actions = async (p) =>
  (await p.calls()).filter((c) => c.command === 'apply').map((c) => ({ id: c.args.id, ...c.args.action }));
const expected = (p) => p.page.evaluate(() => [...state.expected.keys()].sort());
const titles = (p) => p.texts('#drawer .section__title');
const toasts = (p) => p.texts('#toasts .toast');
const WIFI = {
  moduleFirmware: 'Aug 12 2016',
  apSsid: 'KAVREL-RX-0001',
  apChannel: '1',
  apVisible: true,
  apSecured: false,
  connectedTo: null,
  saved: [],
  maxSaved: 4,
  viaOwnAp: false,
};
const unitsAnd = (units, extra = {}) => ({
  bridge: { list_units: { result: units }, wifi_status: { result: WIFI }, ...extra },
});

describe('what the drawer shows', () => {
  test('a receiver: kind, name field, address and firmware, readings, and its sections in order', () =>
    page(unitsAnd([stageLeft(), wedge({ temperature: { raw: 2100, class: 'hot' } })]), async (p) => {
      await p.settle(1000); // a second of history
      await open(p, RX);
      assert.equal(await drawer(p, '.drawer__kind').textContent(), 'Receiver');
      const name = drawer(p, '.drawer__name');
      assert.deepEqual(
        await name.evaluate((el) => [
          el.value,
          el.placeholder,
          el.dataset.most,
          el.spellcheck,
          el.getAttribute('aria-label'),
        ]),
        ['Wedge 1', '10.0.0.21', '40', false, 'Name'],
      );
      assert.equal(await drawer(p, '.drawer__meta').textContent(), '10.0.0.21, firmware 4.0, radio 1.6');
      assert.deepEqual(await stats(p), [
        ['Channel', '149'],
        ['Signal', '40'],
        ['Battery', '80%'],
        ['Temperature', 'Hot'],
        ['Linked to', 'Stage left'],
      ]);
      assert.equal(await drawer(p, '.stat--wide .meter--h').count(), 1);
      assert.deepEqual(await titles(p), [
        'Signal history',
        'Channel',
        'Audio',
        'Linking',
        'Wi-Fi',
        'Unit',
        'Details',
      ]);
      assert.equal(
        await drawer(p, '.section').nth(1).textContent(),
        "ChannelReceivers use their transmitter's channel, 149. To change it, open Stage left.",
      );
      assert.deepEqual(await p.texts('#drawer .facts dt, #drawer .facts dd'), [
        'Address',
        '10.0.0.21',
        'Audio interface',
        'Analog',
        'Transmitter address',
        MAC_A,
        'Temperature reading',
        '2100',
        'Firmware',
        'Controller 4.0, radio 1.6',
      ]);
      await drawer(p, '[data-key="open-tx"]').click();
      await p.settle();
      assert.equal(await drawer(p, '.drawer__kind').textContent(), 'Transmitter');
    }));

  test('the signal reading of a receiver in each state', () => {
    const signal = (tx, rp, loss = 'none') => ({ tx: { level: tx, loss }, rp: { level: rp, loss: 'none' } });
    const rows = [
      [{ signal: signal(40, 0) }, '40'],
      [{ signal: signal(30, 45) }, '45via repeater; direct 30'],
      [{ signal: signal(45, 30) }, '45direct; via repeater 30'],
      [{ signal: signal(30, 30) }, '30direct; via repeater 30'],
      [{ signal: signal(8, 0, 'high') }, '8Heavy packet loss'],
      [{ signal: signal(30, 0, 'medium') }, '30Some packet loss'],
      [{ kind: 'RP', signal: signal(20, 50) }, '20'],
      [{ link: 'linking' }, 'Linking'],
      [{ link: 'none', linkMac: null, signal: null }, 'No link'],
      [{ signal: null }, 'No reading yet'],
    ];
    return page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      for (const [overrides, text] of rows) {
        await p.emit('unit', wedge(overrides));
        const value = (await stats(p)).find(([name]) => name === 'Signal')?.[1];
        assert.equal(value, text, JSON.stringify(overrides));
      }
    });
  });

  test('the other readings and the kind line', () => {
    const rows = [
      [{}, 'Receiver', ['Channel', 'Signal', 'Battery', 'Temperature']],
      [{ kind: 'RP', demo: true }, 'Repeater, simulated', ['Channel', 'Signal', 'Battery', 'Temperature']],
      [
        {
          battery: { percent: null, charging: false, external: false },
          temperature: { raw: 0, class: 'cold' },
        },
        'Receiver',
        ['Channel', 'Signal', 'Battery Unknown', 'Temperature Cold'],
      ],
      [{ battery: null, temperature: null, channel: null }, 'Receiver', ['Channel –', 'Signal']],
      [{ kind: null, online: false, link: null }, 'Unit', []],
    ];
    return page(unitsAnd([wedge({ linkMac: MAC_B })]), async (p) => {
      await open(p, RX);
      for (const [overrides, kind, shown] of rows) {
        await p.emit('unit', wedge({ linkMac: MAC_B, ...overrides }));
        assert.equal(await drawer(p, '.drawer__kind').textContent(), kind);
        const all = (await stats(p)).map(([name, value]) =>
          ['Unknown', 'Cold', '–'].includes(value) ? `${name} ${value}` : name,
        );
        assert.deepEqual(all, shown, JSON.stringify(overrides));
      }
    });
  });

  test('an offline unit: why, what the app does, its last reading and history, nothing else', () =>
    page(unitsAnd([wedge({ linkMac: MAC_B })]), async (p) => {
      await open(p, RX);
      await p.settle(2000);
      await p.emit(
        'unit',
        wedge({ linkMac: MAC_B, online: false, error: 'timed out connecting to 10.0.0.21:10001' }),
      );
      assert.deepEqual(await titles(p), ['Not responding', 'Signal history']);
      assert.deepEqual(await p.texts('#drawer .section >> nth=0 >> .section__note'), [
        'timed out connecting to 10.0.0.21:10001',
        'The app keeps trying every few seconds. Check the unit is switched on and on this network.',
      ]);
      assert.equal((await stats(p)).find(([name]) => name === 'Signal')[1], '40', 'the last reading');
      await p.emit('unit', wedge({ linkMac: MAC_B, online: false, connecting: true }));
      assert.deepEqual((await titles(p))[0], 'Connecting');
      assert.equal(await drawer(p, '.section__note').first().textContent(), 'Trying to reach the unit.');
      assert.deepEqual(await p.texts('#drawer button.btn'), ['Remove from list']);
    }));

  test('a transmitter: chips, taken channels, notes, power and colour swatches', () => {
    const plan = [36, 40, 44, 48, 149, 153, 157, 161, 165].map((channel) => ({
      channel,
      allowed: channel !== 36,
      note: channel === 40 ? 'Limited Transmission Power available' : null,
      tpc: channel === 36 ? null : channel === 40 ? [-3, 0] : [-3, 10],
    }));
    const units = [
      stageLeft({ channels: plan }),
      txView({ id: '10.0.0.11:10001', name: 'Drum riser', linkMac: MAC_B, channel: 157 }),
      txView({
        id: '10.0.0.12:10001',
        name: 'Old one',
        linkMac: '02:4B:41:56:00:09',
        channel: 44,
        online: false,
      }),
    ];
    return page(unitsAnd(units), async (p) => {
      await open(p, TX);
      assert.deepEqual(await stats(p), [
        ['Channel', '149'],
        ['Transmit power', '+5'],
        ['Battery', '80%'],
        ['Temperature', 'Normal'],
      ]);
      const chips = await drawer(p, '.chip').evaluateAll((els) =>
        els.map((el) => [
          el.textContent,
          el.disabled,
          el.getAttribute('aria-pressed'),
          el.className,
          el.title,
          el.getAttribute('aria-label'),
        ]),
      );
      assert.deepEqual(chips[0], ['36', true, 'false', 'chip', 'Not allowed in this region', null]);
      assert.deepEqual(chips[1], [
        '40',
        false,
        'false',
        'chip',
        'Limited Transmission Power available',
        null,
      ]);
      assert.deepEqual(
        chips[2],
        ['44', false, 'false', 'chip', '', null],
        'an offline transmitter takes nothing',
      );
      assert.deepEqual(chips[4], ['149', false, 'true', 'chip', '', null]);
      assert.deepEqual(chips[6], [
        '157',
        false,
        'false',
        'chip chip--taken',
        'In use by Drum riser',
        '157, in use by Drum riser',
      ]);
      assert.deepEqual(await p.texts('#drawer .section >> nth=0 >> .section__note'), [
        'Linked receivers move with the transmitter.',
        'A dot marks a channel another transmitter is using.',
      ]);
      assert.equal(
        await drawer(p, 'input[type="range"]').evaluate((el) => [el.min, el.max, el.value].join()),
        '-3,10,5',
      );
      assert.equal(await drawer(p, '#tpc-value').textContent(), '+5');
      assert.equal(
        await p.texts('#drawer .slider + .section__note').then((t) => t[0]),
        'From -3 to 10 on channel 149 in this region.',
      );
      // Another transmitter joins its channel; it moves to 40, then loses its region.
      await p.emit('unit', { ...units[1], channel: 149 });
      assert.equal(
        await drawer(p, '.section__note--warn').textContent(),
        'Drum riser is also on channel 149. Transmitters on the same channel interfere; choose a free one.',
      );
      await p.emit('unit', stageLeft({ channels: plan, channel: 40, tpc: -1 }));
      assert.deepEqual(await p.texts('#drawer .section >> nth=0 >> .section__note'), [
        'Limited Transmission Power available',
        'A dot marks a channel another transmitter is using.',
      ]);
      assert.equal(
        await p.texts('#drawer .slider + .section__note').then((t) => t[0]),
        'From -3 to 0 on channel 40 in this region.',
      );
      assert.equal(await drawer(p, '#tpc-value').textContent(), '-1');
      await p.emit('unit', stageLeft({ channels: plan, channel: 36, zone: { value: 0, name: 'none' } }));
      assert.deepEqual(await p.texts('#drawer .section >> nth=0 >> .section__note'), [
        'Set the region below to unlock the channels you may use.',
        'A dot marks a channel another transmitter is using.',
      ]);
      assert.equal(await drawer(p, 'input[type="range"]').isDisabled(), true);
      assert.equal(
        await p.texts('#drawer .slider + .section__note').then((t) => t[0]),
        'Fixed on channel 36 in this region.',
      );
      const swatches = await drawer(p, '.swatch').evaluateAll((els) =>
        els.map((el) => `${el.getAttribute('aria-label')}:${el.getAttribute('aria-pressed')}`),
      );
      assert.deepEqual(swatches, ['Pink:false', 'Green:false', 'Blue:true', 'Sand:false', 'Red:false']);
      await drawer(p, '[data-key="color-sand"]').click();
      await p.settle();
      assert.equal(JSON.parse(await p.storage('kavrel.colors'))[MAC_A], 'sand');
      assert.equal(
        await p.page.evaluate(() => document.querySelector('#drawer').style.getPropertyValue('--code')),
        'var(--sand)',
      );
      assert.equal(await p.page.evaluate((id) => document.activeElement.dataset.key, TX), 'color-sand');
    });
  });
});

describe('settings', () => {
  test('switches, mute, unlink and identify send one action each; some expect a dropout', () =>
    page(unitsAnd([stageLeft(), wedge()]), async (p) => {
      await open(p, RX);
      const rows = [
        ['mute', { type: 'mute', value: true }, false],
        ['delayActive', { type: 'delayActive', value: true }, false],
        ['rxAttenuator', { type: 'rxAttenuator', value: true }, false],
        ['autoReboot', { type: 'autoReboot', value: true }, false],
        ['linkingMode', { type: 'linkingMode', value: true }, true],
        ['unlink', { type: 'unlink' }, true],
        ['identify', { type: 'identify' }, false],
      ];
      for (const [key, action, dropout] of rows) {
        await p.page.evaluate(() => state.expected.clear());
        await drawer(p, `[data-key="${key}"]`).click();
        await p.settle();
        assert.deepEqual((await actions(p)).at(-1), { id: RX, ...action }, key);
        assert.deepEqual(await expected(p), dropout ? [RX] : [], key);
      }
      assert.equal(await drawer(p, '[data-key="identify"]').textContent(), 'Blinking…');
      assert.equal(await drawer(p, '[data-key="identify"]').isDisabled(), true);
      await p.settle(7050);
      assert.equal(await drawer(p, '[data-key="identify"]').textContent(), 'Blink');
      assert.equal(await drawer(p, '[data-key="unlink"]').textContent(), 'Unlink from Stage left');
      await p.emit('unit', wedge({ mute: true, delay: { samples: 600, active: true, ms: 12.5 } }));
      assert.equal(await drawer(p, '.mute').textContent(), 'Muted. Select to unmute');
      assert.equal(await drawer(p, '.mute').getAttribute('aria-pressed'), 'true');
      assert.equal(await p.texts('#drawer .row__hint').then((h) => h.includes('Now 12.5 ms')), true);
      await drawer(p, '.mute').click();
      await p.settle();
      assert.deepEqual((await actions(p)).at(-1), { id: RX, type: 'mute', value: false });
    }));

  test('a failed setting shows the back end’s words and the drawer keeps the unit’s real state', () =>
    page(unitsAnd([wedge()], { apply: { error: '10.0.0.21 is offline' } }), async (p) => {
      await open(p, RX);
      await drawer(p, '[data-key="rxAttenuator"]').click();
      await p.settle();
      assert.deepEqual(await p.texts('#toasts .toast--error'), ['10.0.0.21 is offline']);
      assert.equal(await drawer(p, '[data-key="rxAttenuator"]').getAttribute('aria-checked'), 'false');
    }));

  test('controls a unit’s features do not offer are left out', () =>
    page(
      unitsAnd([
        wedge({
          features: { mute: false, zone: false, rxAttenuator: false, autoReboot: false, temperature: false },
          mute: null,
          zone: null,
          delay: null,
          autoReboot: null,
        }),
      ]),
      async (p) => {
        await open(p, RX);
        assert.deepEqual(await titles(p), ['Channel', 'Linking', 'Wi-Fi', 'Unit', 'Details']);
        for (const key of ['mute', 'delay', 'rxAttenuator', 'autoReboot', 'zone'])
          assert.equal(await drawer(p, `[data-key="${key}"]`).count(), 0, key);
      },
    ));

  test('delay entry in each unit, with its refusals', async () => {
    // [unit, typed, samples sent or null, toast]
    const rows = [
      ['m', '1.5', 210, 'Delay set to 1.50 m'],
      ['ms', '3000', 144000, 'Delay set to 3000 ms'],
      ['ms', '3000.01', 144000, 'Delay set to 3000 ms'],
      ['ms', '3000.02', null, 'The longest delay is 3 seconds (3000 ms).'],
      ['ms', '-1', null, 'Enter the delay as a number.'],
      ['ms', '1e', null, 'Enter the delay as a number.'],
      ['samples', '', 0, 'Delay set to 0 samples'],
      ['ft', '10', 427, 'Delay set to 10.0 ft'],
    ];
    for (const [unit, typed, samples, message] of rows) {
      await page(unitsAnd([wedge()]), async (p) => {
        await open(p, RX);
        await drawer(p, `[data-key="unit-${unit}"]`).click();
        await p.settle();
        const field = drawer(p, '[data-key="delay"]');
        await field.fill('');
        await field.pressSequentially(typed);
        await field.press('Enter');
        await p.settle();
        const sent = (await actions(p)).filter((a) => a.type === 'delay');
        assert.deepEqual(
          sent,
          samples === null ? [] : [{ id: RX, type: 'delay', value: samples }],
          `${typed} ${unit}`,
        );
        assert.deepEqual(await toasts(p), [message], `${typed} ${unit}`);
        assert.equal(await p.page.locator('#toasts .toast--error').count(), samples === null ? 1 : 0);
      });
    }
  });

  test('the delay unit is kept, and the field and hint follow it', () =>
    page(unitsAnd([wedge({ delay: { samples: 48000, active: true, ms: 1000 } })]), async (p) => {
      await open(p, RX);
      const rows = [
        ['ms', '1000', 'Now 1000 ms'],
        ['samples', '48000', 'Now 48000 samples'],
        ['m', '343.00', 'Now 343.00 m'],
        ['ft', '1125.3', 'Now 1125.3 ft'],
      ];
      for (const [unit, value, hint] of rows) {
        await drawer(p, `[data-key="unit-${unit}"]`).click();
        await p.settle();
        assert.equal(await p.storage('kavrel.delayUnit'), JSON.stringify(unit));
        assert.equal(await drawer(p, '[data-key="delay"]').inputValue(), value);
        assert.equal(await drawer(p, '[data-key="delay"]').getAttribute('aria-label'), `Delay in ${unit}`);
        assert.equal(await drawer(p, `[data-key="unit-${unit}"]`).getAttribute('aria-pressed'), 'true');
        assert.ok((await p.texts('#drawer .row__hint')).includes(hint), hint);
      }
    }));

  test('a channel chip on a transmitter: its receivers are expected to drop out with it', () =>
    page(
      unitsAnd([
        stageLeft(),
        wedge(),
        view({ id: '10.0.0.22:10001', linkMac: MAC_B }),
        txView({ id: '10.0.0.11:10001', linkMac: MAC_B }),
      ]),
      async (p) => {
        await open(p, TX);
        await drawer(p, '[data-key="ch-157"]').click();
        await p.settle();
        assert.deepEqual((await actions(p)).at(-1), { id: TX, type: 'channel', value: 157 });
        assert.deepEqual(await expected(p), [TX, RX].sort());
      },
    ));

  test('transmit power: the value follows the slider, and is sent when it is let go', () =>
    page(unitsAnd([stageLeft()]), async (p) => {
      await open(p, TX);
      const slider = drawer(p, '[data-key="tpc"]');
      await slider.focus();
      for (const key of ['ArrowRight', 'ArrowRight']) await slider.press(key);
      assert.equal(await drawer(p, '#tpc-value').textContent(), '+7');
      await slider.dispatchEvent('change');
      await p.settle();
      assert.deepEqual((await actions(p)).at(-1), { id: TX, type: 'tpc', value: 7 });
      // Let go, it gives up the focus so that the drawer is drawn, and has it back for the next step.
      assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.key ?? null), 'tpc');
    }));

  test('a power outside the channel’s range: the slider holds and says it, and one step brings it in', () => {
    const plan = [149, 40].map((channel) => ({
      channel,
      allowed: true,
      note: null,
      tpc: channel === 40 ? [-3, 0] : [-3, 10],
    }));
    return page(unitsAnd([stageLeft({ channels: plan, channel: 40, tpc: 5 })]), async (p) => {
      await open(p, TX);
      const slider = p.page.getByRole('slider', { name: 'Transmit power' });
      const shown = () =>
        slider.evaluate((el) => ({
          value: el.value,
          text: el.getAttribute('aria-valuetext'),
          beside: document.querySelector('#tpc-value').textContent,
          note: el.closest('.section').querySelector('.section__note').textContent,
          warns: el.closest('.section').querySelector('.section__note--warn') !== null,
        }));
      assert.deepEqual(await shown(), {
        value: '5',
        text: '+5, outside the range of -3 to 0',
        beside: '+5',
        note: 'Now +5, outside the range of -3 to 0 on channel 40 in this region. The first step brings it to 0.',
        warns: true,
      });
      await slider.focus();
      await slider.press('ArrowRight');
      await p.settle();
      assert.equal((await shown()).value, '5', 'no step takes it further out');
      await slider.press('ArrowLeft');
      await p.settle();
      assert.deepEqual(
        (await actions(p)).map((a) => a.value),
        [0],
        'one step to the end of the range, not one down from where it was',
      );
      assert.deepEqual(
        await p.page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
        'Transmit power',
      );
      // The unit follows, and the slider, focused still, shows it: back to the channel's own range.
      await p.emit('unit', stageLeft({ channels: plan, channel: 40, tpc: 0 }));
      assert.deepEqual(await shown(), {
        value: '0',
        text: '0',
        beside: '0',
        note: 'From -3 to 0 on channel 40 in this region.',
        warns: false,
      });
      assert.deepEqual(await slider.evaluate((el) => [el.min, el.max]), ['-3', '0']);
    });
  });

  test('renaming on leaving the field; blanks are trimmed, an empty or unchanged name is not sent', () =>
    page(unitsAnd([wedge()], { rename_unit: { error: 'saving the name failed: timed out' } }), async (p) => {
      await open(p, RX);
      const name = drawer(p, '[data-key="name"]');
      for (const typed of ['   ', 'Wedge 1', '  Side fill 2 ']) {
        await name.fill(typed);
        await name.press('Enter');
        await p.settle();
      }
      const renames = (await p.calls()).filter((c) => c.command === 'rename_unit').map((c) => c.args);
      assert.deepEqual(renames, [{ id: RX, name: 'Side fill 2' }]);
      assert.deepEqual(await p.texts('#toasts .toast--error'), ['saving the name failed: timed out']);
    }));

  test('removing forgets every address the unit was remembered under', () =>
    page(
      {
        ...unitsAnd([wedge({ online: false })]),
        storage: { 'kavrel.units': JSON.stringify(['10.0.0.21', '10.0.0.9', '10.0.0.21:10001']) },
      },
      async (p) => {
        await open(p, RX);
        await drawer(p, '[data-key="remove"]').click();
        await p.settle();
        assert.deepEqual(JSON.parse(await p.storage('kavrel.units')), ['10.0.0.9']);
        assert.deepEqual((await p.calls()).at(-1), { command: 'remove_unit', args: { id: RX } });
        await p.emit('unit-removed', RX);
        assert.equal(await p.page.isHidden('#drawer'), true);
      },
    ));
});

describe('questions before a restart', () => {
  test('Restart unit: asked, cancelled, confirmed, and a failure leaves nothing pending', () =>
    page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      await drawer(p, '[data-key="reboot"]').click();
      await p.settle();
      assert.equal(
        await drawer(p, '.actions__prompt').textContent(),
        'Restart the unit now? Audio stops briefly.',
      );
      assert.deepEqual(await p.texts('#drawer .actions:has(.actions__prompt) button'), ['Restart', 'Cancel']);
      await drawer(p, '[data-key="reboot-no"]').click();
      await p.settle();
      assert.deepEqual(await p.texts('#drawer [data-key="reboot"], #drawer [data-key="remove"]'), [
        'Restart unit',
        'Remove from list',
      ]);
      assert.deepEqual(await actions(p), []);
      await p.page.evaluate(() => {
        window.__bridge.answers.apply = {
          error: 'timed out waiting for reply to 0F 00 00 00 00 from 10.0.0.21:10001',
        };
      });
      await drawer(p, '[data-key="reboot"]').click();
      await p.settle();
      await drawer(p, '[data-key="reboot-yes"]').click();
      await p.settle();
      assert.deepEqual(await actions(p), [{ id: RX, type: 'reboot' }]);
      assert.deepEqual(await p.texts('#toasts .toast--error'), [
        'timed out waiting for reply to 0F 00 00 00 00 from 10.0.0.21:10001',
      ]);
      assert.equal(await p.page.evaluate(() => state.confirm), null);
      assert.deepEqual(await expected(p), [RX]);
    }));

  test('Dravel: the switch asks first, naming the state it goes to', () =>
    page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      await drawer(p, '[data-key="dravel"]').click();
      await p.settle();
      assert.deepEqual(await actions(p), []);
      assert.equal(await drawer(p, '[data-key="dravel"]').count(), 0, 'the switch gives way to the question');
      assert.equal(await drawer(p, '.actions__prompt').textContent(), 'Turn Dravel on and restart?');
      await drawer(p, '[data-key="dravel-yes"]').click();
      await p.settle();
      assert.deepEqual(await actions(p), [{ id: RX, type: 'dravel', value: true }]);
      assert.deepEqual(await toasts(p), ['Wedge 1 is restarting with Dravel on']);
      assert.deepEqual(await expected(p), [RX]);
      await p.emit('unit', wedge({ dravel: true }));
      await drawer(p, '[data-key="dravel"]').click();
      await p.settle();
      assert.equal(await drawer(p, '.actions__prompt').textContent(), 'Turn Dravel off and restart?');
    }));

  test('Region: choosing sends nothing until Change region; the list keeps the unit’s region', () =>
    page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      const region = drawer(p, '[data-key="zone"]');
      assert.deepEqual(await region.locator('option').allTextContents(), [
        'USA',
        'Canada',
        'Europe (unlicensed)',
        'Europe (licensed)',
        'None',
      ]);
      await region.selectOption('4');
      await p.settle();
      assert.equal(await drawer(p, '.actions__prompt').textContent(), 'Change region to Europe (licensed)?');
      assert.equal(await drawer(p, '[data-key="zone"]').inputValue(), '1');
      assert.deepEqual(await actions(p), []);
      await drawer(p, '[data-key="zone-no"]').click();
      await p.settle();
      assert.equal(await drawer(p, '.actions__prompt').count(), 0);
      await drawer(p, '[data-key="zone"]').selectOption('3');
      await p.settle();
      await drawer(p, '[data-key="zone-yes"]').click();
      await p.settle();
      assert.deepEqual(await actions(p), [{ id: RX, type: 'zone', value: 3 }]);
      assert.deepEqual(await expected(p), [RX]);
      // A region the page has no name for is shown as the unit names it.
      await p.emit('unit', wedge({ zone: { value: 7, name: 'zone 7' } }));
      assert.equal(await drawer(p, '[data-key="zone"] option:checked').textContent(), 'zone 7');
    }));
});

describe('linking', () => {
  const units = [
    stageLeft(),
    txView({ id: '10.0.0.11:10001', name: 'Drum riser', linkMac: MAC_B, channel: 157 }),
    wedge(),
    view({ id: '10.0.0.22:10001', name: 'Wedge 2', linkMac: MAC_B }),
    view({ id: '10.0.0.23:10001', name: 'Spare', link: 'none', linkMac: null, signal: null }),
    view({ id: '10.0.0.24:10001', name: 'Far away', linkMac: '02:4B:41:56:00:77' }),
    view({ id: '10.0.0.25:10001', name: 'Sub', kind: 'RP', link: 'linking' }),
    view({ id: '10.0.0.26:10001', name: 'Gone', online: false, link: 'none' }),
  ];
  const picks = (p) =>
    p.page
      .locator('#drawer .pick')
      .evaluateAll((els) =>
        els.map((el) => [
          el.textContent,
          el.querySelector('input').checked,
          el.querySelector('input').disabled,
        ]),
      );

  test('the candidates with their hints; picking counts on the button; the outcome names each unit', () =>
    page(
      unitsAnd(units, {
        link_units: {
          delay: 1500,
          result: [
            { id: '10.0.0.23:10001', linked: true },
            { id: '10.0.0.22:10001', linked: false },
          ],
        },
      }),
      async (p) => {
        await open(p, TX);
        assert.equal(
          await drawer(p, '.section__subtitle').first().textContent(),
          'Link receivers to this transmitter',
        );
        assert.deepEqual(await picks(p), [
          ['Wedge 2RXOn Drum riser', false, false],
          ['SpareRXNot linked', false, false],
          ['Far awayRXLinked elsewhere', false, false],
          ['SubRPLinking mode', false, false],
        ]);
        const button = drawer(p, '[data-key="link"]');
        assert.deepEqual(
          [await button.textContent(), await button.isDisabled()],
          ['Link selected units', true],
        );
        await drawer(p, '[data-key="pick-10.0.0.23:10001"]').check();
        await p.settle();
        assert.equal(await button.textContent(), 'Link 1 unit');
        await drawer(p, '[data-key="pick-10.0.0.22:10001"]').check();
        await p.settle();
        assert.equal(await button.textContent(), 'Link 2 units');
        await button.click();
        await p.settle();
        assert.equal(await button.textContent(), 'Linking…');
        assert.equal(await button.isDisabled(), true);
        assert.deepEqual(
          (await picks(p)).map((row) => row[2]),
          [true, true, true, true],
        );
        assert.equal(
          await drawer(p, '.picklist ~ .section__note').textContent(),
          'Linking. This takes a few seconds; leave the units alone until it finishes.',
        );
        assert.deepEqual(await expected(p), [TX, '10.0.0.22:10001', '10.0.0.23:10001'].sort());
        await p.settle(1500);
        const call = (await p.calls()).find((c) => c.command === 'link_units');
        assert.deepEqual(call.args, { tx: TX, receivers: ['10.0.0.23:10001', '10.0.0.22:10001'] });
        assert.equal(
          await drawer(p, '.picklist ~ .section__note').textContent(),
          'Linked Spare. Wedge 2 did not link. Check they are switched on and within range, then try again.',
        );
        assert.deepEqual(
          (await picks(p)).map((row) => row[1]),
          [false, false, false, false],
        );
        // The message stays with its transmitter while the drawer is closed and opened again.
        await p.page.keyboard.press('Escape');
        await p.settle();
        await open(p, TX);
        assert.match(await drawer(p, '.picklist ~ .section__note').textContent(), /^Linked Spare\./);
      },
    ));

  test('a failed link keeps the picks and says why, as text', () =>
    page(unitsAnd(units, { link_units: { error: 'unknown unit <b>10.0.0.23:10001</b>' } }), async (p) => {
      await open(p, TX);
      await drawer(p, '[data-key="pick-10.0.0.23:10001"]').check();
      await p.settle();
      await drawer(p, '[data-key="link"]').click();
      await p.settle();
      assert.equal(
        await drawer(p, '.picklist ~ .section__note').textContent(),
        'unknown unit <b>10.0.0.23:10001</b>',
      );
      assert.equal(await p.page.locator('#drawer b').count(), 0);
      assert.deepEqual(
        (await picks(p)).map((row) => row[1]),
        [false, true, false, false],
      );
      // A pick in another transmitter's drawer starts afresh there.
      await open(p, '10.0.0.11:10001');
      await drawer(p, '[data-key="pick-10.0.0.21:10001"]').check();
      await p.settle();
      assert.deepEqual(await p.page.evaluate(() => [state.linking.txId, [...state.linking.picked]]), [
        '10.0.0.11:10001',
        ['10.0.0.21:10001'],
      ]);
    }));

  test('a transmitter whose receivers all follow it has no pick list; a receiver of an unlisted one unlinks from “its transmitter”', () =>
    page(unitsAnd([stageLeft(), wedge()]), async (p) => {
      await open(p, TX);
      assert.equal(await drawer(p, '.pick').count(), 0);
      assert.equal(await drawer(p, '[data-key="link"]').count(), 0);
      await p.emit('unit', view({ id: '10.0.0.24:10001', name: 'Far away', linkMac: MAC_B }));
      await open(p, '10.0.0.24:10001');
      assert.equal(await drawer(p, '[data-key="unlink"]').textContent(), 'Unlink from its transmitter');
      assert.equal(
        (await stats(p)).some(([name]) => name === 'Linked to'),
        false,
      );
      assert.equal(
        await drawer(p, '.section').nth(1).textContent(),
        "ChannelReceivers use their transmitter's channel, 149.",
      );
    }));
});

describe('redrawing under the user’s hands', () => {
  // [the control focused, a view of the open unit that changes it]
  const rows = [
    ['name', wedge({ name: 'Renamed elsewhere' })],
    ['delay', wedge({ delay: { samples: 4800, active: true, ms: 100 } })],
    ['zone', wedge({ zone: { value: 2, name: 'Canada' } })],
  ];
  for (const [key, changed] of rows) {
    test(`while the ${key} field has the focus, views do not redraw the drawer; it catches up after`, () =>
      page(unitsAnd([wedge()]), async (p) => {
        await open(p, RX);
        await drawer(p, `[data-key="${key}"]`).focus();
        const marked = () =>
          p.page.evaluate(() => document.querySelector('#drawer .drawer__head').dataset.mark ?? null);
        await p.page.evaluate(() => {
          document.querySelector('#drawer .drawer__head').dataset.mark = 'before';
        });
        await p.emit('unit', changed);
        await p.settle(1000); // the ticker's redraws too
        assert.equal(await marked(), 'before');
        assert.equal(await p.page.evaluate(() => state.drawerDirty), true);
        await p.page.evaluate(() => document.activeElement.blur());
        await p.settle();
        assert.equal(await marked(), null);
        assert.equal(await p.page.evaluate(() => state.drawerDirty), false);
      }));
  }

  // The drawer is opened before the unit has a history: the chart's arrival a second later
  // draws the drawer whole, and from then on the ticker redraws it every second.
  test('a delay typed but not yet set survives the redraws after the focus moves on to Set', () =>
    page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      const field = p.page.getByRole('spinbutton', { name: 'Delay in ms' });
      await field.fill('15');
      for (let i = 0; i < 5; i++) await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Set');
      await p.emit(
        'unit',
        wedge({ signal: { tx: { level: 33, loss: 'none' }, rp: { level: 0, loss: 'none' } } }),
      );
      await p.settle(2000);
      assert.equal((await titles(p))[0], 'Signal history');
      assert.equal(await field.inputValue(), '15');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.deepEqual((await actions(p)).at(-1), { id: RX, type: 'delay', value: 720 });
      // Set: the unit's next view says what the field shows.
      await p.emit('unit', wedge({ delay: { samples: 720, active: true, ms: 15 } }));
      await p.settle(1000);
      assert.equal(await field.inputValue(), '15');
    }));

  test('a click on Set lands while views and the chart redraw the drawer between press and release', () =>
    page(unitsAnd([wedge()]), async (p) => {
      await open(p, RX);
      await p.page.getByRole('spinbutton', { name: 'Delay in ms' }).fill('10');
      await p.still(); // the drawer slides in, and Set with it, in the browser's own time
      const set = await p.page.getByRole('button', { name: 'Set', exact: true }).boundingBox();
      await p.page.mouse.move(set.x + set.width / 2, set.y + set.height / 2);
      await p.page.mouse.down();
      for (const level of [31, 32, 33]) {
        await p.emit(
          'unit',
          wedge({ signal: { tx: { level, loss: 'none' }, rp: { level: 0, loss: 'none' } } }),
        );
        await p.settle(600);
      }
      await p.page.mouse.up();
      await p.settle();
      assert.deepEqual((await actions(p)).at(-1), { id: RX, type: 'delay', value: 480 });
      assert.deepEqual(await toasts(p), ['Delay set to 10 ms']);
      // Released, the drawer catches up with what came meanwhile.
      assert.equal((await titles(p))[0], 'Signal history');
    }));

  test('the slider of a transmitter holds the drawer still too', () =>
    page(unitsAnd([stageLeft()]), async (p) => {
      await open(p, TX);
      await drawer(p, '[data-key="tpc"]').focus();
      await p.emit('unit', stageLeft({ tpc: 2 }));
      assert.equal(await drawer(p, '#tpc-value').textContent(), '+5');
      await p.page.evaluate(() => document.activeElement.blur());
      await p.settle();
      assert.equal(await drawer(p, '#tpc-value').textContent(), '+2');
    }));

  test('a redraw keeps the focused control and the scroll position; another unit starts at the top', () =>
    page({ ...unitsAnd([stageLeft(), wedge()]), viewport: { width: 1360, height: 620 } }, async (p) => {
      await open(p, RX);
      await drawer(p, '[data-key="identify"]').focus();
      await p.page.evaluate(() => {
        document.querySelector('#drawer').scrollTop = 300;
      });
      for (let level = 30; level < 35; level++) {
        await p.emit(
          'unit',
          wedge({ signal: { tx: { level, loss: 'none' }, rp: { level: 0, loss: 'none' } } }),
        );
      }
      assert.equal((await stats(p)).find(([name]) => name === 'Signal')[1], '34');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.key), 'identify');
      assert.equal(await p.page.evaluate(() => document.querySelector('#drawer').scrollTop), 300);
      await drawer(p, '[data-key="open-tx"]').click();
      await p.settle();
      assert.equal(await p.page.evaluate(() => document.querySelector('#drawer').scrollTop), 0);
    }));
});

describe('keyboard and screen readers', () => {
  // What a screen reader is given: the accessibility tree, reached by role and name.
  const settings = (p) => p.page.getByRole('complementary', { name: 'Unit settings' });
  const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);
  const focusedName = (p) =>
    p.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id);

  test('each switch is named by its row', () =>
    page(unitsAnd([stageLeft(), wedge({ rxAttenuator: true })]), async (p) => {
      await open(p, RX);
      // [name, on]
      const rows = [
        ['Delay', false],
        ['Input attenuator', true],
        ['Linking mode', false],
        ['Dravel mode', false],
        ['Automatic restart', false],
      ];
      assert.equal(await settings(p).getByRole('switch').count(), rows.length);
      for (const [name, on] of rows) {
        assert.equal(await settings(p).getByRole('switch', { name, exact: true }).isChecked(), on, name);
      }
    }));

  // [the unit's button on the board, the key that closes the drawer again]
  const rows = [
    [/^Wedge 1/, '×'],
    [/^Wedge 1/, 'Escape'],
    [/^149 Channel Stage left/, '×'],
  ];
  for (const [board, close] of rows) {
    test(`Enter on ${board.source.slice(1)} takes the focus into the drawer; ${close} gives it back`, () =>
      page(unitsAnd([stageLeft(), wedge()]), async (p) => {
        const unit = p.page.getByRole('main').getByRole('button', { name: board });
        await unit.focus();
        await p.page.keyboard.press('Enter');
        await p.settle();
        const closeButton = settings(p).getByRole('button', { name: 'Close', exact: true });
        assert.equal(await isFocused(closeButton), true, 'the drawer’s close button has the focus');
        await p.page.keyboard.press('Tab');
        assert.equal(await isFocused(settings(p).getByRole('textbox', { name: 'Name' })), true);
        await p.page.keyboard.press('Shift+Tab');
        if (close === 'Escape') await p.page.keyboard.press('Escape');
        else await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await settings(p).count(), 0, 'the drawer is closed');
        assert.equal(
          await isFocused(unit),
          true,
          `the focus is back on the unit, not on ${await focusedName(p)}`,
        );
      }));
  }

  test('a click opens the drawer and leaves the focus on the unit; × gives it back there', () =>
    page(unitsAnd([stageLeft(), wedge()]), async (p) => {
      const unit = p.page.getByRole('main').getByRole('button', { name: /^Wedge 1/ });
      await unit.click();
      await p.settle();
      assert.equal(await isFocused(unit), true);
      await settings(p).getByRole('button', { name: 'Close', exact: true }).click();
      await p.settle();
      assert.equal(await isFocused(unit), true);
    }));

  test('a panel opened from the keyboard takes the focus; × gives it back to its button', () =>
    page(unitsAnd([stageLeft(), wedge()]), async (p) => {
      for (const [button, panel] of [
        ['Wi-Fi setup', 'Wi-Fi setup'],
        ['Setups', 'Setups'],
      ]) {
        const opener = p.page.getByRole('banner').getByRole('button', { name: button, exact: true });
        await opener.focus();
        await p.page.keyboard.press('Enter');
        await p.settle();
        const closeButton = p.page
          .getByRole('complementary', { name: panel })
          .getByRole('button', { name: 'Close', exact: true });
        assert.equal(await isFocused(closeButton), true, panel);
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await p.page.getByRole('complementary').count(), 0);
        assert.equal(await isFocused(opener), true, `${panel}: back on ${await focusedName(p)}`);
      }
    }));

  test('the transmitter’s “Linked to” from the keyboard opens it with the focus in the drawer', () =>
    page(unitsAnd([stageLeft(), wedge()]), async (p) => {
      await open(p, RX);
      await settings(p).getByRole('button', { name: 'Stage left' }).first().focus();
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.equal(await p.page.evaluate(() => state.selected), TX);
      assert.equal(await isFocused(settings(p).getByRole('button', { name: 'Close', exact: true })), true);
      await p.page.keyboard.press('Escape');
      await p.settle();
      const tx = p.page.getByRole('main').getByRole('button', { name: /^149 Channel Stage left/ });
      assert.equal(await isFocused(tx), true);
    }));
});

describe('escaping', () => {
  test('hostile names stay text in the head, the chips, the pick list, the linking message and the details', () => {
    const evil = '<img src=x onerror="window.__ran = true">';
    const units = [
      stageLeft({ name: `${evil} TX` }),
      txView({ id: '10.0.0.11:10001', name: `${evil} other`, linkMac: MAC_B, channel: 157 }),
      view({ id: '10.0.0.23:10001', name: `${evil} spare`, link: 'none', linkMac: null, signal: null }),
      wedge({ name: `"quoted" & 'apostrophe'`, interface: '<i>Dante</i>', error: evil }),
    ];
    return page(
      unitsAnd(units, { link_units: { result: [{ id: '10.0.0.23:10001', linked: true }] } }),
      async (p) => {
        await open(p, TX);
        assert.equal(await drawer(p, '.drawer__name').inputValue(), `${evil} TX`);
        assert.equal(await drawer(p, '[data-key="ch-157"]').getAttribute('title'), `In use by ${evil} other`);
        await drawer(p, '[data-key="pick-10.0.0.23:10001"]').check();
        await p.settle();
        await drawer(p, '[data-key="link"]').click();
        await p.settle();
        assert.equal(await drawer(p, '.picklist ~ .section__note').textContent(), `Linked ${evil} spare.`);
        await open(p, RX);
        assert.equal(await drawer(p, '.drawer__name').inputValue(), `"quoted" & 'apostrophe'`);
        assert.equal(await drawer(p, '[data-key="open-tx"]').textContent(), `${evil} TX`);
        assert.ok((await p.texts('#drawer .facts dd')).includes('<i>Dante</i>'));
        assert.equal(await p.page.locator('#drawer img, #drawer i:not(.meter__seg)').count(), 0);
        assert.equal(await p.page.evaluate(() => window.__ran), undefined);
      },
    );
  });
});
