// The Wi-Fi panels, a section of the page's script (frame.js lists them).
//
// The open unit's Wi-Fi module in its drawer, and the same networks and access point password
// for several units at once in the Wi-Fi setup panel.
'use strict';

const MAX_PASS = 63;
const MIN_PASS = 8;
const MOST_SSID_BYTES = 32;
const chars = (text) => [...text].length;

// Why a Wi-Fi module would refuse a password, in the page's words, with `whose` naming the
// password; null when it takes it. The page says so before anything is sent.
function passwordRefusal(pass, whose = 'The password') {
  const n = chars(pass);
  if (n < MIN_PASS || n > MAX_PASS) return `${whose} must be 8 to 63 characters.`;
  if (!/^[\x20-\x7e]*$/.test(pass))
    return `${whose} may only hold unaccented letters, digits, blanks and the symbols of a plain keyboard.`;
  return null;
}

// The forms of the open unit's Wi-Fi section; another unit's section starts them afresh, so a
// password typed for one unit never stands in another's form.
function wform(id) {
  if (state.wifiForms?.id !== id) state.wifiForms = blankForms(id);
  return state.wifiForms;
}

function blankForms(id) {
  return {
    id,
    mode: null,
    ssid: '',
    pass: '',
    open: false,
    apPass: '',
    busy: false,
    note: null,
    noteError: false,
    nearby: null,
    scanning: false,
  };
}

async function loadWifi(id) {
  const before = state.wifiModules.get(id) ?? { view: null, error: null, restarting: false };
  state.wifiModules.set(id, { ...before, loading: true });
  render();
  let entry;
  try {
    const view = await api.invoke('wifi_status', { id });
    entry = isObject(view)
      ? { loading: false, view, error: null, restarting: false }
      : {
          loading: false,
          view: before.view,
          error: 'The back end gave no Wi-Fi reading.',
          restarting: false,
        };
  } catch (error) {
    entry = { loading: false, view: before.view, error: errorText(error), restarting: false };
  }
  state.wifiModules.set(id, entry);
  render();
}

// The open unit's Wi-Fi section shows once the unit is online: when it is opened online, or
// comes online while open, the section takes the unit's forms and, the first time, its module
// is read. Later openings show what was read, until Refresh or a change reads it again, or the
// setup panel forgets it. Drawing the section reads the state and starts nothing.
function prepareWifi() {
  const u = selectedUnit();
  if (!u?.online) return;
  wform(u.id);
  if (!state.wifiModules.has(u.id)) loadWifi(u.id);
}

function wifiSectionHtml(u) {
  const entry = state.wifiModules.get(u.id) ?? { loading: false, view: null, error: null, restarting: false };
  const wf = state.wifiForms?.id === u.id ? state.wifiForms : blankForms(u.id);
  const head =
    '<div class="section__head"><h3 class="section__title">Wi-Fi</h3>' +
    `<button type="button" class="link-btn link-btn--quiet" data-act="wifi-refresh" data-key="wifi-refresh"${busyAttr(entry.loading || wf.busy)}>` +
    `${entry.loading ? 'Reading…' : 'Refresh'}</button></div>`;
  const status = entry.restarting
    ? noteHtml('The Wi-Fi module is restarting. Its settings are read again in about 20 seconds.')
    : entry.error
      ? noteHtml(esc(entry.error), 'warn')
      : '';
  const view = entry.view;
  if (!view) return section('', head + (status || noteHtml("Reading the unit's Wi-Fi module…")));
  return section(
    '',
    head + status + accessPointHtml(view, wf) + networksHtml(view, wf) + restartWifiHtml(wf),
  );
}

