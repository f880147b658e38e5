// The unit drawer and linking, a section of the page's script (frame.js lists them).
//
// The panel beside the board where one unit is read and changed, or where the Wi-Fi setup
// and the saved setups work on several units at once.
'use strict';

function renderDrawer() {
  const drawer = $('#drawer');
  const u = selectedUnit();
  const panel = u ? null : state.panel;
  if (!u && !panel) {
    const hadFocus = drawer.contains(document.activeElement);
    const showed = drawer.dataset.showing;
    setFlag(drawer, 'hidden', true);
    patch(drawer, '');
    delete drawer.dataset.showing;
    if (hadFocus) focusOpener(showed);
    return;
  }
  const active = document.activeElement;
  const inside = active && active !== drawer && drawer.contains(active);
  // A redraw must not disturb typing; the focusout listener catches up.
  if (
    inside &&
    active.dataset.key !== state.settled &&
    (active.matches('select') || (active.matches('input') && active.type !== 'checkbox'))
  ) {
    state.drawerDirty = true;
    return;
  }
  // Nor may it take away the button being pressed: the click would land on nothing. The chart
  // redraws the drawer every second.
  if (state.pressing) return;
  const focusKey = inside ? (active.dataset.key ?? null) : null;
  const showing = u ? `unit:${u.id}` : `panel:${panel}`;
  const color = u ? colorOf(u) : null;
  const code = color ? `var(--${color})` : 'var(--faint)';
  if (drawer.style.getPropertyValue('--code') !== code) drawer.style.setProperty('--code', code);
  setAttr(
    drawer,
    'aria-label',
    panel === 'wifi' ? 'Wi-Fi setup' : panel === 'kits' ? 'Setups' : 'Unit settings',
  );
  setFlag(drawer, 'hidden', false);
  const html = u ? drawerHtml(u) : panel === 'wifi' ? setupHtml() : kitsHtml();
  const same = drawer.dataset.showing === showing;
  // Most redraws change nothing here; reading or setting the scroll position would make the
  // browser lay the page out at once, so that is done only when the drawer changes. The chart
  // moves every second and the open unit's views come about as often; only the head or the
  // sections that changed are replaced (patch).
  let place = null;
  if (!same || String(written.get(drawer)) !== String(html)) {
    const scroll = same ? drawer.scrollTop : 0;
    if (inside) place = focusPlace(drawer);
    drawer.dataset.showing = showing;
    patch(drawer, html);
    drawer.scrollTop = scroll;
  } else if (state.focusKey === null) {
    return;
  }
  const want = state.focusKey ?? focusKey;
  const scrollIntoView = state.focusKey !== null;
  state.focusKey = null;
  if (want !== null) {
    const target = drawer.querySelector(`[data-key="${CSS.escape(want)}"]`);
    if (target) {
      target.focus({ preventScroll: !scrollIntoView });
      if (scrollIntoView) target.scrollIntoView({ block: 'nearest' });
    }
  }
  refocus(drawer, place, drawer.querySelector('[data-key="close"]'), DRAWER_HEIRS);
  // New results come below the control that made them, often below the drawer's fold: they are
  // brought into view, as far as the focused control stays in view too.
  if (state.revealKey !== null) {
    const shown = drawer.querySelector(`[data-key="${CSS.escape(state.revealKey)}"]`);
    state.revealKey = null;
    if (shown) {
      shown.scrollIntoView({ block: 'nearest' });
      if (drawer.contains(document.activeElement))
        document.activeElement.scrollIntoView({ block: 'nearest' });
    }
  }
}

// Controls that go with what they did, and the control beside the result that takes the focus.
const DRAWER_HEIRS = { unlink: 'linkingMode' };

// A closed drawer gives the focus back to what opens it: the unit on the board, or the panel's
// button in the top bar. The board has been drawn already in this frame.
function focusOpener(showed = '') {
  const colon = showed.indexOf(':');
  const name = showed.slice(colon + 1);
  const opener = showed.startsWith('unit:')
    ? ($('#board').querySelector(`[data-id="${CSS.escape(name)}"]`) ?? boardHeir())
    : { wifi: $('#wifi-btn'), kits: $('#kits-btn') }[name];
  opener?.focus();
}

