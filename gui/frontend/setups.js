// Saved setups, a section of the page's script (frame.js lists them).
//
// Named snapshots of how the responding units are set up, restored later.
'use strict';

function liveUnits() {
  return [...state.units.values()].filter((u) => u.online && KIND[u.kind] !== undefined);
}

// What a setup keeps of each live unit. Region and Dravel mode are never kept: both restart
// the unit and decide what is legal where it stands.
function snapshot() {
  return liveUnits().map((u) => {
    const entry = { kind: u.kind, name: u.name ?? null, address: u.address };
    if (u.kind === 'TX') {
      entry.radio = u.linkMac ?? null;
      entry.channel = u.channel ?? null;
    }
    if (u.tpc != null) entry.tpc = u.tpc;
    if (u.features?.mute && u.mute != null) entry.mute = u.mute;
    if (isReceiver(u)) {
      const tx = txOf(u);
      entry.link =
        u.link === 'linked' && u.linkMac ? { radio: u.linkMac, name: tx ? label(tx) : null } : null;
      if (u.delay) entry.delay = { samples: u.delay.samples, active: u.delay.active };
      if (u.features?.rxAttenuator && u.rxAttenuator != null) entry.rxAttenuator = u.rxAttenuator;
    }
    return entry;
  });
}

// Finds each saved unit among the live ones and works out its changes. Transmitters are
// matched first, so that they claim their units before the receivers look for theirs.
function kitPlan(kit) {
  const live = liveUnits();
  const claimed = new Set();
  const matched = new Map(); // entry -> live unit
  const entries = [...kit.units.filter((e) => e.kind === 'TX'), ...kit.units.filter((e) => e.kind !== 'TX')];
  for (const entry of entries) {
    const pool = live.filter((u) => !claimed.has(u.id) && u.kind === entry.kind);
    const unit =
      (entry.radio ? pool.find((u) => u.linkMac === entry.radio) : undefined) ??
      (entry.name ? pool.find((u) => u.name === entry.name) : undefined) ??
      pool.find((u) => u.address === entry.address);
    if (unit) {
      claimed.add(unit.id);
      matched.set(entry, unit);
    }
  }
  const liveTx = live.filter((u) => u.kind === 'TX');
  const txFor = (link) => {
    const entry = kit.units.find((e) => e.kind === 'TX' && e.radio && e.radio === link.radio);
    return (
      (entry && matched.get(entry)) ??
      liveTx.find((u) => u.linkMac === link.radio) ??
      (link.name ? liveTx.find((u) => u.name === link.name) : undefined) ??
      null
    );
  };
  const rows = entries.map((entry) => {
    const unit = matched.get(entry) ?? null;
    return { entry, unit, changes: unit ? changesFor(entry, unit, txFor) : [] };
  });
  return { rows, others: live.filter((u) => !claimed.has(u.id)) };
}

function changesFor(s, u, txFor) {
  const list = [];
  const channels = Array.isArray(u.channels) ? u.channels : [];
  if (s.name && s.name !== u.name) list.push({ type: 'rename', value: s.name, text: `Name: ${s.name}` });
  let channel = u.channel;
  if (u.kind === 'TX' && s.channel != null && s.channel !== u.channel) {
    if (channels.some((c) => c.channel === s.channel && c.allowed)) {
      list.push({ type: 'channel', value: s.channel, text: `Channel ${u.channel ?? '–'} → ${s.channel}` });
      channel = s.channel;
    } else {
      list.push({
        type: 'channel',
        skip: true,
        text: `Channel ${s.channel} is not allowed in this unit's region${u.zone ? ` (${u.zone.name})` : ''}`,
      });
    }
  }
  if (s.tpc != null && u.tpc != null && s.tpc !== u.tpc) {
    const range = channels.find((c) => c.channel === channel)?.tpc;
    if (Array.isArray(range) && s.tpc >= range[0] && s.tpc <= range[1]) {
      list.push({ type: 'tpc', value: s.tpc, text: `Power ${signed(u.tpc)} → ${signed(s.tpc)}` });
    } else {
      list.push({
        type: 'tpc',
        skip: true,
        text: `Power ${signed(s.tpc)} is not available on channel ${channel} here`,
      });
    }
  }
  if (isReceiver(u)) {
    if (s.link) {
      const tx = txFor(s.link);
      if (!tx) {
        list.push({
          type: 'link',
          skip: true,
          text: `Its transmitter${s.link.name ? `, ${s.link.name},` : ''} is not here`,
        });
      } else if (!(u.link === 'linked' && u.linkMac && u.linkMac === tx.linkMac)) {
        list.push({ type: 'link', tx, text: `Link to ${label(tx)}` });
      }
    } else if (u.link === 'linked') {
      const tx = txOf(u);
      list.push({ type: 'unlink', text: `Unlink${tx ? ` from ${label(tx)}` : ''}` });
    }
    if (s.delay && u.delay) {
      const moved = s.delay.samples !== u.delay.samples;
      if (moved) {
        const from = formatDelay(u.delay.samples, state.delayUnit);
        list.push({
          type: 'delay',
          value: s.delay.samples,
          text: `Delay ${from} → ${formatDelay(s.delay.samples, state.delayUnit)}`,
        });
      }
      // Setting a delay may switch it on, so its state is sent again after every change.
      if (moved || s.delay.active !== u.delay.active) {
        list.push({
          type: 'delayActive',
          value: s.delay.active,
          text: `Delay ${s.delay.active ? 'on' : 'off'}`,
          quiet: s.delay.active === u.delay.active,
        });
      }
    }
    if (s.rxAttenuator != null && u.rxAttenuator != null && s.rxAttenuator !== u.rxAttenuator) {
      list.push({
        type: 'rxAttenuator',
        value: s.rxAttenuator,
        text: `Input attenuator ${s.rxAttenuator ? 'on' : 'off'}`,
      });
    }
  }
  if (s.mute != null && u.features?.mute && u.mute != null && s.mute !== u.mute) {
    list.push({ type: 'mute', value: s.mute, text: s.mute ? 'Mute audio' : 'Unmute audio' });
  }
  return list;
}