function accessPointHtml(view, wf) {
  const ssid = isText(view.apSsid) ? view.apSsid : null;
  const security =
    view.apSecured === true
      ? 'Password protected'
      : view.apSecured === false
        ? 'Open, no password'
        : 'Security unknown';
  let html = rowHtml(
    'Own access point',
    `${ssid ?? 'Name unknown'}${view.apVisible === false ? ', hidden' : ''}`,
    `<span class="row__value">${security}</span>`,
  );
  const busy = busyAttr(wf.busy);
  const asking = confirmHtml(
    'wifi-open',
    `Remove the password from ${ssid ?? 'this access point'}?`,
    'Remove password',
  );
  if (asking) {
    html += asking;
  } else if (wf.mode === 'ap') {
    html +=
      '<form class="wifi-form" data-form="wifi-ap" novalidate>' +
      `<label class="wifi-form__label" for="wifi-ap-pass">New password for ${esc(ssid ?? 'the access point')}</label>` +
      `<input class="field" id="wifi-ap-pass" type="password" data-key="wifi-ap-pass" data-wf="apPass"${mostAttr(MAX_PASS)} ` +
      `autocomplete="new-password" spellcheck="false" value="${esc(wf.apPass)}">` +
      noteHtml(
        '8 to 63 characters. It takes effect at once. Keep it safe: without it, the unit can only be reached through one of its saved networks.' +
          (view.viaOwnAp === true
            ? ' This computer is joined to this access point, so it will be disconnected; rejoin with the new password.'
            : ''),
      ) +
      '<div class="actions">' +
      `<button type="submit" class="btn" data-key="wifi-ap-save"${busy}>${wf.busy ? 'Saving…' : 'Set password'}</button>` +
      '<button type="button" class="btn btn--quiet" data-act="wifi-cancel" data-key="wifi-ap-cancel">Cancel</button></div></form>';
  } else {
    const secured = view.apSecured === true;
    html +=
      '<div class="actions">' +
      `<button type="button" class="btn btn--quiet btn--small" data-act="wifi-ap" data-key="wifi-ap"${busy}>${secured ? 'Change password' : 'Set a password'}</button>` +
      (secured
        ? `<button type="button" class="btn btn--quiet btn--small" data-act="ask" data-value="wifi-open" data-key="wifi-open"${busy}>Remove password</button>`
        : '') +
      '</div>';
  }
  return html;
}

function networksHtml(view, wf) {
  const saved = Array.isArray(view.saved) ? view.saved.map(String) : [];
  const max = Number.isInteger(view.maxSaved) ? view.maxSaved : MAX_NETWORKS;
  const busy = busyAttr(wf.busy);
  let html = rowHtml(
    'Network',
    'The Wi-Fi network the unit has joined',
    `<span class="row__value">${esc(view.connectedTo ?? 'Not connected')}</span>`,
    true,
  );
  html +=
    '<div class="section__head"><h4 class="section__subtitle">Saved networks</h4>' +
    `<span class="row__hint">${saved.length} of ${esc(max)}</span></div>`;
  if (saved.length) {
    const items = saved.map((name, i) => {
      const asking = state.confirm?.key === 'wifi-forget' && state.confirm.value === name;
      const control = asking
        ? confirmHtml('wifi-forget', '', 'Forget', `Forget ${name}?`)
        : `<button type="button" class="btn btn--quiet btn--small" data-act="wifi-forget" data-value="${esc(name)}" data-key="wifi-forget-${i}" aria-label="${esc(`Forget ${name}`)}"${busy}>Forget</button>`;
      return (
        `<li class="netlist__item"><span class="netlist__name">${esc(name)}</span>` +
        `${name === view.connectedTo ? '<span class="netlist__hint">Connected</span>' : ''}${control}</li>`
      );
    });
    html += `<ul class="netlist">${items.join('')}</ul>`;
  } else {
    html += noteHtml('None. The unit only offers its own access point.');
  }
  const full = saved.length >= max;
  if (wf.mode === 'add') {
    html += addFormHtml(wf);
  } else {
    html += `<div class="actions"><button type="button" class="btn btn--quiet btn--small" data-act="wifi-add" data-key="wifi-add"${busyAttr(wf.busy || full)}>Add a network</button></div>`;
    if (full) html += noteHtml(esc(`A unit keeps at most ${max} networks. Forget one to add another.`));
  }
  html += noteHtml(
    'The unit joins the first saved network it finds; there is no order of preference. Its Wi-Fi works on 2.4 GHz only.',
  );
  if (wf.note) html += noteHtml(esc(wf.note), wf.noteError ? 'warn' : '');
  return html;
}