function drawerHeadHtml(kind, title, meta) {
  return (
    '<div class="drawer__head">' +
    '<button type="button" class="drawer__close" data-act="close" data-key="close" aria-label="Close">×</button>' +
    `<p class="drawer__kind">${esc(kind)}</p><h2 class="drawer__title">${esc(title)}</h2>` +
    `<p class="drawer__meta">${esc(meta)}</p></div>`
  );
}

// A switch is named by the label of its row, so that a screen reader says what it turns on.
function switchHtml(key, on, name, describedBy = '') {
  return (
    `<button type="button" class="switch" role="switch" data-act="toggle" data-key="${esc(key)}" ` +
    `data-field="${esc(key)}" aria-checked="${on ? 'true' : 'false'}" aria-label="${esc(name)}"` +
    `${describedBy ? ` aria-describedby="${esc(describedBy)}"` : ''}></button>`
  );
}

function statHtml(labelText, value, wide = false) {
  return (
    `<div class="stat${wide ? ' stat--wide' : ''}"><span class="stat__label">${esc(labelText)}</span>` +
    `<span class="stat__value">${value}</span></div>`
  );
}

const TEMPERATURE = { normal: 'Normal', hot: 'Hot' };

// The unit drawer: the head, then one section each.
function drawerHtml(u) {
  const history = isReceiver(u) && state.history.has(u.id) ? historyHtml(u) : '';
  if (!u.online) return fragment([drawerUnitHeadHtml(u), offlineHtml(u), history]);
  return fragment([
    drawerUnitHeadHtml(u),
    history,
    channelHtml(u),
    powerHtml(u),
    audioHtml(u),
    linkingHtml(u),
    wifiSectionHtml(u),
    unitHtml(u),
    detailsHtml(u),
  ]);
}

// Takes back the question of the key, when it is the one pending: the user has changed what it
// asked about. While a field has the focus the drawer is not drawn, so the question's group is
// replaced in place by the caller's ordinary control (or by nothing) and the field being typed
// in is left as it is; the rest catches up when the focus leaves the drawer.
function withdraw(key, ordinary = '') {
  if (state.confirm?.key !== key) return;
  state.confirm = null;
  const drawer = $('#drawer');
  const asked = drawer.querySelector(`[data-act="confirm"][data-key="${CSS.escape(key)}-yes"]`);
  if (asked) {
    replaceWith(asked.parentElement, ordinary);
    // The drawer no longer shows what was written last, so the next drawing compares anew.
    written.delete(drawer);
  }
  render();
}

// The name field shows the unit's name and edits it; the heading, for a screen reader alone, says
// which unit the drawer is about to a user who moves by headings.
function drawerUnitHeadHtml(u) {
  const firmware = u.firmware ? `, firmware ${u.firmware.hmi}, radio ${u.firmware.kavrel}` : '';
  return (
    '<div class="drawer__head">' +
    '<button type="button" class="drawer__close" data-act="close" data-key="close" aria-label="Close">×</button>' +
    `<h2 class="visually-hidden">${esc(label(u))}</h2>` +
    `<p class="drawer__kind">${esc(KIND[u.kind] ?? 'Unit')}${u.demo ? ', simulated' : ''}</p>` +
    `<input class="drawer__name" data-key="name" value="${esc(u.name ?? '')}" placeholder="${esc(u.address)}" ` +
    `aria-label="Name"${mostAttr(MOST_NAME)} spellcheck="false" autocomplete="off">` +
    `<p class="drawer__meta">${esc(u.address)}${esc(firmware)}</p>` +
    (u.kind ? `<div class="drawer__live">${liveHtml(u)}</div>` : '') +
    (u.kind === 'TX' ? swatchesHtml(u) : '') +
    '</div>'
  );
}

function liveHtml(u) {
  const stats = [statHtml('Channel', u.channel == null ? '–' : esc(u.channel))];
  if (isReceiver(u)) stats.push(statHtml('Signal', signalStatHtml(u), true));
  if (u.tpc != null) stats.push(statHtml('Transmit power', esc(signed(u.tpc))));
  if (u.battery) stats.push(statHtml('Battery', batteryHtml(u.battery) || 'Unknown'));
  if (u.temperature) stats.push(statHtml('Temperature', TEMPERATURE[u.temperature.class] ?? 'Cold'));
  const tx = isReceiver(u) ? txOf(u) : null;
  if (tx) {
    stats.push(
      statHtml(
        'Linked to',
        `<button type="button" class="link-btn" data-act="open" data-value="${esc(tx.id)}" data-key="open-tx">${esc(label(tx))}</button>`,
      ),
    );
  }
  return stats.join('');
}