const shownChanges = (row) => row.changes.filter((c) => !c.quiet);
const toMake = (row) => row.changes.filter((c) => !c.skip);

const SAVED_AT = new Intl.DateTimeFormat([], {
  day: 'numeric',
  month: 'short',
  hour: '2-digit',
  minute: '2-digit',
});

function when(time) {
  return SAVED_AT.format(new Date(time));
}

// `from` is the control the save came from, which a question to replace gives the focus back to.
function saveKit(replace, from = null) {
  const k = state.setupPanel;
  const name = k.name.trim();
  if (!name) {
    toast('Give the setup a name.', true);
    return;
  }
  const units = snapshot();
  if (!units.length) {
    toast('No units are responding, so there is nothing to save.', true);
    return;
  }
  const at = state.setups.findIndex((kit) => kit.name === name);
  if (at >= 0 && !replace) {
    ask('kit-replace', undefined, from);
    return;
  }
  const kit = { name, at: Date.now(), units };
  storeKit(kit, at >= 0 ? state.setups[at] : null);
  if (at >= 0) state.setups[at] = kit;
  else state.setups.unshift(kit);
  Object.assign(k, { name: '', open: null, results: null });
  toast(`Saved “${name}” with ${plural(units.length, 'unit', 'units')}`);
  render();
}

// Makes the changes in four passes over the rows: names, then what moves the radio (channel,
// power, unlinking), then links, one call per transmitter, then the audio settings, which a
// receiver keeps across a new link.
async function runKit(kit) {
  const { rows } = kitPlan(kit);
  const work = rows.filter((row) => row.unit && toMake(row).length);
  if (!work.length) return;
  const k = state.setupPanel;
  k.busy = true;
  k.results = null;
  render();
  const dropping = new Set();
  for (const row of work) {
    dropping.add(row.unit.id);
    for (const c of toMake(row)) {
      if (c.type === 'channel') for (const f of followers(row.unit)) dropping.add(f.id);
      if (c.type === 'link') dropping.add(c.tx.id);
    }
  }
  expect([...dropping]);
  const done = new Map(work.map((row) => [row, { label: label(row.unit), made: [], failed: [] }]));
  const made = (row, c) => {
    if (!c.quiet) done.get(row).made.push(c.text);
  };
  const failed = (row, c, why) => done.get(row).failed.push(`${c.text}: ${why}`);
  const pass = async (types, send) => {
    for (const row of work) {
      for (const c of toMake(row)) {
        if (!types.includes(c.type)) continue;
        try {
          await send(row, c);
          made(row, c);
        } catch (error) {
          failed(row, c, errorText(error));
        }
      }
    }
  };
  const action = (row, c) =>
    api.invoke('apply', {
      id: row.unit.id,
      action: c.value === undefined ? { type: c.type } : { type: c.type, value: c.value },
    });
  await pass(['rename'], (row, c) => api.invoke('rename_unit', { id: row.unit.id, name: c.value }));
  await pass(['channel', 'tpc', 'unlink'], action);
  const links = new Map(); // transmitter id -> [row, change], in the order transmitters first appear
  for (const row of work) {
    for (const c of toMake(row)) {
      if (c.type !== 'link') continue;
      if (!links.has(c.tx.id)) links.set(c.tx.id, []);
      links.get(c.tx.id).push([row, c]);
    }
  }
  for (const [tx, group] of links) {
    try {
      const outcomes = await api.invoke('link_units', { tx, receivers: group.map(([row]) => row.unit.id) });
      const list = Array.isArray(outcomes) ? outcomes : [];
      for (const [row, c] of group) {
        const outcome = list.find((o) => isObject(o) && o.id === row.unit.id);
        if (outcome?.linked === true) made(row, c);
        else failed(row, c, 'did not link; check it is switched on and in range');
      }
    } catch (error) {
      for (const [row, c] of group) failed(row, c, errorText(error));
    }
  }
  await pass(['delay', 'delayActive', 'rxAttenuator', 'mute'], action);
  k.results = work.map((row) => {
    const { label: name, made: ok, failed: bad } = done.get(row);
    return { name, ok: !bad.length, text: sentence([...ok, ...bad].join('; ')) };
  });
  k.busy = false;
  const failedUnits = k.results.filter((r) => !r.ok).length;
  if (failedUnits) toast(`${plural(failedUnits, 'unit', 'units')} not fully restored`, true);
  else toast(`Restored “${kit.name}”`);
  state.revealKey = 'results';
  render();
}