function addFormHtml(wf) {
  let nearby = '';
  if (Array.isArray(wf.nearby)) {
    nearby = wf.nearby.length
      ? `<div class="netlist">${wf.nearby.map(nearbyHtml).join('')}</div>`
      : noteHtml('The unit sees no networks.', 'tight');
  }
  return (
    '<form class="wifi-form" data-form="wifi-add" novalidate>' +
    '<div class="field-row">' +
    `<input class="field" data-key="wifi-ssid" data-wf="ssid" placeholder="Network name" aria-label="Network name"${mostAttr(MOST_SSID_BYTES, true)} ` +
    `spellcheck="false" autocomplete="off" value="${esc(wf.ssid)}">` +
    `<button type="button" class="btn btn--quiet" data-act="wifi-scan" data-key="wifi-scan"${busyAttr(wf.scanning || wf.busy)}>` +
    `${wf.scanning ? 'Scanning…' : 'Scan'}</button></div>` +
    nearby +
    `<input class="field" type="password" data-key="wifi-pass" data-wf="pass"${mostAttr(MAX_PASS)} ` +
    `placeholder="${wf.open ? 'No password' : 'Password'}" aria-label="Network password" autocomplete="new-password" ` +
    `spellcheck="false" value="${esc(wf.pass)}"${wf.open ? ' disabled' : ''}>` +
    `<label class="check"><input type="checkbox" data-act="wifi-open-net" data-key="wifi-open-net"${wf.open ? ' checked' : ''}> Open network, no password</label>` +
    '<div class="actions">' +
    `<button type="submit" class="btn" data-key="wifi-add-save"${busyAttr(wf.busy)}>${wf.busy ? 'Saving…' : 'Save and restart Wi-Fi'}</button>` +
    '<button type="button" class="btn btn--quiet" data-act="wifi-cancel" data-key="wifi-add-cancel">Cancel</button></div></form>'
  );
}

function nearbyHtml(n, i) {
  if (!isObject(n)) return '';
  const meta = [];
  if (n.secured !== true) meta.push('open');
  if (Number.isFinite(n.rssi)) meta.push(`${n.rssi} dBm`);
  if (Number.isFinite(n.channel)) meta.push(`channel ${n.channel}`);
  return (
    `<button type="button" class="nearby" data-act="wifi-pick-net" data-value="${esc(n.ssid)}" ` +
    `data-secured="${n.secured === true}" data-key="wifi-near-${i}"><span>${esc(n.ssid)}</span>` +
    `<span class="nearby__meta">${esc(meta.join(', '))}</span></button>`
  );
}

function restartWifiHtml(wf) {
  return (
    confirmHtml(
      'wifi-restart',
      'Restart the Wi-Fi module? The app loses contact for about 20 seconds.',
      'Restart Wi-Fi',
    ) ||
    `<div class="actions"><button type="button" class="btn btn--quiet" data-act="ask" data-value="wifi-restart" data-key="wifi-restart"${busyAttr(wf.busy)}>Restart Wi-Fi module</button></div>`
  );
}

// The outcome of one unit in a few words.
function outcomeText(o, plan) {
  if (o.error) return String(o.error);
  const parts = [];
  if (plan.add) parts.push(`saved ${String(plan.add.ssid).trim()}`);
  if (plan.forget != null) {
    parts.push(
      o.leaving === plan.forget ? `forgot ${plan.forget}, the network it was on` : `forgot ${plan.forget}`,
    );
  }
  if (plan.networks && Array.isArray(o.saved)) parts.push(`networks: ${o.saved.join(', ')}`);
  if (plan.apPassphrase != null) {
    parts.push(
      o.disconnected === true
        ? 'access point password set; this computer was disconnected'
        : 'access point password set',
    );
  }
  if (plan.apOpen) parts.push('access point password removed');
  if (o.leaving && o.leaving !== plan.forget) parts.push(`it will leave ${o.leaving}`);
  if (o.restart === 'restarted') parts.push('Wi-Fi restarting');
  else if (o.restart === 'needsManual') {
    parts.push(
      'rejoin its access point with the new password, then restart its Wi-Fi module (or switch the unit off and on)',
    );
  } else if (o.restart === 'failed') {
    parts.push(
      `the Wi-Fi module did not restart (${o.restartError}); if the unit does not join the network, switch it off and on`,
    );
  }
  return sentence(parts.join('; '));
}