function signalStatHtml(u) {
  const reading = signalOf(u);
  if (!reading) {
    if (u.link === 'linking') return 'Linking';
    if (u.link === 'none') return 'No link';
    return u.link === 'linked' ? 'No reading yet' : '–';
  }
  let html = `${meterHtml(reading.level, isWeak(u), true)} ${esc(reading.level)}`;
  const { direct, repeater } = signalsOf(u);
  if (repeater) {
    const aside =
      reading.via === 'rp'
        ? `via repeater; direct ${direct.level}`
        : `direct; via repeater ${repeater.level}`;
    html += `<span class="stat__aside">${esc(aside)}</span>`;
  }
  if (reading.loss !== 'none' && LOSS[reading.loss]) html += tag(LOSS[reading.loss], 'warn');
  return html;
}

function swatchesHtml(tx) {
  const current = txColor(tx);
  const swatches = COLORS.map(
    (color) =>
      `<button type="button" class="swatch" style="--swatch: var(--${color})" data-act="color" ` +
      `data-value="${color}" data-key="color-${color}" aria-label="${capitalized(color)}" ` +
      `aria-pressed="${color === current}"></button>`,
  );
  return `<div class="swatches" role="group" aria-label="Colour for this transmitter and its receivers">${swatches.join('')}</div>`;
}

function offlineHtml(u) {
  return section(
    u.connecting ? 'Connecting' : 'Not responding',
    noteHtml(esc(u.error || 'Trying to reach the unit.')) +
      noteHtml('The app keeps trying every few seconds. Check the unit is switched on and on this network.') +
      '<div class="actions"><button type="button" class="btn btn--quiet" data-act="remove" data-key="remove">Remove from list</button></div>',
  );
}

// --- Channel and transmit power ---

function channelHtml(u) {
  if (isReceiver(u) && u.link === 'linked') {
    const tx = txOf(u);
    const open = tx
      ? ` To change it, open <button type="button" class="link-btn" data-act="open" data-value="${esc(tx.id)}" data-key="open-tx-2">${esc(label(tx))}</button>.`
      : '';
    return section(
      'Channel',
      noteHtml(`Receivers use their transmitter's channel, ${esc(u.channel ?? '–')}.${open}`),
    );
  }
  const others =
    u.kind === 'TX' ? txList().filter((t) => t.id !== u.id && t.online && t.channel != null) : [];
  const plan = Array.isArray(u.channels) ? u.channels : [];
  let anyTaken = false;
  const chips = plan.map((c) => {
    const takenBy = others.filter((t) => t.channel === c.channel);
    const taken = takenBy.length > 0;
    anyTaken ||= taken;
    const tip = [
      c.allowed ? c.note : 'Not allowed in this region',
      taken ? `In use by ${names(takenBy)}` : '',
    ]
      .filter(Boolean)
      .join('. ');
    return (
      `<button type="button" class="chip${taken ? ' chip--taken' : ''}" data-act="channel" ` +
      `data-value="${esc(c.channel)}" data-key="ch-${esc(c.channel)}" aria-pressed="${u.channel === c.channel}"` +
      (taken ? ` aria-label="${esc(`${c.channel}, in use by ${names(takenBy)}`)}"` : '') +
      (tip ? ` title="${esc(tip)}"` : '') +
      `${c.allowed ? '' : ' disabled'}>${esc(c.channel)}</button>`
    );
  });
  const notes = [];
  const shared = u.kind === 'TX' ? sharing(u) : [];
  if (shared.length) {
    notes.push(
      noteHtml(
        esc(
          `${names(shared)} ${shared.length === 1 ? 'is' : 'are'} also on channel ${u.channel}. ` +
            'Transmitters on the same channel interfere; choose a free one.',
        ),
        'warn',
      ),
    );
  }
  const current = plan.find((c) => c.channel === u.channel);
  const first =
    !u.zone || u.zone.value === 0
      ? 'Set the region below to unlock the channels you may use.'
      : current?.note
        ? current.note
        : u.kind === 'TX'
          ? 'Linked receivers move with the transmitter.'
          : '';
  if (first) notes.push(noteHtml(esc(first)));
  if (anyTaken) notes.push(noteHtml('A dot marks a channel another transmitter is using.'));
  return section(
    'Channel',
    `<div class="channels${colorOf(u) ? '' : ' channels--plain'}" role="group" aria-label="Channel">` +
      `${chips.join('')}</div>${notes.join('')}`,
  );
}