function kitsHtml() {
  const k = state.setupPanel;
  const live = liveUnits().length;
  const off = k.busy ? ' disabled' : '';
  const saveBody =
    '<form class="field-row" data-form="kit-save" novalidate>' +
    `<input class="field" data-key="kit-name" placeholder="Name, such as Main hall" aria-label="Setup name"${mostAttr(60)} ` +
    `spellcheck="false" autocomplete="off" value="${esc(k.name)}"${off}>` +
    `<button type="submit" class="btn" data-key="kit-save"${!live || k.busy ? ' disabled' : ''}>Save</button></form>` +
    confirmHtml('kit-replace', `Replace the saved setup “${k.name.trim()}”?`, 'Replace') +
    noteHtml(
      esc(
        live
          ? `Keeps the names, channels, transmit power, delays, input attenuators, mute and links of the ${plural(live, 'unit', 'units')} responding now. Region and Dravel are left alone.`
          : 'No units are responding. Find or add units first.',
      ),
    );
  const items = state.setups.map((kit, i) => {
    const controls =
      state.confirm?.key === 'kit-delete' && state.confirm.value === i
        ? confirmHtml('kit-delete', '', 'Delete', `Delete the saved setup “${kit.name}”?`)
        : `<button type="button" class="btn btn--quiet btn--small" data-act="kit-open" data-value="${i}" data-key="kit-open-${i}" aria-label="${esc(`Restore ${kit.name}…`)}" aria-pressed="${k.open === i}"${off}>Restore…</button>` +
          `<button type="button" class="btn btn--quiet btn--small" data-act="kit-delete" data-value="${i}" data-key="kit-delete-${i}" aria-label="${esc(`Delete ${kit.name}`)}"${off}>Delete</button>`;
    return (
      `<li class="kitlist__item"><span class="kitlist__text"><span class="kitlist__name">${esc(kit.name)}</span>` +
      `<span class="kitlist__meta">${esc(`${plural(kit.units.length, 'unit', 'units')}, saved ${when(kit.at)}`)}</span></span>${controls}</li>`
    );
  });
  const open = k.open !== null ? state.setups[k.open] : undefined;
  return (
    drawerHeadHtml(
      'Several units at once',
      'Setups',
      'Save how the system is set up now, and put it back later.',
    ) +
    section('Save this setup', saveBody) +
    section(
      'Saved setups',
      (items.length ? `<ul class="kitlist">${items.join('')}</ul>` : noteHtml('None yet.')) +
        unreadKitsHtml(),
    ) +
    (open ? restoreHtml(open) : '')
  );
}

function unreadKitsHtml() {
  const n = unreadKits();
  if (!n) return '';
  return noteHtml(esc(unreadKitsText(n)), 'warn');
}

const unreadKitsText = (n) =>
  `${plural(n, 'saved setup', 'saved setups')} could not be read. ` +
  `${n === 1 ? 'It is kept as it was' : 'They are kept as they were'}, and saving keeps ${n === 1 ? 'it' : 'them'}.`;