async function wifiChange(u, plan, onSuccess) {
  const wf = wform(u.id);
  wf.busy = true;
  wf.note = null;
  wf.noteError = false;
  state.confirm = null;
  // The app reaches the unit over Wi-Fi, so a change there may cut it off for a moment.
  expect([u.id]);
  render();
  try {
    const outcomes = await api.invoke('wifi_apply', { ids: [u.id], plan });
    const o = Array.isArray(outcomes) && isObject(outcomes[0]) ? outcomes[0] : null;
    if (!o) throw 'The back end gave no outcome for this unit.';
    wf.note = outcomeText(o, plan);
    wf.noteError = Boolean(o.error);
    say(wf.note);
    if (!o.error) {
      onSuccess?.(wf);
      const entry = state.wifiModules.get(u.id);
      if (entry?.view && Array.isArray(o.saved)) entry.view = { ...entry.view, saved: o.saved };
      refreshWifiAfter(u, o.restart === 'restarted', o.disconnected === true);
    }
  } catch (error) {
    wf.note = errorText(error);
    wf.noteError = true;
    say(wf.note);
  }
  wf.busy = false;
  render();
}

// A computer cut off from the unit's access point cannot read it; a restarted module is read
// once it is back, and then its "Wi-Fi restarting" note is out of date.
function refreshWifiAfter(u, restarted, disconnected) {
  if (disconnected) return;
  if (!restarted) {
    loadWifi(u.id);
    return;
  }
  const entry = state.wifiModules.get(u.id) ?? { loading: false, view: null, error: null };
  state.wifiModules.set(u.id, { ...entry, restarting: true });
  const forms = state.wifiForms?.id === u.id ? state.wifiForms : null;
  const note = forms?.note ?? null;
  setTimeout(
    async () => {
      await loadWifi(u.id);
      if (
        note !== null &&
        state.wifiForms?.id === u.id &&
        state.wifiForms.note === note &&
        !state.wifiModules.get(u.id)?.error
      ) {
        state.wifiForms.note = null;
        render();
      }
    },
    u.demo ? 400 : WIFI_RESTART_MS,
  );
}

async function scanWifi(u) {
  const wf = wform(u.id);
  wf.scanning = true;
  render();
  try {
    const list = await api.invoke('wifi_scan', { id: u.id });
    wf.nearby = Array.isArray(list) ? list.filter((n) => isObject(n) && isText(n.ssid)) : [];
    say(
      wf.nearby.length
        ? `The unit sees ${plural(wf.nearby.length, 'network', 'networks')}, listed under the name field.`
        : 'The unit sees no networks.',
    );
  } catch (error) {
    wf.note = errorText(error);
    wf.noteError = true;
    say(wf.note);
  }
  wf.scanning = false;
  render();
}

async function restartWifi(u) {
  expect([u.id]);
  try {
    await api.invoke('wifi_restart', { id: u.id });
    toast(`${label(u)}: Wi-Fi module restarting`);
    refreshWifiAfter(u, true, false);
  } catch (error) {
    toast(errorText(error), true);
  }
  render();
}

// A form's field gives up the focus, so that the drawer redraws, and the form's busy button
// takes it. Once the form is done and gone, the button that opened it takes the focus, when the
// busy button still had it.
function saving(button) {
  document.activeElement?.blur();
  focusSoon(button);
}

function formDone(button, opener) {
  if (document.activeElement?.dataset.key === button) focusSoon(opener);
}

function clearForms(wf) {
  Object.assign(wf, { mode: null, ssid: '', pass: '', open: false, apPass: '', nearby: null });
}