function powerHtml(u) {
  if (u.tpc == null) return '';
  const range = (u.channels ?? []).find((c) => c.channel === u.channel)?.tpc ?? null;
  const [min, max] = range ?? [-3, 10];
  // A power set on another channel may lie outside this one's range. The slider shows and says
  // the power the unit has, reaching out to it, and its first step goes to the range's nearest
  // end (its input, below), which the note tells beforehand.
  const outside = range !== null && (u.tpc < min || u.tpc > max);
  const note = !range
    ? `Fixed on channel ${u.channel} in this region.`
    : outside
      ? `Now ${signed(u.tpc)}, outside the range of ${min} to ${max} on channel ${u.channel} in this region. ` +
        `The first step brings it to ${signed(Math.min(Math.max(u.tpc, min), max))}.`
      : `From ${min} to ${max} on channel ${u.channel} in this region.`;
  const text = outside ? `${signed(u.tpc)}, outside the range of ${min} to ${max}` : signed(u.tpc);
  return section(
    'Transmit power',
    '<div class="slider">' +
      `<input type="range" min="${esc(Math.min(min, u.tpc))}" max="${esc(Math.max(max, u.tpc))}" step="1" ` +
      `value="${esc(u.tpc)}" data-field="tpc" data-key="tpc" data-min="${esc(min)}" data-max="${esc(max)}" ` +
      `aria-label="Transmit power" aria-valuetext="${esc(text)}"${range ? '' : ' disabled'}>` +
      `<span class="slider__value${outside ? ' slider__value--warn' : ''}" id="tpc-value">${esc(signed(u.tpc))}</span></div>` +
      noteHtml(esc(note), outside ? 'warn' : ''),
  );
}

// --- Audio ---

function audioHtml(u) {
  let body = '';
  if (u.features?.mute) {
    body +=
      `<button type="button" class="mute" data-act="mute" data-key="mute" aria-pressed="${u.mute === true}">` +
      `${u.mute === true ? 'Muted. Select to unmute' : 'Mute audio'}</button>`;
  }
  if (isReceiver(u) && u.delay) {
    const { samples, active } = u.delay;
    const unit = state.delayUnit;
    // What the user typed stays in the field through any redraw until it is set, or until the
    // unit reports another delay.
    const draft = state.delayDraft;
    const typed = draft?.id === u.id && draft.samples === samples && draft.unit === unit ? draft.text : null;
    body += rowHtml(
      'Delay',
      active && samples ? `Now ${formatDelay(samples, unit)}` : 'Off',
      switchHtml('delayActive', active === true, 'Delay'),
    );
    const units = DELAY_UNITS.map(
      (code) =>
        `<button type="button" data-act="delay-unit" data-value="${code}" data-key="unit-${code}" ` +
        `aria-pressed="${code === unit}">${code}</button>`,
    );
    // The page checks the typed delay itself and says what is wrong, so the browser's own
    // checks and bubbles are off.
    body +=
      '<form class="delay" data-form="delay" novalidate>' +
      `<input class="field" type="number" min="0" step="any" data-key="delay" aria-label="Delay in ${unit}" ` +
      `value="${esc(typed ?? delayInputValue(samples, unit))}">` +
      `<div class="segmented" role="group" aria-label="Delay unit">${units.join('')}</div>` +
      '<button type="submit" class="btn btn--quiet" data-key="delay-set">Set</button></form>';
  }
  if (isReceiver(u) && u.features?.rxAttenuator && u.rxAttenuator != null) {
    body += rowHtml(
      'Input attenuator',
      'For units very close to their transmitter',
      switchHtml('rxAttenuator', u.rxAttenuator === true, 'Input attenuator'),
    );
  }
  return body ? section('Audio', body) : '';
}

// --- Linking ---