function restoreHtml(kit) {
  const k = state.setupPanel;
  const { rows, others } = kitPlan(kit);
  const n = rows.reduce((sum, row) => sum + row.changes.filter((c) => !c.skip && !c.quiet).length, 0);
  let body =
    `<div class="section__head"><h3 class="section__title">${esc(`Restore “${kit.name}”`)}</h3>` +
    `<button type="button" class="link-btn" data-act="kit-close" data-key="kit-close" aria-label="${esc(`Close the restore of ${kit.name}`)}"${k.busy ? ' disabled' : ''}>Close</button></div>`;
  const blocks = rows.map((row) => {
    const { entry, unit } = row;
    const shown = shownChanges(row);
    const name = unit ? label(unit) : entry.name || entry.address;
    let inner;
    let modifier = '';
    if (!unit) {
      inner = '<p class="kitrow__note">Not found: not responding, or not on this network.</p>';
      modifier = ' kitrow--missing';
    } else if (shown.length) {
      const items = shown.map((c) =>
        c.skip ? `<li class="kitrow__skip">${esc(c.text)}; left as it is</li>` : `<li>${esc(c.text)}</li>`,
      );
      inner = `<ul class="kitrow__changes">${items.join('')}</ul>`;
    } else {
      inner = '<p class="kitrow__note">Already matches.</p>';
      modifier = ' kitrow--same';
    }
    return (
      `<div class="kitrow${modifier}"><span class="kitrow__name">${esc(name)}</span> ` +
      `<span class="row__hint">${esc(entry.kind)}</span>${inner}</div>`
    );
  });
  body += `<div class="kitrows">${blocks.join('')}</div>`;
  if (others.length) body += noteHtml(esc(`Not in this setup, left as they are: ${names(others)}.`));
  const planned = new Map();
  for (const row of rows) {
    for (const c of row.changes) if (c.type === 'channel' && !c.skip) planned.set(row.unit.id, c.value);
  }
  const byChannel = new Map();
  for (const tx of txList()) {
    if (!tx.online) continue;
    const channel = planned.get(tx.id) ?? tx.channel;
    if (channel == null) continue;
    if (!byChannel.has(channel)) byChannel.set(channel, []);
    byChannel.get(channel).push(tx);
  }
  for (const [channel, group] of byChannel) {
    if (group.length > 1) body += noteHtml(esc(`${names(group)} would share channel ${channel}.`), 'warn');
  }
  // The button keeps the focus after the restore, and the results below describe it.
  const told = k.results ? ' aria-describedby="kit-results"' : '';
  body +=
    confirmHtml(
      'kit-apply',
      `Make ${plural(n, 'change', 'changes')}? Linking takes the receivers involved off the air for a few seconds.`,
      'Restore',
    ) ||
    `<div class="actions"><button type="button" class="btn" data-act="ask" data-value="kit-apply" data-key="kit-apply"${told}${busyAttr(!n || k.busy)}>` +
      `${k.busy ? 'Restoring…' : n ? `Make ${plural(n, 'change', 'changes')}` : 'Nothing to change'}</button></div>`;
  if (k.results) {
    const results = k.results.map(
      (r) =>
        `<div class="result${r.ok ? '' : ' result--failed'}"><span class="result__name">${esc(r.name)}</span> ` +
        `<span class="result__text">${esc(r.text)}</span></div>`,
    );
    body += `<div class="results" data-key="results" id="kit-results">${results.join('')}</div>`;
  }
  // Escape inside the preview closes the preview, not the panel.
  return `<section class="section" data-escape="kit-close">${body}</section>`;
}

Object.assign(clicks, {
  'kit-open': (el) => {
    const i = Number(el.dataset.value);
    if (!Number.isInteger(i) || !state.setups[i]) return;
    Object.assign(state.setupPanel, { open: i, results: null });
    state.confirm = null;
    focusSoon('kit-close');
    render();
  },
  'kit-close': () => {
    // Back to the Restore… that opened the preview.
    if (state.setupPanel.open !== null) focusSoon(`kit-open-${state.setupPanel.open}`);
    Object.assign(state.setupPanel, { open: null, results: null });
    state.confirm = null;
    render();
  },
  'kit-delete': (el) => ask('kit-delete', Number(el.dataset.value), el.dataset.key),
});

inputs['key:kit-name'] = (el) => {
  state.setupPanel.name = el.value;
  withdraw('kit-replace');
};

// The name field gives up the focus so that the panel is drawn anew (emptied, or asking to
// replace), and then has it back, as the Save button keeps it.
submits['kit-save'] = () => {
  const from = document.activeElement?.dataset.key ?? 'kit-name';
  document.activeElement?.blur();
  focusSoon(from);
  saveKit(false, from);
  render();
};

Object.assign(confirmations, {
  'kit-replace': () => saveKit(true),
  'kit-apply': () => {
    const kit = state.setupPanel.open !== null ? state.setups[state.setupPanel.open] : undefined;
    return kit ? runKit(kit) : undefined;
  },
  'kit-delete': (i) => {
    if (!Number.isInteger(i) || !state.setups[i]) return;
    unstoreKit(state.setups[i]);
    state.setups.splice(i, 1);
    const k = state.setupPanel;
    if (k.open === i) Object.assign(k, { open: null, results: null });
    else if (k.open !== null && k.open > i) k.open--;
    render();
  },
});