// A form given up gives the focus to the button that opened it; a field of the form lets go
// first, or the drawer would not be drawn.
function closeWifiForm(u) {
  const wf = wform(u.id);
  const opener = wf.mode === 'ap' ? 'wifi-ap' : 'wifi-add';
  clearForms(wf);
  saving(opener);
  render();
}

Object.assign(clicks, {
  // Refresh keeps the focus; a read that fails is said, as the warning it writes above.
  'wifi-refresh': async (el, u) => {
    if (!u) return;
    await loadWifi(u.id);
    const error = state.wifiModules.get(u.id)?.error;
    if (error) say(error);
  },
  'wifi-add': (el, u) => {
    if (!u) return;
    Object.assign(wform(u.id), { mode: 'add', note: null });
    focusSoon('wifi-ssid');
    render();
  },
  'wifi-ap': (el, u) => {
    if (!u) return;
    Object.assign(wform(u.id), { mode: 'ap', note: null });
    focusSoon('wifi-ap-pass');
    render();
  },
  'wifi-cancel': (el, u) => {
    if (u) closeWifiForm(u);
  },
  'wifi-scan': (el, u) => {
    if (u) scanWifi(u);
  },
  'wifi-pick-net': (el, u) => {
    if (!u) return;
    const wf = wform(u.id);
    wf.ssid = el.dataset.value ?? '';
    wf.open = el.dataset.secured !== 'true';
    if (wf.open) wf.pass = '';
    focusSoon(wf.open ? 'wifi-add-save' : 'wifi-pass');
    render();
  },
  'wifi-forget': (el) => ask('wifi-forget', el.dataset.value ?? '', el.dataset.key),
});

changes['wifi-open-net'] = (el, u) => {
  const wf = wform(u.id);
  wf.open = el.checked;
  if (wf.open) wf.pass = '';
  render();
};

// Typed text is kept at once, so no redraw can lose it.
for (const field of ['ssid', 'pass', 'apPass']) {
  inputs[`wf:${field}`] = (el, u) => {
    if (u) wform(u.id)[field] = el.value;
  };
}

submits['wifi-add'] = (form, u) => {
  if (!u) return;
  const wf = wform(u.id);
  if (!wf.ssid.trim()) {
    toast("Enter the network's name.", true);
    return;
  }
  if (!wf.open && !wf.pass) {
    toast("Enter the network's password, or mark it as open.", true);
    return;
  }
  const refusal = wf.open ? null : passwordRefusal(wf.pass);
  if (refusal) {
    toast(refusal, true);
    return;
  }
  saving('wifi-add-save');
  const add = wf.open ? { ssid: wf.ssid, open: true } : { ssid: wf.ssid, passphrase: wf.pass };
  wifiChange(u, { add }, (forms) => {
    clearForms(forms);
    formDone('wifi-add-save', 'wifi-add');
  });
};

submits['wifi-ap'] = (form, u) => {
  if (!u) return;
  const wf = wform(u.id);
  const refusal = passwordRefusal(wf.apPass);
  if (refusal) {
    toast(refusal, true);
    return;
  }
  saving('wifi-ap-save');
  wifiChange(u, { apPassphrase: wf.apPass }, (forms) => {
    Object.assign(forms, { mode: null, apPass: '' });
    formDone('wifi-ap-save', 'wifi-ap');
  });
};

Object.assign(confirmations, {
  'wifi-forget': (value, u) => (u ? wifiChange(u, { forget: value }) : undefined),
  'wifi-open': (value, u) => (u ? wifiChange(u, { apOpen: true }) : undefined),
  'wifi-restart': (value, u) => (u ? restartWifi(u) : undefined),
});

// --- The Wi-Fi setup panel ---

function setupUnits() {
  return [...state.units.values()].filter((u) => u.online);
}