function linkingHtml(u) {
  const unlinking = state.unlinking?.id === u.id ? state.unlinking : null;
  // Once the unit has let go, the switch that takes the focus from Unlink says so.
  const unlinked = unlinking && u.link !== 'linked';
  let body = rowHtml(
    'Linking mode',
    'Same as the link button on the unit',
    switchHtml('linkingMode', u.link === 'linking', 'Linking mode', unlinked ? 'unlinked-note' : ''),
  );
  if (unlinked)
    body += `<p class="section__note" id="unlinked-note">${esc(`Unlinked from ${unlinking.from}.`)}</p>`;
  if (u.kind === 'TX') {
    body += pickListHtml(u);
  } else if (u.link === 'linked') {
    const tx = txOf(u);
    const busy = unlinking !== null && !unlinking.done;
    body +=
      `<div class="actions"><button type="button" class="btn btn--quiet" data-act="unlink" data-key="unlink"${busyAttr(busy)}>` +
      `${busy ? 'Unlinking…' : `Unlink from ${esc(tx ? label(tx) : 'its transmitter')}`}</button></div>`;
  }
  return section('Linking', body);
}

function pickListHtml(tx) {
  const linking = state.linking?.txId === tx.id ? state.linking : null;
  const busy = linking?.busy === true;
  const picked = linking ? linking.picked : new Set();
  const candidates = [...state.units.values()].filter(
    (u) => isReceiver(u) && u.online && txOf(u)?.id !== tx.id,
  );
  let html = '';
  if (candidates.length) {
    const picks = candidates.map((u) => {
      const owner = txOf(u);
      const hint = owner
        ? `On ${label(owner)}`
        : u.link === 'linked'
          ? 'Linked elsewhere'
          : u.link === 'linking'
            ? 'Linking mode'
            : 'Not linked';
      return (
        `<label class="pick"><input type="checkbox" data-act="pick" data-value="${esc(u.id)}" data-key="pick-${esc(u.id)}"` +
        `${picked.has(u.id) ? ' checked' : ''}${busy ? ' disabled' : ''}>` +
        `<span>${esc(label(u))}</span><span class="row__hint">${esc(u.kind)}</span>` +
        `<span class="pick__hint">${esc(hint)}</span></label>`
      );
    });
    const n = picked.size;
    const text = busy ? 'Linking…' : n ? `Link ${plural(n, 'unit', 'units')}` : 'Link selected units';
    html +=
      '<h4 class="section__subtitle">Link receivers to this transmitter</h4>' +
      `<div class="picklist">${picks.join('')}</div>` +
      `<div class="actions"><button type="button" class="btn" data-act="link" data-key="link"${busyAttr(!n || busy)}>${text}</button></div>`;
  }
  if (linking?.message) html += noteHtml(esc(linking.message));
  return html;
}

async function runLink(tx) {
  const linking = state.linking;
  if (!linking || linking.txId !== tx.id || !linking.picked.size) return;
  const receivers = [...linking.picked];
  linking.busy = true;
  expect([tx.id, ...receivers]);
  // The button keeps the focus, and the message under the list is said as it changes.
  linking.message = 'Linking. This takes a few seconds; leave the units alone until it finishes.';
  say(linking.message);
  render();
  try {
    const outcomes = await api.invoke('link_units', { tx: tx.id, receivers });
    const nameOf = (id) => {
      const u = state.units.get(id);
      return u ? label(u) : id;
    };
    const linked = [];
    const failed = [];
    for (const o of Array.isArray(outcomes) ? outcomes : []) {
      (isObject(o) && o.linked === true ? linked : failed).push(nameOf(isObject(o) ? o.id : ''));
    }
    const parts = [];
    if (linked.length) parts.push(`Linked ${linked.join(', ')}.`);
    if (failed.length) {
      parts.push(
        `${failed.join(', ')} did not link. Check they are switched on and within range, then try again.`,
      );
    }
    linking.message = parts.join(' ');
    linking.picked = new Set();
  } catch (error) {
    linking.message = errorText(error);
  }
  say(linking.message);
  linking.busy = false;
  render();
}

// --- Unit ---

function unitHtml(u) {
  const blinking = (state.identifying.get(u.id) ?? 0) > Date.now();
  let body = rowHtml(
    'Identify',
    "Blinks the unit's lights for a few seconds",
    `<button type="button" class="btn btn--quiet" data-act="identify" data-key="identify"${busyAttr(blinking)}>` +
      `${blinking ? 'Blinking…' : 'Blink'}</button>`,
  );
  const askingDravel = state.confirm?.key === 'dravel';
  body += rowHtml(
    'Dravel mode',
    'Changing it restarts the unit',
    askingDravel ? '' : switchHtml('dravel', u.dravel === true, 'Dravel mode'),
  );
  if (askingDravel) {
    body += confirmHtml(
      'dravel',
      u.dravel === true ? 'Turn Dravel off and restart?' : 'Turn Dravel on and restart?',
      'Restart',
    );
  }
  if (u.features?.autoReboot && u.autoReboot != null) {
    body += rowHtml(
      'Automatic restart',
      '',
      switchHtml('autoReboot', u.autoReboot === true, 'Automatic restart'),
    );
  }
  if (u.features?.zone && isObject(u.zone)) {
    const zones = [...ZONES];
    // A unit set to a region this page does not name keeps it shown, rather than seeming to
    // be in the first one of the list.
    if (!zones.some(([value]) => value === u.zone.value)) zones.push([u.zone.value, u.zone.name]);
    const options = zones.map(
      ([value, caption]) =>
        `<option value="${esc(value)}"${value === u.zone.value ? ' selected' : ''}>${esc(caption)}</option>`,
    );
    body += rowHtml(
      'Region',
      'Decides which channels are legal. Choose the one you are in.',
      `<select class="field" data-field="zone" data-key="zone" aria-label="Region">${options.join('')}</select>`,
    );
    if (state.confirm?.key === 'zone') {
      const caption = zones.find(([value]) => value === state.confirm.value)?.[1] ?? state.confirm.value;
      body += confirmHtml('zone', `Change region to ${caption}?`, 'Change region');
    }
  }
  body +=
    confirmHtml('reboot', 'Restart the unit now? Audio stops briefly.', 'Restart') ||
    '<div class="actions">' +
      '<button type="button" class="btn btn--danger" data-act="ask" data-value="reboot" data-key="reboot">Restart unit</button>' +
      '<button type="button" class="btn btn--quiet" data-act="remove" data-key="remove">Remove from list</button></div>';
  return section('Unit', body);
}

// --- Details ---

function detailsHtml(u) {
  const facts = [['Address', u.address]];
  if (u.interface) {
    const network =
      u.interface === 'Dante'
        ? u.interfaceConnected
          ? ', network connected'
          : ', network not connected'
        : '';
    facts.push(['Audio interface', `${u.interface}${network}`]);
  }
  if (u.linkMac) facts.push([u.kind === 'TX' ? 'Radio address' : 'Transmitter address', u.linkMac]);
  if (u.temperature) facts.push(['Temperature reading', u.temperature.raw]);
  if (u.firmware) facts.push(['Firmware', `Controller ${u.firmware.hmi}, radio ${u.firmware.kavrel}`]);
  const items = facts.map(([name, value]) => `<dt>${esc(name)}</dt><dd>${esc(value)}</dd>`);
  return section('Details', `<dl class="facts">${items.join('')}</dl>`);
}

// --- Controls ---

// Deleting from the remembered addresses every text that names the unit, so that it does not
// come back at the next start under the address it was typed as.
function removeUnit(u) {
  const names = new Set([u.address, u.id]);
  const known = state.known.filter((address) => !names.has(address));
  if (known.length !== state.known.length) {
    state.known = known;
    for (const name of names) state.knownSet.delete(name);
    save('kavrel.units', state.known);
  }
  api.invoke('remove_unit', { id: u.id }).catch((error) => toast(errorText(error), true));
}

// The units that follow a transmitter to a new channel drop out for a moment.
function followers(tx) {
  return [...state.units.values()].filter((u) => u.id !== tx.id && txOf(u)?.id === tx.id);
}