// The plan of the panel, or the first thing missing from it.
function setupPlan() {
  const s = state.wifiSetup;
  const taken = s.networks.filter((n) => n.ssid.trim() || n.pass);
  if (taken.some((n) => !n.ssid.trim())) return { error: 'A network has a password but no name.' };
  for (const [i, n] of s.networks.entries()) {
    if (!n.ssid.trim() || n.open) continue;
    if (!n.pass) return { error: `Enter the Network ${i + 1} password, or mark the network as open.` };
    const refusal = passwordRefusal(n.pass, `The Network ${i + 1} password`);
    if (refusal) return { error: refusal };
  }
  const plan = {};
  if (taken.length) {
    plan.networks = taken.map((n) =>
      n.open ? { ssid: n.ssid, open: true } : { ssid: n.ssid, passphrase: n.pass },
    );
  }
  if (s.ap === 'set') {
    const refusal = passwordRefusal(s.apPass, 'The access point password');
    if (refusal) return { error: refusal };
    plan.apPassphrase = s.apPass;
  } else if (s.ap === 'open') {
    plan.apOpen = true;
  }
  if (!plan.networks && plan.apPassphrase === undefined && !plan.apOpen) {
    return { error: 'Enter at least one network, or choose a change to the access point password.' };
  }
  return { plan };
}

function setupPrompt(n) {
  const plan = setupPlan().plan ?? {};
  const parts = [];
  if (plan.networks) parts.push('replace the saved networks');
  if (plan.apPassphrase !== undefined) parts.push('set the access point password');
  if (plan.apOpen) parts.push('remove the access point password');
  const what = parts.join(' and ');
  return (
    `${what ? capitalized(what) : 'Change the Wi-Fi'} on ${plural(n, 'unit', 'units')}` +
    `${plan.networks ? ', then restart their Wi-Fi' : ''}?`
  );
}

const AP_CHOICES = [
  ['keep', 'Unchanged'],
  ['set', 'Set password'],
  ['open', 'No password'],
];

function setupHtml() {
  const s = state.wifiSetup;
  const units = setupUnits().sort(byLabel);
  const off = s.busy ? ' disabled' : '';
  const rows = s.networks.map((n, i) => {
    const number = i + 1;
    return (
      '<div class="netrow">' +
      `<input class="field" data-setup="ssid" data-index="${i}" data-key="setup-ssid-${i}" placeholder="Network name" ` +
      `aria-label="Network ${number} name"${mostAttr(MOST_SSID_BYTES, true)} spellcheck="false" autocomplete="off" value="${esc(n.ssid)}"${off}>` +
      `<input class="field" type="password" data-setup="pass" data-index="${i}" data-key="setup-pass-${i}" ` +
      `placeholder="${n.open ? 'No password' : 'Password'}" aria-label="Network ${number} password"${mostAttr(MAX_PASS)} ` +
      `autocomplete="new-password" value="${esc(n.pass)}"${n.open || s.busy ? ' disabled' : ''}>` +
      `<label class="check" title="Open network, no password"><input type="checkbox" data-setup="open" data-index="${i}" ` +
      `data-key="setup-open-${i}"${n.open ? ' checked' : ''}${off}> Open</label>` +
      `<button type="button" class="icon-btn" data-act="setup-remove" data-value="${i}" data-key="setup-remove-${i}" ` +
      `aria-label="Remove network ${number}"${s.networks.length === 1 || s.busy ? ' disabled' : ''}>×</button></div>`
    );
  });
  const networks = section(
    'Networks to join',
    `<div class="netrows">${rows.join('')}</div>` +
      (s.networks.length < MAX_NETWORKS
        ? `<div class="actions"><button type="button" class="btn btn--quiet btn--small" data-act="setup-add-net" data-key="setup-add-net"${off}>Add another network</button></div>`
        : '') +
      noteHtml(
        `Up to ${MAX_NETWORKS}. They replace each unit's saved networks, and a unit joins the first one it finds. ` +
          '2.4 GHz only. Leave the names empty to keep the networks the units have.',
      ),
  );
  const choices = AP_CHOICES.map(
    ([value, caption]) =>
      `<button type="button" data-act="setup-ap" data-value="${value}" data-key="setup-ap-${value}" aria-pressed="${s.ap === value}"${off}>${caption}</button>`,
  );
  let ap = `<div class="segmented segmented--full" role="group" aria-label="Access point password">${choices.join('')}</div>`;
  if (s.ap === 'set') {
    ap +=
      `<input class="field" type="password" data-setup="apPass" data-key="setup-ap-pass" placeholder="8 to 63 characters" ` +
      `aria-label="Access point password"${mostAttr(MAX_PASS)} autocomplete="new-password" value="${esc(s.apPass)}"${off}>` +
      noteHtml(
        'Every selected unit gets this password on its own access point. Keep it safe: without it, a unit can only be reached through one of its saved networks.',
      );
  } else if (s.ap === 'open') {
    ap += noteHtml(
      "Anyone in range will be able to join the units' own access points, as when they shipped.",
    );
  }
  return (
    drawerHeadHtml(
      'Several units at once',
      'Wi-Fi setup',
      "The same networks to join, and the same password on each unit's own access point.",
    ) +
    networks +
    section("Password on the units' own access points", ap) +
    setupUnitsHtml(units)
  );
}

function setupUnitsHtml(units) {
  const s = state.wifiSetup;
  const off = s.busy ? ' disabled' : '';
  const picked = s.picked ?? new Set();
  const chosen = units.filter((u) => picked.has(u.id)).length;
  let body =
    '<div class="section__head"><h3 class="section__title">Units</h3>' +
    (units.length > 1
      ? `<span class="actions"><button type="button" class="link-btn" data-act="setup-all" data-key="setup-all"${off}>All</button>` +
        `<button type="button" class="link-btn" data-act="setup-none" data-key="setup-none"${off}>None</button></span>`
      : '') +
    '</div>';
  if (units.length) {
    const picks = units.map(
      (u) =>
        `<label class="pick"><input type="checkbox" data-act="setup-pick" data-value="${esc(u.id)}" data-key="setup-pick-${esc(u.id)}"` +
        `${picked.has(u.id) ? ' checked' : ''}${off}><span>${esc(label(u))}</span>` +
        `<span class="row__hint">${esc(u.kind ?? '')}</span>` +
        `<span class="pick__hint">${esc(u.address)}${u.demo ? ', simulated' : ''}</span></label>`,
    );
    body += `<div class="picklist">${picks.join('')}</div>`;
  } else {
    body += noteHtml('No units are responding. Find or add units first.');
  }
  if (s.error) body += `<p class="section__note section__note--warn" id="setup-error">${esc(s.error)}</p>`;
  body += confirmHtml('setup', setupPrompt(chosen), 'Apply') || setupAskHtml(chosen);
  if (s.results) {
    const results = s.results.map(
      (r) =>
        `<div class="result${r.ok ? '' : ' result--failed'}"><span class="result__name">${esc(r.name)}${r.ok ? '' : ': not changed'}</span> ` +
        `<span class="result__text">${esc(r.text)}</span></div>`,
    );
    body += `<div class="results" data-key="results" id="setup-results">${results.join('')}</div>`;
    if (s.restarted) {
      body += noteHtml(
        'The Wi-Fi modules are restarting, which takes about 20 seconds. A unit that joined another network shows as not responding here: connect this computer to that network and select Find units.',
      );
    }
  }
  return section('', body);
}

// The button keeps the focus after a press, and what the press wrote beside it (why nothing was
// sent, or what each unit did) describes it.
function setupAskHtml(chosen) {
  const s = state.wifiSetup;
  const told = s.error ? 'setup-error' : s.results ? 'setup-results' : '';
  return (
    `<div class="actions"><button type="button" class="btn" data-act="setup-ask" data-key="setup-ask"` +
    `${told ? ` aria-describedby="${told}"` : ''}${busyAttr(!chosen || s.busy)}>` +
    `${s.busy ? 'Applying…' : `Apply to ${plural(chosen, 'unit', 'units')}`}</button></div>`
  );
}