Object.assign(clicks, {
  channel: (el, u) => {
    if (!u) return;
    if (u.kind === 'TX') expect([u.id, ...followers(u).map((f) => f.id)]);
    apply(u.id, 'channel', Number(el.dataset.value));
  },
  mute: (el, u) => {
    if (u) apply(u.id, 'mute', u.mute !== true);
  },
  toggle: (el, u) => {
    if (!u) return;
    const field = el.dataset.field;
    const on = el.getAttribute('aria-checked') !== 'true';
    if (field === 'dravel') {
      ask('dravel', on, 'dravel');
      return;
    }
    if (field === 'linkingMode') expect([u.id]);
    apply(u.id, field, on);
  },
  'delay-unit': (el) => {
    if (!DELAY_UNITS.includes(el.dataset.value)) return;
    state.delayUnit = el.dataset.value;
    save('kavrel.delayUnit', state.delayUnit);
    render();
  },
  identify: (el, u) => {
    if (!u) return;
    state.identifying.set(u.id, Date.now() + IDENTIFY_MS);
    render();
    setTimeout(render, IDENTIFY_MS + 50);
    apply(u.id, 'identify');
  },
  unlink: async (el, u) => {
    if (!u) return;
    const tx = txOf(u);
    const unlinking = { id: u.id, from: tx ? label(tx) : 'its transmitter', done: false };
    state.unlinking = unlinking;
    expect([u.id]);
    render();
    const ok = await apply(u.id, 'unlink');
    if (state.unlinking !== unlinking) return;
    if (ok) unlinking.done = true;
    else state.unlinking = null;
    render();
  },
  remove: (el, u) => {
    if (u) removeUnit(u);
  },
  color: (el, u) => {
    if (!u || u.kind !== 'TX' || !COLORS.includes(el.dataset.value)) return;
    state.colors[colorKey(u)] = el.dataset.value;
    save('kavrel.colors', state.colors);
    render();
  },
  link: (el, u) => {
    if (u?.kind === 'TX') runLink(u);
  },
});

Object.assign(changes, {
  pick: (el, u) => {
    if (u.kind !== 'TX') return;
    if (state.linking?.txId !== u.id)
      state.linking = { txId: u.id, picked: new Set(), busy: false, message: '' };
    const picked = state.linking.picked;
    if (el.checked) picked.add(el.dataset.value);
    else picked.delete(el.dataset.value);
    state.linking.message = '';
    render();
  },
  'field:tpc': (el, u) => {
    // As the name field: the drawer is drawn, and the slider has the focus back for the next step.
    // Nothing is typed in it, so until it is used again it holds no redraws: the unit's answer
    // shows on it, and no note is left telling of the power it had.
    el.blur();
    focusSoon('tpc');
    state.settled = 'tpc';
    render();
    const value = Number.parseInt(el.value, 10);
    if (Number.isInteger(value)) apply(u.id, 'tpc', value);
  },
  'field:zone': (el, u) => {
    el.blur();
    ask('zone', Number(el.value), 'zone');
  },
  'key:name': async (el, u) => {
    const name = el.value.trim();
    if (!name || name === u.name) return;
    try {
      await api.invoke('rename_unit', { id: u.id, name });
    } catch (error) {
      toast(errorText(error), true);
    }
  },
});

inputs['key:delay'] = (el, u) => {
  if (u?.delay)
    state.delayDraft = { id: u.id, samples: u.delay.samples, unit: state.delayUnit, text: el.value };
};

// Where the slider stops: within the channel's range, so that a step from a power outside it
// goes to the range's nearest end; the value beside it and what it says follow.
inputs['field:tpc'] = (el) => {
  const value = Math.min(Math.max(Number(el.value), Number(el.dataset.min)), Number(el.dataset.max));
  if (Number(el.value) !== value) el.value = String(value);
  el.setAttribute('aria-valuetext', signed(value));
  const beside = $('#tpc-value');
  if (beside) {
    beside.textContent = signed(value);
    beside.classList.remove('slider__value--warn');
  }
};

submits.delay = async (form, u) => {
  if (!u) return;
  const field = form.querySelector('[data-key="delay"]');
  const unit = state.delayUnit;
  // A number field hands over an empty text for what it cannot read; that is no delay of 0.
  const samples = field.validity.badInput ? null : toSamples(field.value, unit);
  if (samples === null) {
    toast('Enter the delay as a number.', true);
    return;
  }
  if (samples > MAX_DELAY) {
    toast('The longest delay is 3 seconds (3000 ms).', true);
    return;
  }
  // The field, when it has the focus, gives it up so that the drawer is drawn, and then has it
  // back; Set keeps it.
  const from = document.activeElement === field ? 'delay' : 'delay-set';
  field.blur();
  focusSoon(from);
  render();
  if (await apply(u.id, 'delay', samples)) toast(`Delay set to ${formatDelay(samples, unit)}`);
};

Object.assign(confirmations, {
  reboot: async (value, u) => {
    if (u && (await apply(u.id, 'reboot'))) toast(`${label(u)} is restarting`);
  },
  dravel: async (value, u) => {
    if (u && (await apply(u.id, 'dravel', value === true))) {
      toast(`${label(u)} is restarting with Dravel ${value === true ? 'on' : 'off'}`);
    }
  },
  zone: async (value, u) => {
    if (u) await apply(u.id, 'zone', value);
  },
});