async function runSetup() {
  const s = state.wifiSetup;
  const { plan, error } = setupPlan();
  const ids = setupUnits()
    .filter((u) => s.picked?.has(u.id))
    .map((u) => u.id);
  if (error || !ids.length) {
    s.error = error ?? 'Choose at least one unit.';
    say(s.error);
    state.revealKey = 'setup-ask';
    render();
    return;
  }
  Object.assign(s, { busy: true, error: null, results: null, restarted: false });
  expect(ids);
  render();
  try {
    const answer = await api.invoke('wifi_apply', { ids, plan });
    const outcomes = Array.isArray(answer) ? answer.filter(isObject) : [];
    s.results = outcomes.map((o) => {
      const u = state.units.get(o.id);
      return { name: u ? label(u) : String(o.id), ok: !o.error, text: outcomeText(o, plan) };
    });
    s.restarted = outcomes.some((o) => o.restart === 'restarted');
    // Their drawers read the modules afresh.
    for (const o of outcomes) state.wifiModules.delete(o.id);
    const failed = s.results.filter((r) => !r.ok).length;
    if (failed) toast(`${failed} ${failed === 1 ? 'unit was' : 'units were'} not changed`, true);
    else toast(`Wi-Fi settings applied to ${plural(outcomes.length, 'unit', 'units')}`);
  } catch (error) {
    s.error = errorText(error);
    say(s.error);
  }
  s.busy = false;
  state.revealKey = s.results ? 'results' : 'setup-ask';
  render();
}

// A change of the plan or of the units chosen withdraws a question asked about the old ones.
function withdrawSetupQuestion() {
  const chosen = setupUnits().filter((u) => state.wifiSetup.picked?.has(u.id)).length;
  withdraw('setup', setupAskHtml(chosen));
}

function pickSetup(ids) {
  state.wifiSetup.picked = new Set(ids);
  withdrawSetupQuestion();
  render();
}

Object.assign(clicks, {
  'setup-ask': () => {
    const { error } = setupPlan();
    state.wifiSetup.error = error ?? null;
    state.wifiSetup.results = null;
    if (error) {
      // The reason lands above the button, which it pushes down: both are kept in view.
      say(error);
      state.revealKey = 'setup-ask';
      render();
    } else {
      ask('setup', undefined, 'setup-ask');
    }
  },
  'setup-add-net': () => {
    const rows = state.wifiSetup.networks;
    if (rows.length >= MAX_NETWORKS) return;
    rows.push({ ssid: '', pass: '', open: false });
    withdrawSetupQuestion();
    focusSoon(`setup-ssid-${rows.length - 1}`);
    render();
  },
  'setup-remove': (el) => {
    const rows = state.wifiSetup.networks;
    const i = Number(el.dataset.value);
    if (rows.length > 1 && Number.isInteger(i) && i >= 0 && i < rows.length) rows.splice(i, 1);
    withdrawSetupQuestion();
    render();
  },
  'setup-ap': (el) => {
    const choice = el.dataset.value;
    if (!AP_CHOICES.some(([value]) => value === choice)) return;
    state.wifiSetup.ap = choice;
    state.confirm = null;
    if (choice === 'set') focusSoon('setup-ap-pass');
    render();
  },
  'setup-all': () => pickSetup(setupUnits().map((u) => u.id)),
  'setup-none': () => pickSetup([]),
});

changes['setup-pick'] = (el) => {
  const picked = new Set(state.wifiSetup.picked ?? []);
  if (el.checked) picked.add(el.dataset.value);
  else picked.delete(el.dataset.value);
  pickSetup(picked);
};

changes['setup:open'] = (el) => {
  const row = state.wifiSetup.networks[Number(el.dataset.index)];
  if (!row) return;
  row.open = el.checked;
  if (row.open) row.pass = '';
  withdrawSetupQuestion();
  render();
};

for (const field of ['ssid', 'pass']) {
  inputs[`setup:${field}`] = (el) => {
    const row = state.wifiSetup.networks[Number(el.dataset.index)];
    if (!row) return;
    row[field] = el.value;
    withdrawSetupQuestion();
  };
}

inputs['setup:apPass'] = (el) => {
  state.wifiSetup.apPass = el.value;
  withdrawSetupQuestion();
};

confirmations.setup = () => runSetup();
