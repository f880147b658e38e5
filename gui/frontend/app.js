// The page of the desktop app: the board of every unit, live, and everything the user changes.
//
// One `state` object holds what the page knows; `render` redraws everything from it at most
// once per animation frame. Units arrive only as whole views through the "unit" event; the
// page never edits a view itself and waits for the next event to show the effect of a command.
// Every text that comes from a unit, the user or the back end goes through `esc` before it
// becomes markup. Controls carry their meaning in data attributes, and one document listener
// per event type routes every input through the tables of the frame below, which each section
// fills with its own branches.
//
// Sections, in this order: the frame (constants, bridge, preferences, state, helpers, shared
// actions, render cycle, input routing), alerts and alert sound, update card, board, unit
// drawer and linking, signal history, Wi-Fi panels, saved setups, start-up.
'use strict';

// ============================================================================================
// Frame: constants
// ============================================================================================

const COLORS = ['pink', 'green', 'blue', 'sand', 'red'];
const KIND = { TX: 'Transmitter', RX: 'Receiver', RP: 'Repeater' };
const ZONES = [
  [1, 'USA'],
  [2, 'Canada'],
  [3, 'Europe (unlicensed)'],
  [4, 'Europe (licensed)'],
  [0, 'None'],
];
const SAMPLE_RATE = 48000;
const SPEED_OF_SOUND = 343;
const MAX_DELAY = 144000;
const WEAK_SIGNAL = 12;
const IDENTIFY_MS = 7000;
const WIFI_RESTART_MS = 25000;
const MAX_NETWORKS = 4;
const HISTORY_S = 600;
const LOW_BATTERY = 20;
const BATTERY_OK = 25;
const EXPECTED_MS = 90000;
const MAX_ALERTS = 30;
const UPDATE_LATER_MS = 7200000;
const LOSS = { medium: 'Some packet loss', high: 'Heavy packet loss' };
const DELAY_UNITS = ['ms', 'samples', 'm', 'ft'];
const FEET_PER_METRE = 0.3048;
// Every remembered address is added again at each start, so the list is kept to what a start
// can afford; a search adds at most 512 units.
const MOST_KNOWN = 4096;

// ============================================================================================
// Frame: back-end bridge
// ============================================================================================

// Inside the app the window's bridge hands events over as {event, payload}; the page's
// handlers take the payload alone. In an ordinary browser the preview stands in.
const api = window.kavrelBridge
  ? {
      invoke: (command, args) => window.kavrelBridge.invoke(command, args ?? {}),
      listen: (event, handler) => window.kavrelBridge.listen(event, (message) => handler(message?.payload)),
    }
  : window.kavrelPreview;

// A command fails with the back end's text; a bridge may hand it over as an Error instead.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// ============================================================================================
// Frame: stored preferences
// ============================================================================================

// Each preference is checked for shape when it is read: a value written by an older page, by
// hand or by anything else that does not fit is dropped whole, and the page starts as if it
// were absent. Nothing is written back until the field next changes.

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const isInteger = Number.isInteger;
const isText = (value) => typeof value === 'string';
const isTextOrNull = (value) => value === null || isText(value);

function isIPv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255);
}

function isIPv6(text) {
  const host = text.replace(/%[\w.-]+$/, '');
  if (!/^[\da-fA-F:.]+$/.test(host) || !host.includes(':')) return false;
  try {
    new URL(`http://[${host}]/`);
    return true;
  } catch {
    return false;
  }
}

// A unit address as the Add form takes it and as the back end shows it: an IP address, with
// a port after a colon (an IPv6 address then in brackets).
function isAddress(text) {
  if (!isText(text) || !text || text !== text.trim()) return false;
  const bracketed = /^\[([^\]]+)\](?::(\d{1,5}))?$/.exec(text);
  if (bracketed) return isIPv6(bracketed[1]) && isPort(bracketed[2]);
  const colons = text.split(':').length - 1;
  if (colons === 1) {
    const [host, port] = text.split(':');
    return isIPv4(host) && /^\d{1,5}$/.test(port) && isPort(port);
  }
  return colons === 0 ? isIPv4(text) : isIPv6(text);
}

function isPort(text) {
  return text === undefined || (Number(text) >= 1 && Number(text) <= 65535);
}

const isColorMap = (value) => isObject(value) && Object.values(value).every((c) => COLORS.includes(c));
const isAddressList = (value) => Array.isArray(value) && value.every(isAddress);

// A saved setup: its name, when it was saved and one entry per unit. Keys the setups do not
// know yet are left alone; the ones they read must have their types.
function isKitEntry(entry) {
  if (!isObject(entry)) return false;
  const optional = (key, test) => !Object.hasOwn(entry, key) || test(entry[key]);
  return (
    ['TX', 'RX', 'RP'].includes(entry.kind) &&
    isTextOrNull(entry.name) &&
    isText(entry.address) &&
    optional('radio', isTextOrNull) &&
    optional('channel', (v) => v === null || isInteger(v)) &&
    optional('tpc', isInteger) &&
    optional('mute', (v) => typeof v === 'boolean') &&
    optional('rxAttenuator', (v) => typeof v === 'boolean') &&
    optional('link', (v) => v === null || (isObject(v) && isText(v.radio) && isTextOrNull(v.name))) &&
    optional(
      'delay',
      (v) =>
        v === null ||
        (isObject(v) && isInteger(v.samples) && v.samples >= 0 && typeof v.active === 'boolean'),
    )
  );
}

const isKit = (kit) =>
  isObject(kit) &&
  isText(kit.name) &&
  Number.isFinite(kit.at) &&
  Array.isArray(kit.units) &&
  kit.units.every(isKitEntry);

// The parsed value stored under the key; the fallback when it is missing, holds null, does
// not parse or does not pass the shape check.
function load(key, fallback, valid = () => true) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    const value = JSON.parse(text);
    return value !== null && valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

// Storage can be full or switched off; the page keeps working from memory.
function save(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`could not store ${key}: ${errorText(error)}`);
  }
}

// Saved setups are the user's work, so they are read one by one: the setups that pass their
// check are used, and an entry this page cannot read (written by hand, or by another version)
// stays in the stored list as it was, in its place, and is written back with every change. A
// stored value that is no list at all is kept as one such entry.
let storedKits = []; // the stored list: the setups of state.kits and the entries left as they were

function readKits() {
  let text = null;
  try {
    text = localStorage.getItem('kavrel.kits');
    const value = text === null ? null : JSON.parse(text);
    storedKits = Array.isArray(value) ? value : value === null ? [] : [value];
  } catch {
    storedKits = text === null ? [] : [text];
  }
  return storedKits.filter(isKit);
}

const unreadKits = () => storedKits.length - state.kits.length;

// Puts a setup into the stored list in place of the one it replaces, or first.
function storeKit(kit, replaces = null) {
  const at = replaces ? storedKits.indexOf(replaces) : -1;
  if (at >= 0) storedKits[at] = kit;
  else storedKits.unshift(kit);
  save('kavrel.kits', storedKits);
}

function unstoreKit(kit) {
  const at = storedKits.indexOf(kit);
  if (at >= 0) storedKits.splice(at, 1);
  save('kavrel.kits', storedKits);
}

// ============================================================================================
// Frame: state
// ============================================================================================

const state = {
  units: new Map(), // unit id -> latest UnitView, in the order the units first arrived
  selected: null,
  demo: false,
  finding: false,
  colors: load('kavrel.colors', {}, isColorMap),
  known: [...new Set(load('kavrel.units', [], isAddressList))],
  knownSet: null, // the addresses of `known`, for a look-up that does not walk the list
  delayUnit: load('kavrel.delayUnit', 'ms', (v) => DELAY_UNITS.includes(v)),
  linking: null,
  identifying: new Map(),
  confirm: null, // {key, value}
  asker: null, // data-key of the control whose question is pending or was last answered
  drawerDirty: false,
  pressing: false, // a pointer is down on a button in the drawer
  delayDraft: null, // {id, samples, unit, text}: a delay typed and not yet set
  panel: null, // "wifi" or "kits"
  summaryOpen: false, // the list of every summary pill, under the button that opens it
  wifi: new Map(),
  wf: null,
  focusKey: null,
  revealKey: null, // data-key of what the next drawer redraw brings into view
  settled: null, // data-key of a focused field that holds no typing until it is used again
  // Passwords typed here stay in memory and are never stored.
  setup: {
    networks: [{ ssid: '', pass: '', open: false }],
    ap: 'keep',
    apPass: '',
    picked: null,
    busy: false,
    error: null,
    results: null,
    restarted: false,
  },
  history: new Map(),
  spark: null,
  alerts: [],
  alertsOpen: false,
  sound: load('kavrel.sound', false, (v) => typeof v === 'boolean'),
  expected: new Map(), // unit id -> time until which a dropout is expected
  battery: new Map(), // unit id -> low-battery alert armed
  kits: readKits(),
  kit: { name: '', open: null, busy: false, error: null, results: null },
  update: null,
  updateLater: { version: null, until: 0 },
  updateBusy: null,
  updateError: null,
};
state.knownSet = new Set(state.known);

// ============================================================================================
// Frame: markup and text helpers
// ============================================================================================

const $ = (selector) => document.querySelector(selector);

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function esc(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

function fullStop(text) {
  return /[.?!]$/.test(text) ? text : `${text}.`;
}

function sentence(text) {
  if (!text) return '';
  return fullStop(text[0].toUpperCase() + text.slice(1));
}

function times(n) {
  return n === 1 ? 'once' : n === 2 ? 'twice' : `${n} times`;
}

// Making a formatter costs far more than using one, and the chart and alerts format times on
// every redraw.
const CLOCK = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });

function clock(time) {
  return CLOCK.format(new Date(time));
}

// ============================================================================================
// Frame: units
// ============================================================================================

function label(u) {
  return u.name || u.address;
}

function isReceiver(u) {
  return u.kind === 'RX' || u.kind === 'RP';
}

// The readings of a linked receiver: direct from the transmitter, and through a repeater when
// one carries it (a repeater never hears another repeater).
function signalsOf(u) {
  if (!u.signal || !u.signal.tx || u.link !== 'linked') return null;
  const rp = u.signal.rp;
  return { direct: u.signal.tx, repeater: u.kind === 'RX' && rp && rp.level > 0 ? rp : null };
}

// The path the audio arrives on; equal levels go to the direct path.
function signalOf(u) {
  const readings = signalsOf(u);
  if (!readings) return null;
  const { direct, repeater } = readings;
  if (repeater && repeater.level > direct.level)
    return { level: repeater.level, loss: repeater.loss, via: 'rp' };
  return { level: direct.level, loss: direct.loss, via: 'tx' };
}

function isWeak(u) {
  if (!u.online) return false;
  const reading = signalOf(u);
  return Boolean(reading) && (reading.level < WEAK_SIGNAL || reading.loss !== 'none');
}

function isLowBattery(u) {
  const b = u.battery;
  return Boolean(u.online && b && b.percent != null && b.percent < LOW_BATTERY && !b.charging);
}

function txList() {
  const list = [];
  for (const u of state.units.values()) if (u.kind === 'TX') list.push(u);
  return list;
}

// While a redraw runs the units cannot change, so the lookups that every lane and strip needs
// are worked out once per frame; outside a redraw they are worked out afresh.
let frameCache = null;

function cached(name, build) {
  if (!frameCache) return build();
  if (!Object.hasOwn(frameCache, name)) frameCache[name] = build();
  return frameCache[name];
}

// Link MAC -> the first listed transmitter with it.
function txByMac() {
  return cached('txByMac', () => {
    const index = new Map();
    for (const tx of txList()) if (tx.linkMac && !index.has(tx.linkMac)) index.set(tx.linkMac, tx);
    return index;
  });
}

function txOf(u) {
  if (u.kind === 'TX') return u;
  if (u.link !== 'linked' || !u.linkMac) return null;
  return txByMac().get(u.linkMac) ?? null;
}

// Channel -> the online transmitters on it, only where two or more share one.
function clashes() {
  return cached('clashes', () => {
    const byChannel = new Map();
    for (const tx of txList()) {
      if (!tx.online || tx.channel == null) continue;
      if (!byChannel.has(tx.channel)) byChannel.set(tx.channel, []);
      byChannel.get(tx.channel).push(tx);
    }
    for (const [channel, group] of byChannel) if (group.length < 2) byChannel.delete(channel);
    return byChannel;
  });
}

function sharing(tx) {
  if (!tx.online) return [];
  const group = clashes().get(tx.channel);
  return group ? group.filter((other) => other.id !== tx.id) : [];
}

function names(units) {
  return units.map(label).join(', ');
}

function selectedUnit() {
  return state.selected === null ? null : (state.units.get(state.selected) ?? null);
}

// A transmitter's colour marks its lane, its receivers' strips and its drawer. Colours are kept
// under the transmitter's radio address, or its id until that is known, and given out in the
// order of COLORS, skipping the ones held; with all five held they start again. Transmitters
// get their colours when their views arrive, those that arrive together in the order of their
// lanes (`giveColors`); drawing only reads them.
const colorKey = (tx) => tx.linkMac || tx.id;

let coloring = false;

// Views that arrive in one go (the list at start, a burst of events) are coloured together,
// before the next frame draws them.
function giveColorsSoon() {
  if (coloring) return;
  coloring = true;
  queueMicrotask(() => {
    coloring = false;
    giveColors();
  });
}

function giveColors() {
  for (const tx of txList().sort(byLabel)) giveColor(tx);
}

function giveColor(tx) {
  const key = colorKey(tx);
  if (Object.hasOwn(state.colors, key)) return;
  const held = new Set();
  for (const other of txList()) {
    const otherKey = colorKey(other);
    if (Object.hasOwn(state.colors, otherKey)) held.add(state.colors[otherKey]);
  }
  state.colors[key] = COLORS.find((c) => !held.has(c)) ?? COLORS[held.size % COLORS.length];
  save('kavrel.colors', state.colors);
}

function txColor(tx) {
  const key = colorKey(tx);
  return Object.hasOwn(state.colors, key) ? state.colors[key] : null;
}

function colorOf(u) {
  const tx = txOf(u);
  return tx ? txColor(tx) : null;
}

// ============================================================================================
// Frame: small markup pieces
// ============================================================================================

// Segment by segment, so that a new level changes only the segments that light or go out.
function meterHtml(level, weak, horizontal) {
  const lit = Math.ceil((Number(level) || 0) / 5);
  const segments = [];
  for (let i = 0; i < 11; i++) segments.push(i < lit ? SEGMENT_ON : SEGMENT_OFF);
  const classes = `meter${horizontal ? ' meter--h' : ''}${weak ? ' meter--weak' : ''}`;
  return element(`<span class="${classes}" aria-hidden="true">`, segments, '</span>');
}

const SEGMENT_ON = '<i class="meter__seg meter__seg--on"></i>';
const SEGMENT_OFF = '<i class="meter__seg"></i>';

function batteryHtml(battery) {
  if (!battery) return '';
  if (battery.external) return '<span class="battery">External power</span>';
  if (battery.percent == null) return '';
  const percent = Number(battery.percent);
  const text = `${percent}%${battery.charging ? ' charging' : ''}`;
  const low = percent < LOW_BATTERY && !battery.charging;
  const fill = ((Math.min(percent, 100) / 100) * 16).toFixed(1);
  return (
    `<span class="battery${low ? ' battery--low' : ''}" title="Battery ${esc(text)}">` +
    `<span class="battery__cell" aria-hidden="true"><span class="battery__fill" style="width: ${fill}px"></span></span>` +
    `${esc(text)}</span>`
  );
}

// Pieces of the drawer and its panels: a titled section, a note under it, and a row of a label
// (with its hint) and a control. A section's body and a note are markup already, everything
// from outside in them escaped by the caller; titles, labels and hints are plain text.
const section = (title, body) =>
  `<section class="section">${title ? `<h3 class="section__title">${esc(title)}</h3>` : ''}${body}</section>`;
const noteHtml = (text, modifier = '') =>
  `<p class="section__note${modifier ? ` section__note--${modifier}` : ''}">${text}</p>`;

function rowHtml(labelText, hint, control, ruled = false) {
  return (
    `<div class="row${ruled ? ' row--ruled' : ''}"><span class="row__label"><span>${esc(labelText)}</span>` +
    `${hint ? `<span class="row__hint">${esc(hint)}</span>` : ''}</span>${control}</div>`
  );
}

const capitalized = (text) => text[0].toUpperCase() + text.slice(1);

const signed = (n) => (n > 0 ? `+${n}` : String(n));
const tag = (text, modifier = '', title = '') =>
  `<span class="tag${modifier ? ` tag--${modifier}` : ''}"${title ? ` title="${esc(title)}"` : ''}>${esc(text)}</span>`;

// ============================================================================================
// Frame: delay units
// ============================================================================================

// Delays are held in samples; the user reads and types them in milliseconds, samples, or as
// the distance sound travels in that time.
function delayNumber(samples, unit) {
  const seconds = samples / SAMPLE_RATE;
  switch (unit) {
    case 'samples':
      return String(samples);
    case 'm':
      return (seconds * SPEED_OF_SOUND).toFixed(2);
    case 'ft':
      return ((seconds * SPEED_OF_SOUND) / FEET_PER_METRE).toFixed(1);
    default:
      return (seconds * 1000).toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  }
}

function formatDelay(samples, unit) {
  const suffix = unit === 'samples' ? 'samples' : unit === 'm' || unit === 'ft' ? unit : 'ms';
  return `${delayNumber(samples, unit)} ${suffix}`;
}

function delayInputValue(samples, unit) {
  return delayNumber(samples, unit);
}

// Samples for a typed value, or null for anything that is no number or is negative.
function toSamples(value, unit) {
  const text = String(value ?? '').trim();
  const n = text === '' ? 0 : Number(text);
  if (!Number.isFinite(n) || n < 0) return null;
  let samples;
  switch (unit) {
    case 'samples':
      samples = n;
      break;
    case 'm':
      samples = (n / SPEED_OF_SOUND) * SAMPLE_RATE;
      break;
    case 'ft':
      samples = ((n * FEET_PER_METRE) / SPEED_OF_SOUND) * SAMPLE_RATE;
      break;
    default:
      samples = (n / 1000) * SAMPLE_RATE;
  }
  return Math.floor(samples + 0.5);
}

// The board's short form, always in milliseconds.
function delayText(delay) {
  if (!delay || !delay.active || !delay.samples) return '';
  return `Delay ${formatDelay(delay.samples, 'ms')}`;
}

// ============================================================================================
// Frame: confirmations
// ============================================================================================

// A step that needs a second click: while `state.confirm` holds the key, the question and its
// two buttons stand where the caller's ordinary control would. The prompt is plain text; a
// control that asks in place (Forget, Delete) shows none, and its question (`spoken`) only
// names the group. The focus goes to the answer (`ask`), so a screen reader reads the group's
// question out and the keyboard is where the choice is.
function confirmHtml(key, prompt, confirmLabel, spoken = prompt) {
  if (!state.confirm || state.confirm.key !== key) return '';
  const named = prompt ? 'aria-labelledby="confirm-prompt"' : `aria-label="${esc(spoken)}"`;
  return (
    `<div class="actions" role="group" ${named}>` +
    (prompt ? `<span class="actions__prompt" id="confirm-prompt">${esc(prompt)}</span>` : '') +
    `<button type="button" class="btn btn--confirm" data-act="confirm" data-key="${esc(key)}-yes">${esc(confirmLabel)}</button>` +
    `<button type="button" class="btn btn--quiet" data-act="cancel" data-key="${esc(key)}-no">Cancel</button></div>`
  );
}

// ============================================================================================
// Frame: toasts and shared actions
// ============================================================================================

function toast(message, error = false) {
  const el = document.createElement('div');
  el.className = error ? 'toast toast--error' : 'toast';
  el.textContent = message;
  $('#toasts').append(el);
  setTimeout(() => el.remove(), error ? 7000 : 3500);
  return el;
}

async function apply(id, type, value) {
  const action = value === undefined ? { type } : { type, value };
  try {
    await api.invoke('apply', { id, action });
    return true;
  } catch (error) {
    toast(errorText(error), true);
    return false;
  }
}

// Only texts that read as addresses are kept, so the stored list always passes its check. A
// search or a start delivers units in batches of events: the list is written once, after the
// batch, however many of them are new.
let storingKnown = false;

function remember(address) {
  if (state.knownSet.has(address) || !isAddress(address)) return;
  state.knownSet.add(address);
  state.known.push(address);
  if (storingKnown) return;
  storingKnown = true;
  queueMicrotask(() => {
    storingKnown = false;
    boundKnown();
    save('kavrel.units', state.known);
  });
}

// The addresses remembered longest ago make room for new ones, and the user is told. A search
// delivers its units over many batches: while the warning shows, it counts on instead of
// piling up warnings.
let forgetting = { toast: null, count: 0 };

function boundKnown() {
  const over = state.known.length - MOST_KNOWN;
  if (over <= 0) return;
  for (const address of state.known.splice(0, over)) state.knownSet.delete(address);
  if (!forgetting.toast?.isConnected) forgetting = { toast: null, count: 0 };
  forgetting.count += over;
  const text = `Only the last ${MOST_KNOWN} unit addresses are remembered: ${plural(forgetting.count, 'older one was', 'older ones were')} forgotten`;
  if (forgetting.toast) forgetting.toast.textContent = text;
  else forgetting.toast = toast(text, true);
}

async function addUnit(address) {
  try {
    await api.invoke('add_unit', { address });
    remember(address.trim());
    return true;
  } catch (error) {
    toast(errorText(error), true);
    return false;
  }
}

async function findUnits() {
  if (state.finding) return;
  state.finding = true;
  render();
  try {
    const found = await api.invoke('find_units', { seconds: 4 });
    const n = Number(found?.answered) || 0;
    const leftOut = Number(found?.leftOut) || 0;
    // Units left out are a warning: the board lacks some of what answered.
    if (leftOut > 0)
      toast(`Found ${plural(n, 'unit', 'units')}, ${leftOut} of them left out: ${found.why}`, true);
    else if (n > 0) toast(`Found ${plural(n, 'unit', 'units')}`);
    else toast('No units answered. Check this computer is on the same network as the units.', true);
  } catch (error) {
    toast(errorText(error), true);
  }
  state.finding = false;
  render();
}

async function toggleDemo(on) {
  try {
    await api.invoke(on ? 'start_demo' : 'stop_demo');
    state.demo = on;
    if (!on && state.selected !== null && !state.units.has(state.selected)) state.selected = null;
  } catch (error) {
    toast(errorText(error), true);
  }
  render();
}

function select(id) {
  if (state.selected === id) state.selected = null;
  else openUnit(id);
  state.panel = null;
  state.confirm = null;
  render();
}

// Opens a unit in the drawer; a panel stays recorded, but the unit takes the drawer.
function openUnit(id) {
  state.selected = id;
  state.delayDraft = null;
  prepareWifi();
}

function focusSoon(key) {
  state.focusKey = key;
}

// Asks the question of the key where the control `from` (its data-key) stood. The focus moves
// to the question's answer, back to `from` when the question is cancelled, and after the answer
// to `from` again, which the work's result shows at or beside.
function ask(key, value, from) {
  state.confirm = value === undefined ? { key } : { key, value };
  state.asker = from ?? null;
  focusSoon(`${key}-yes`);
  render();
}

// A field that asked (the region list) has nothing typed in it when it gets the focus back, so
// it does not hold the drawer's redraws (the unit restarts meanwhile) until it is used again.
function giveBack() {
  if (!state.asker) return;
  focusSoon(state.asker);
  state.settled = state.asker;
}

// A click made with the keyboard (Enter or Space on a button) counts no presses of a pointer.
const byKeyboard = (e) => e?.detail === 0;

// A drawer opened from the keyboard takes the focus, which would otherwise stay where the
// drawer was opened and reach the drawer only after every strip of the board.
function focusDrawerIfOpen() {
  if (selectedUnit() || state.panel) focusSoon('close');
}

function closeDrawer() {
  state.selected = null;
  state.delayDraft = null;
  state.panel = null;
  render();
}

// The top bar's "Wi-Fi setup" and "Setups": a press opens the panel, or closes it while it is
// the one in the drawer. A selected unit takes the drawer from a panel, so a press then brings
// the panel back rather than closing everything.
function togglePanel(name, e) {
  const showing = state.panel === name && !selectedUnit();
  state.panel = showing ? null : name;
  state.selected = null;
  state.confirm = null;
  // The Wi-Fi setup starts with every unit that responds when it opens.
  state.setup.picked = state.panel === 'wifi' ? new Set(setupUnits().map((u) => u.id)) : null;
  if (name === 'wifi') Object.assign(state.setup, { results: null, error: null, restarted: false });
  else Object.assign(state.kit, { open: null, results: null, error: null });
  if (byKeyboard(e)) focusDrawerIfOpen();
  render();
}

// ============================================================================================
// Frame: render cycle
// ============================================================================================

let frame = 0;

// Any number of calls between two animation frames give one redraw.
function render() {
  if (!frame) frame = requestAnimationFrame(redraw);
}

function redraw() {
  frame = 0;
  frameCache = {};
  // One broken part must not leave the rest of the page stale.
  for (const part of [renderSummary, renderAlerts, renderUpdate, renderBoard, renderDrawer, renderTopBar]) {
    try {
      part();
    } catch (error) {
      console.error(error);
    }
  }
  frameCache = null;
}

function renderTopBar() {
  setFlag($('#demo-bar'), 'hidden', !state.demo);
  setAttr($('#demo-btn'), 'aria-pressed', String(state.demo));
  setAttr($('#wifi-btn'), 'aria-pressed', String(state.panel === 'wifi'));
  setAttr($('#kits-btn'), 'aria-pressed', String(state.panel === 'kits'));
  setAttr($('#sound-btn'), 'aria-pressed', String(state.sound));
  const find = $('#find-btn');
  setAttr(find, 'aria-disabled', String(state.finding));
  const text = state.finding ? 'Searching…' : 'Find units';
  if (find.textContent !== text) find.textContent = text;
  // The pills are fitted again when they changed or when a button changed its width; the
  // window's own resizing is watched apart.
  const version = $('#version-btn');
  const fit = [
    written.get($('#summary')),
    text,
    version.hidden,
    version.textContent,
    state.demo,
    state.panel,
    state.sound,
  ];
  if (fit.join('|') !== fittedFor) {
    fittedFor = fit.join('|');
    fitSummary();
  }
}

let fittedFor = '';

// Attributes and flags are set only when they change: writing the same value again still makes
// the browser match the page's style anew, and the page redraws about once a second.
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setFlag(el, name, on) {
  if (el[name] !== on) el[name] = on;
}

// A button that is busy, or has nothing to do yet, keeps the keyboard focus it has: it is
// marked unavailable (and drawn so) rather than disabled, which would drop the focus to the
// page, and presses on it are ignored.
const busyAttr = (busy) => (busy ? ' aria-disabled="true"' : '');
const isBusy = (el) => el.getAttribute('aria-disabled') === 'true';

// Writes markup only when it differs from what was written last, so focus, hover and live
// regions are left alone by the many redraws that change nothing there.
const written = new WeakMap(); // element -> markup last written

function setHtml(el, html) {
  if (written.get(el) === html) return;
  el.innerHTML = html;
  written.set(el, html);
}

// Markup that keeps how it was put together: an element's opening tag, its children and its
// closing tag, or a fragment of children with no tag of its own; each child is the markup of
// one element, as text or as Markup again. It reads as its text wherever text is expected.
class Markup {
  constructor(open, children, close) {
    this.open = open;
    this.children = children;
    this.close = close;
    this.text = open + children.join('') + close;
  }

  toString() {
    return this.text;
  }
}

const element = (open, children, close) => new Markup(open, children, close);
const fragment = (children) => new Markup('', children.filter(Boolean), '');

// Writes markup as an element's content. The board and the drawer change a little many times a
// second, so what is the same as the markup written there last is left alone, and of Markup
// only the children that changed are replaced: a lane whose one strip has a new view gets that
// strip anew, and the rest of the page keeps its focus, hover, selection and scroll. With
// hundreds of units a whole rewrite per frame would cost more than a frame.
function patch(el, markup) {
  const before = written.get(el);
  written.set(el, markup);
  patchContent(el, before, markup);
}

function patchContent(el, before, now) {
  if (before === now || String(before) === String(now)) return;
  const was = before instanceof Markup ? before.children : null;
  const kids = now instanceof Markup ? now.children : null;
  const n = kids?.length;
  if (!was || !kids || was.length !== n || el.childNodes.length !== n || el.children.length !== n) {
    el.innerHTML = String(now);
    return;
  }
  kids.forEach((kid, i) => {
    const old = was[i];
    const child = el.children[i];
    if (kid instanceof Markup && old instanceof Markup && kid.open === old.open && kid.close === old.close)
      patchContent(child, old, kid);
    else if (String(old) !== String(kid)) replaceWith(child, String(kid));
  });
}

const parser = document.createElement('template');

// Where the focus is among the controls of a part of the page that is about to be written anew:
// their keys (`data-key`) and actions in order, and the focused one's place; null when the
// focus is elsewhere.
function focusPlace(container) {
  const active = document.activeElement;
  if (!active || active === container || !container.contains(active)) return null;
  const controls = [...container.querySelectorAll('[data-key]')];
  const keys = controls.map((el) => el.dataset.key);
  return { keys, acts: controls.map((el) => el.dataset.act), at: controls.indexOf(active) };
}

// Gives the focus back once the part is written: when the focused control went away, or can no
// longer take the focus, to the nearest button that was beside it (one doing the same first,
// then any, after it before before it), else to the fallback. The page body never keeps it.
function refocus(container, place, fallback = null) {
  if (!place || (!container.hidden && container.contains(document.activeElement))) return;
  const { keys, acts, at } = place;
  const take = (i) => {
    const el =
      i >= 0 && i < keys.length ? container.querySelector(`[data-key="${CSS.escape(keys[i])}"]`) : null;
    // Not a field: a field with the focus holds the drawer's redraws.
    if (!el?.getClientRects().length || el.matches('input:not([type="checkbox"]), select, textarea'))
      return false;
    el.focus({ preventScroll: true });
    return document.activeElement === el;
  };
  const act = acts[at];
  for (const same of act ? [true, false] : [false]) {
    for (let d = 0; d < keys.length; d++) {
      for (const i of d ? [at + d, at - d] : [at]) {
        if ((!same || acts[i] === act) && take(i)) return;
      }
    }
  }
  fallback?.focus();
}

function replaceWith(el, html) {
  parser.innerHTML = html;
  el.replaceWith(parser.content);
}

// ============================================================================================
// Frame: input routing
// ============================================================================================

// Branches by action name (`data-act`), field (`data-field`), setup or Wi-Fi form binding
// (`data-setup`, `data-wf`), control (`data-key`) or form (`data-form`). Each section adds its
// own; a handler gets the element, the selected unit (or null) and the event.
const clicks = Object.create(null);
const changes = Object.create(null);
const inputs = Object.create(null);
const submits = Object.create(null);
// Confirmation key -> handler(value, unit), run once the user confirms.
const confirmations = Object.create(null);
// Confirmed steps that restart the unit or drop its link for a moment.
const CONFIRM_EXPECTS_DROPOUT = ['reboot', 'dravel', 'zone'];

function routeOf(el) {
  const d = el.dataset;
  if (d.act) return d.act;
  if (d.field) return `field:${d.field}`;
  if (d.setup) return `setup:${d.setup}`;
  if (d.wf) return `wf:${d.wf}`;
  if (d.key) return `key:${d.key}`;
  return null;
}

Object.assign(clicks, {
  find: () => findUnits(),
  'add-default': () => addUnit('192.168.0.1'),
  demo: () => toggleDemo(true),
  close: () => closeDrawer(),
  open: (el, u, e) => {
    if (el.dataset.value === undefined) return;
    openUnit(el.dataset.value);
    state.confirm = null;
    if (byKeyboard(e)) focusDrawerIfOpen();
    render();
  },
  ask: (el) => ask(el.dataset.value, undefined, el.dataset.key),
  cancel: () => {
    state.confirm = null;
    giveBack();
    render();
  },
  confirm: async (el, u) => {
    const pending = state.confirm;
    if (!pending) return;
    state.confirm = null;
    giveBack();
    render();
    if (u && CONFIRM_EXPECTS_DROPOUT.includes(pending.key)) expect([u.id]);
    await confirmations[pending.key]?.(pending.value, u);
  },
});

document.addEventListener('click', (e) => {
  if (!(e.target instanceof Element)) return;
  const unitEl = e.target.closest('[data-id]');
  if (unitEl && unitEl.closest('#board')) {
    select(unitEl.dataset.id);
    if (byKeyboard(e)) focusDrawerIfOpen();
    return;
  }
  const el = e.target.closest('[data-act]');
  if (!el || isBusy(el)) return;
  clicks[el.dataset.act]?.(el, selectedUnit(), e);
});

document.addEventListener('change', (e) => {
  if (!(e.target instanceof Element)) return;
  const route = routeOf(e.target);
  const handler = route && changes[route];
  if (!handler) return;
  // The Wi-Fi setup panel's fields work with no unit open; everything else needs one.
  const u = selectedUnit();
  if (!u && !route.startsWith('setup')) return;
  handler(e.target, u, e);
});

document.addEventListener('input', (e) => {
  if (!(e.target instanceof Element)) return;
  const route = routeOf(e.target);
  if (route) inputs[route]?.(e.target, selectedUnit(), e);
});

document.addEventListener('submit', (e) => {
  e.preventDefault();
  const form = e.target;
  if (e.submitter && isBusy(e.submitter)) return;
  if (form.id === 'add-form') {
    submitAdd(form);
    return;
  }
  submits[form.dataset.form]?.(form, selectedUnit(), e);
});

async function submitAdd(form) {
  const input = form.querySelector('#add-input');
  const address = input.value;
  if (!address.trim()) return;
  if (await addUnit(address)) input.value = '';
}

document.addEventListener('pointermove', (e) => sparkPointer(e));
document.addEventListener('pointerdown', (e) => {
  unlockAudio();
  state.settled = null;
  // Only a button: a field or a list holds the drawer by its focus already, and a list's own
  // popup may keep the release from the page.
  if (e.target instanceof Element && e.target.closest('#drawer button')) state.pressing = true;
});

// The drawer is drawn again once the press has become a click (or nothing).
function release() {
  if (!state.pressing) return;
  state.pressing = false;
  setTimeout(render);
}

document.addEventListener('pointerup', release);
document.addEventListener('pointercancel', release);
window.addEventListener('blur', release);

document.addEventListener('focusout', (e) => {
  sparkBlur(e);
  if (state.drawerDirty && e.target instanceof Element && e.target.closest('#drawer')) {
    // Redraw once the focus has landed, so a move to another field is seen.
    setTimeout(() => {
      state.drawerDirty = false;
      render();
    });
  }
});

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') state.settled = null;
  if (sparkKey(e)) return;
  // The answer to a question has the focus as soon as the question shows, so a held Enter that
  // asked must not answer as well.
  if (
    e.repeat &&
    e.key === 'Enter' &&
    e.target instanceof Element &&
    e.target.matches('[data-act="confirm"]')
  ) {
    e.preventDefault();
    return;
  }
  if (e.key === 'Escape' && (state.selected !== null || state.panel !== null)) {
    closeDrawer();
  } else if (
    e.key === 'Enter' &&
    e.target instanceof Element &&
    e.target.matches('#drawer [data-key="name"]')
  ) {
    // Leaving the name field commits the name through its change event and lets the drawer be
    // drawn; then the field has the focus back.
    e.target.blur();
    focusSoon('name');
    render();
  }
});

$('#find-btn').addEventListener('click', () => findUnits());
$('#demo-btn').addEventListener('click', () => toggleDemo(!state.demo));
$('#demo-stop').addEventListener('click', () => toggleDemo(false));
$('#wifi-btn').addEventListener('click', (e) => togglePanel('wifi', e));
$('#kits-btn').addEventListener('click', (e) => togglePanel('kits', e));
$('#sound-btn').addEventListener('click', () => toggleSound());
$('#version-btn').addEventListener('click', () => checkForUpdate());

// ============================================================================================
// Alerts and alert sound
// ============================================================================================

// Trouble seen in the stream of unit views (a unit that stops responding, a receiver that
// loses its link, a battery running low) becomes an alert in the list under the top bar, with
// a tone when the sound is on. Dropouts the user caused from the app are expected for a while.

function expect(ids) {
  const until = Date.now() + EXPECTED_MS;
  for (const id of ids) state.expected.set(id, until);
}

// Units that stop responding within this time of the first become one alert: several at
// once usually means this computer's own network went away.
const GROUP_MS = 5000;

let alertCount = 0;
let audio = null; // made on the first tone, never before the user turns the sound on

// Compares a unit's new view with its previous one (null for a unit seen first).
function watch(previous, u) {
  const expected = (state.expected.get(u.id) ?? 0) > Date.now();
  watchBattery(u);
  if (!previous) return;
  if (previous.online && !u.online && !expected) raise('offline', u);
  if (u.online && !previous.online) settle('offline', u);
  if (
    isReceiver(u) &&
    previous.online &&
    u.online &&
    previous.link === 'linked' &&
    u.link === 'none' &&
    !expected
  ) {
    const tx = txOf(previous);
    raise('link', u, tx ? label(tx) : null);
  }
  if (u.online && u.link === 'linked') settle('link', u);
}

// A battery wavering around the low mark raises one alert, not one per dip: the alert is armed
// again only once the battery charges or has clearly recovered. Expected dropouts do not
// silence it.
function watchBattery(u) {
  const b = u.battery;
  if (!u.online || !isObject(b) || b.external || !Number.isFinite(b.percent)) return;
  const low = b.percent < LOW_BATTERY && !b.charging;
  if (!state.battery.has(u.id)) {
    state.battery.set(u.id, !low); // a unit that is already low when first seen raises nothing
  } else if (state.battery.get(u.id)) {
    if (low) {
      state.battery.set(u.id, false);
      raise('battery', u, `${b.percent}%`);
    }
  } else if (b.charging || b.percent >= BATTERY_OK) {
    state.battery.set(u.id, true);
    settle('battery', u, b.charging ? 'charging' : `${b.percent}%`);
  }
}

function raise(kind, u, detail = null) {
  const now = Date.now();
  if (kind === 'offline') {
    const group = state.alerts.find((a) => a.kind === 'offline' && a.over === null && now - a.at < GROUP_MS);
    if (group) {
      if (!group.ids.includes(u.id)) {
        group.ids.push(u.id);
        group.names.set(u.id, label(u));
      }
      render();
      return;
    }
  }
  const at = state.alerts.findIndex((a) => a.kind === kind && a.ids.length === 1 && a.ids[0] === u.id);
  const old = at >= 0 ? state.alerts.splice(at, 1)[0] : null;
  state.alerts.unshift({
    n: ++alertCount,
    kind,
    ids: [u.id],
    names: new Map([[u.id, label(u)]]),
    detail,
    at: now,
    first: old ? old.first : now,
    count: old ? old.count + 1 : 1,
    back: [],
    backDetail: null,
    over: null,
  });
  state.alerts.length = Math.min(state.alerts.length, MAX_ALERTS);
  chime(kind);
  attention(kind);
  render();
}

function settle(kind, u, detail = null) {
  let changed = false;
  for (const a of state.alerts) {
    if (a.kind !== kind || a.over !== null || !a.ids.includes(u.id) || a.back.includes(u.id)) continue;
    a.back.push(u.id);
    a.backDetail = detail;
    if (a.back.length === a.ids.length) a.over = Date.now();
    changed = true;
  }
  if (changed) render();
}

function alertText(a) {
  const again = a.count > 1 ? `, ${times(a.count)} since ${clock(a.first)}` : '';
  const name = a.names.get(a.ids[0]);
  const over = a.over !== null;
  switch (a.kind) {
    case 'offline': {
      if (a.ids.length === 1)
        return `${name} stopped responding${again}.${over ? ` Back at ${clock(a.over)}.` : ''}`;
      const all = a.ids.map((id) => a.names.get(id)).join(', ');
      const text = `${a.ids.length} units stopped responding together: ${all}.`;
      if (over) return `${text} All back at ${clock(a.over)}.`;
      if (a.back.length) return `${text} ${a.back.length} back so far.`;
      return `${text} If they dropped at once, check this computer's network connection.`;
    }
    case 'link':
      return (
        `${name} lost its link${a.detail ? ` to ${a.detail}` : ''}${again}.` +
        (over ? ` Linked again at ${clock(a.over)}.` : '')
      );
    default: {
      const text = `${name}: battery low, ${a.detail}${again}.`;
      if (!over) return text;
      const back = a.backDetail === 'charging' ? 'Charging' : `Back to ${a.backDetail}`;
      return `${text} ${back} at ${clock(a.over)}.`;
    }
  }
}

// What an alert is about, in a few words, to name its buttons by.
function alertTitle(a) {
  const name = a.names.get(a.ids[0]);
  if (a.kind === 'offline')
    return a.ids.length === 1 ? `${name} stopped responding` : `${a.ids.length} units stopped responding`;
  return a.kind === 'link' ? `${name} lost its link` : `${name}, battery low`;
}

function alertHtml(a) {
  const over = a.over !== null;
  const only = a.ids.length === 1 ? a.ids[0] : null;
  const show =
    only !== null && state.units.has(only)
      ? `<button type="button" class="link-btn" data-act="open" data-value="${esc(only)}" data-key="alert-open-${a.n}" ` +
        `aria-label="${esc(`Show ${label(state.units.get(only))}`)}">Show</button>`
      : '';
  return (
    `<div class="alert${over ? ' alert--over' : ''}">` +
    `<span class="alert__mark" aria-hidden="true">${over ? '✓' : '!'}</span>` +
    `<span class="alert__time">${esc(clock(a.at))}</span>` +
    `<span class="alert__text">${esc(alertText(a))}</span>${show}` +
    `<button type="button" class="icon-btn" data-act="alert-dismiss" data-value="${a.n}" data-key="alert-dismiss-${a.n}" ` +
    `aria-label="${esc(`Dismiss the alert: ${alertTitle(a)}`)}">×</button>` +
    '</div>'
  );
}

// The times in the list are those of the events and do not tick, so on most redraws the
// markup is the same and the list, its buttons and their focus are left alone.
function renderAlerts() {
  const list = $('#alerts');
  const total = state.alerts.length;
  const shown = state.alertsOpen ? state.alerts : state.alerts.slice(0, 3);
  let html = shown.map(alertHtml).join('');
  if (total > 1) {
    const more =
      total > 3
        ? `<button type="button" class="link-btn link-btn--quiet" data-act="alerts-more" data-key="alerts-more">${state.alertsOpen ? 'Show fewer' : `Show all ${total}`}</button>`
        : '';
    html +=
      `<div class="alerts__more">${more}` +
      '<button type="button" class="link-btn link-btn--quiet" data-act="alerts-clear" data-key="alerts-clear">Clear all</button></div>';
  }
  if (written.get(list) === html) return;
  const place = focusPlace(list);
  setHtml(list, html);
  setFlag(list, 'hidden', total === 0);
  // The last alert gone, the focus goes on to the board.
  refocus(list, place, $('#board [data-id]') ?? $('#find-btn'));
}

Object.assign(clicks, {
  'alert-dismiss': (el) => {
    state.alerts = state.alerts.filter((a) => String(a.n) !== el.dataset.value);
    render();
  },
  'alerts-more': () => {
    state.alertsOpen = !state.alertsOpen;
    render();
  },
  'alerts-clear': () => {
    state.alerts = [];
    state.alertsOpen = false;
    render();
  },
});

// Sine tones through a short gain envelope: a falling pair for a dropout or a lost link, one
// lower tone for a battery. Without an audio device the alert still shows.
function chime(kind) {
  if (!state.sound) return;
  try {
    audio ??= new AudioContext();
    audio.resume().catch(() => {});
    const tones = kind === 'battery' ? [587] : [880, 659];
    tones.forEach((frequency, i) => {
      const start = audio.currentTime + 0.05 + i * 0.2;
      const tone = audio.createOscillator();
      tone.type = 'sine';
      tone.frequency.value = frequency;
      const gain = audio.createGain();
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.exponentialRampToValueAtTime(0.3, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.18);
      tone.connect(gain).connect(audio.destination);
      tone.start(start);
      tone.stop(start + 0.2);
    });
  } catch {
    // No audio here; the alert list does not depend on it.
  }
}

// Web views let a page make sound only after a click or key press; every press while the
// sound is on gets the audio ready for the next alert.
function unlockAudio() {
  if (!state.sound || audio?.state === 'running') return;
  try {
    audio ??= new AudioContext();
    audio.resume().catch(() => {});
  } catch {
    // As in chime.
  }
}

// Asks the window to catch the user's eye while it is in the background; the browser preview
// has no window to ask.
function attention(kind) {
  const bridge = window.kavrelBridge;
  if (!bridge || typeof bridge.requestAttention !== 'function' || document.hasFocus()) return;
  try {
    Promise.resolve(bridge.requestAttention(kind === 'battery' ? 'informational' : 'critical')).catch(
      () => {},
    );
  } catch {
    // A refusal changes nothing: the alert is in the list.
  }
}

function toggleSound() {
  state.sound = !state.sound;
  save('kavrel.sound', state.sound);
  if (state.sound) chime('offline');
  render();
}

// ============================================================================================
// Update card
// ============================================================================================

// The running version beside the product name; pressing it checks for an update. The card in
// the corner offers a downloaded release.

function renderUpdate() {
  const button = $('#version-btn');
  const view = state.update;
  setFlag(button, 'hidden', !view);
  if (!view) return;
  const checking = state.updateBusy === 'check';
  const text = !checking
    ? String(view.version ?? '')
    : view.phase === 'downloading'
      ? `Downloading ${view.percent}%`
      : 'Checking…';
  if (button.textContent !== text) button.textContent = text;
  // The number alone would not say what the button does.
  const name = checking ? null : `Version ${text}, check for updates`;
  if (name) setAttr(button, 'aria-label', name);
  else if (button.hasAttribute('aria-label')) button.removeAttribute('aria-label');
  setAttr(button, 'aria-disabled', String(checking));
  const card = $('#update');
  const later = state.updateLater.version === view.ready && Date.now() < state.updateLater.until;
  const shown = Boolean(view.ready) && !later;
  const place = focusPlace(card);
  if (shown) setHtml(card, updateCardHtml(view));
  setFlag(card, 'hidden', !shown);
  // The card put away, the version button is where it comes back from.
  refocus(card, place, button);
}

function updateCardHtml(view) {
  const restarting = state.updateBusy === 'restart';
  const text = state.updateError
    ? `Couldn't restart into it: ${fullStop(state.updateError)}`
    : view.appliesOnExit === true
      ? 'Restart now to install it, or it installs when you next close the app.'
      : 'Restart the app to install it.';
  const action = restarting ? 'Restarting…' : state.updateError ? 'Try again' : 'Restart now';
  return (
    '<p class="update__label">Update ready</p>' +
    `<p class="update__title">Version ${esc(view.ready)}</p>` +
    `<p class="update__text">${esc(text)} The units keep running; signal history and alerts start again.</p>` +
    '<div class="update__actions">' +
    `<button type="button" class="btn" data-act="update-restart" data-key="update-restart"${busyAttr(restarting)}>${action}</button>` +
    '<button type="button" class="btn btn--quiet" data-act="update-later" data-key="update-later">Later</button></div>'
  );
}

async function checkForUpdate() {
  if (state.updateBusy === 'check') return;
  if (!state.update?.managed) {
    toast("This copy wasn't installed, so it doesn't update itself.");
    return;
  }
  state.updateBusy = 'check';
  render();
  try {
    const view = await api.invoke('update_check');
    if (isObject(view)) {
      state.update = view;
      if (view.ready) state.updateLater = { version: null, until: 0 };
      else if (view.error) toast(`Couldn't check for updates: ${view.error}`, true);
      else if (view.phase === 'current') toast(`Version ${view.version} is the latest.`);
    }
  } catch (error) {
    toast(errorText(error), true);
  }
  state.updateBusy = null;
  render();
}

// On success the app quits and starts again in the new release; nothing more happens here.
async function restartIntoUpdate() {
  state.updateBusy = 'restart';
  state.updateError = null;
  render();
  try {
    await api.invoke('update_restart');
  } catch (error) {
    state.updateError = errorText(error);
  }
  state.updateBusy = null;
  render();
}

Object.assign(clicks, {
  'update-restart': () => restartIntoUpdate(),
  'update-later': () => {
    state.updateLater = { version: state.update?.ready ?? null, until: Date.now() + UPDATE_LATER_MS };
    render();
  },
});

// ============================================================================================
// Board
// ============================================================================================

// One lane per transmitter with its receivers and repeaters as strips, each in the colour of
// its transmitter, then trays for the units that belong to no listed transmitter.

// The locale's order, with numbers in names read as numbers: Wedge 2 before Wedge 10.
const collator = new Intl.Collator(undefined, { numeric: true });
const byLabel = (a, b) => collator.compare(label(a), label(b));
const KIND_ORDER = { RX: 0, RP: 1 };
const byKindThenLabel = (a, b) => (KIND_ORDER[a.kind] ?? 2) - (KIND_ORDER[b.kind] ?? 2) || byLabel(a, b);

function topology() {
  const lanes = txList()
    .sort(byLabel)
    .map((tx) => ({ tx, members: [] }));
  const laneOf = new Map(lanes.map((lane) => [lane.tx.id, lane]));
  const unlinked = [];
  const elsewhere = [];
  const silent = [];
  for (const u of state.units.values()) {
    if (u.kind === 'TX') continue;
    if (u.kind == null) {
      silent.push(u);
      continue;
    }
    const tx = txOf(u);
    if (tx) laneOf.get(tx.id).members.push(u);
    else if (u.link === 'linked') elsewhere.push(u);
    else unlinked.push(u);
  }
  for (const lane of lanes) lane.members.sort(byKindThenLabel);
  unlinked.sort(byKindThenLabel);
  elsewhere.sort(byKindThenLabel);
  return { lanes, unlinked, elsewhere, silent };
}

function codeStyle(color) {
  return COLORS.includes(color) ? ` style="--code: var(--${color})"` : '';
}

// A lane is given again as the same Markup while it is made of the same pieces, so that the
// board sees at a glance which lanes are as they were; strips are kept the same way, with their
// views.
const laneMarkup = new WeakMap(); // transmitter view -> the lane's Markup

function laneHtml({ tx, members }) {
  const facts = ['<span>Transmitter</span>'];
  if (tx.tpc != null) facts.push(`<span>Power ${esc(signed(tx.tpc))}</span>`);
  facts.push(batteryHtml(tx.battery));
  const flags = [];
  if (!tx.online) flags.push(tag('Not responding'));
  if (tx.link === 'linking') flags.push(tag('Linking mode', 'linking'));
  if (tx.dravel === true) flags.push(tag('Dravel'));
  if (tx.mute === true) flags.push(tag('Muted', 'muted-audio'));
  const others = sharing(tx);
  if (others.length)
    flags.push(tag(`Same channel as ${names(others)}`, 'warn', 'Transmitters on the same channel interfere'));
  const open = `<section class="lane${tx.online ? '' : ' lane--offline'}"${codeStyle(txColor(tx))}>`;
  const button =
    `<button type="button" class="tx" data-id="${esc(tx.id)}" aria-current="${state.selected === tx.id}">` +
    `<span class="tx__channel"><span class="tx__number">${tx.channel == null ? '–' : esc(tx.channel)}</span>` +
    `<span class="tx__caption">Channel</span></span>` +
    `<span class="tx__name">${esc(label(tx))}</span>` +
    `<span class="tx__facts">${facts.join('')}</span>` +
    `<span class="tx__flags">${flags.join('')}</span></button>`;
  const strips = members.length
    ? members.map(stripHtml)
    : ['<p class="receivers__empty">No receivers linked yet. Open the transmitter to link some.</p>'];
  const kept = laneMarkup.get(tx);
  const [keptButton, keptReceivers] = kept?.children ?? [];
  if (
    kept?.open === open &&
    keptButton === button &&
    keptReceivers.children.length === strips.length &&
    keptReceivers.children.every((strip, i) => strip === strips[i])
  )
    return kept;
  const lane = element(open, [button, element('<div class="receivers">', strips, '</div>')], '</section>');
  laneMarkup.set(tx, lane);
  return lane;
}

function signalLine(u, reading, weak, listed) {
  const scale = (text) => `<span class="strip__scale">${text}</span>`;
  if (!u.online) return tag(u.kind == null && u.connecting ? 'Connecting' : 'Not responding');
  if (u.link === 'linking') return tag('Linking mode', 'linking');
  if (reading) {
    return (
      `<span class="strip__level${weak ? ' strip__level--weak' : ''}">${esc(reading.level)}</span>` +
      scale(`of 55${reading.via === 'rp' ? ' via repeater' : ''}`) +
      (reading.loss !== 'none' ? ` ${tag('Losing packets', 'warn')}` : '')
    );
  }
  if (u.link === 'linked')
    return scale(listed ? 'Linked, no reading yet' : 'Linked to a transmitter not listed here');
  return scale('Not linked');
}

// Views are never changed once they arrive, so a strip's markup is kept with its view and
// made again only when the view is replaced or what the strip shows of anything else changed.
// That is all in its context, which is both what the strip is drawn from besides its view and
// the key its markup is kept under, so nothing it shows can be left out of the key.
const stripMarkup = new WeakMap(); // view -> {key, html}

function stripContext(u) {
  const color = colorOf(u);
  const selected = state.selected === u.id;
  const listed = txOf(u) !== null;
  return { color, selected, listed, key: `${color}|${selected}|${listed}` };
}

function stripHtml(u) {
  const context = stripContext(u);
  const kept = stripMarkup.get(u);
  if (kept && kept.key === context.key) return kept.html;
  const html = stripMarkupOf(u, context);
  stripMarkup.set(u, { key: context.key, html });
  return html;
}

function stripMarkupOf(u, { color, selected, listed }) {
  const reading = signalOf(u);
  const weak = isWeak(u);
  const delay = delayText(u.delay);
  // A unit that no longer answers keeps its last reading in the drawer, but its meter would
  // claim a link that nobody can vouch for now, and a board of lit meters looks healthy.
  const level = u.online && reading ? reading.level : 0;
  // In pieces: a new reading, every second or so, changes the meter and the level on a strip,
  // and only those are drawn again (patch), not the strip with its name, battery and tags.
  return element(
    `<button type="button" class="strip${u.online ? '' : ' strip--offline'}" data-id="${esc(u.id)}" ` +
      `aria-current="${selected}"${codeStyle(color)}>`,
    [
      meterHtml(level, weak, false),
      element(
        '<span class="strip__body">',
        [
          `<span class="strip__head"><span class="ring${color ? '' : ' ring--empty'}"></span>` +
            `<span class="strip__name">${esc(label(u))}</span><span class="strip__kind">${esc(u.kind ?? '')}</span></span>`,
          `<span class="strip__signal">${signalLine(u, reading, weak, listed)}</span>`,
          `<span class="strip__row">${batteryHtml(u.battery)}${u.mute === true ? tag('Muted', 'muted-audio') : ''}` +
            `${delay ? `<span>${esc(delay)}</span>` : ''}</span>`,
        ],
        '</span>',
      ),
    ],
    '</button>',
  );
}

function trayHtml(title, units) {
  return element(
    '<section class="tray">',
    [
      `<h2 class="tray__title">${esc(title)}</h2>`,
      element('<div class="receivers">', units.map(stripHtml), '</div>'),
    ],
    '</section>',
  );
}

function emptyHtml() {
  return (
    '<div class="empty"><h2 class="empty__title">No units yet</h2>' +
    '<p>Connect this computer to the same Wi-Fi network as your KAVREL PRO units, then find them.</p>' +
    "<p>To reach a single unit directly, join that unit's own Wi-Fi network and add it at 192.168.0.1.</p>" +
    '<div class="empty__actions">' +
    `<button type="button" class="btn" data-act="find"${busyAttr(state.finding)}>${state.finding ? 'Searching…' : 'Find units'}</button>` +
    '<button type="button" class="btn btn--quiet" data-act="add-default">Add 192.168.0.1</button>' +
    '<button type="button" class="btn btn--quiet" data-act="demo">Try the demo system</button>' +
    '</div></div>'
  );
}

// Lane by lane and strip by strip, only what changed is replaced (patch); the focused unit
// keeps the focus without scrolling the page.
function renderBoard() {
  const board = $('#board');
  const active = document.activeElement;
  const inside = active && active !== board && board.contains(active);
  const focusId = inside ? (active.dataset.id ?? null) : null;
  const focusAct = inside ? (active.dataset.act ?? null) : null;
  let blocks;
  if (!state.units.size) {
    blocks = [emptyHtml()];
  } else {
    const { lanes, unlinked, elsewhere, silent } = topology();
    blocks = lanes.map(laneHtml);
    if (unlinked.length) blocks.push(trayHtml('Not linked', unlinked));
    if (elsewhere.length) blocks.push(trayHtml('Linked to transmitters not listed here', elsewhere));
    if (silent.length) blocks.push(trayHtml('Waiting for a reply', silent));
  }
  patch(board, fragment(blocks));
  if (!inside || document.activeElement === active) return;
  // The same unit, or the same button of the empty board; else, when the units came or the unit
  // went, the first unit, or the top bar's Find units.
  const same =
    focusId !== null
      ? board.querySelector(`[data-id="${CSS.escape(focusId)}"]`)
      : focusAct !== null
        ? board.querySelector(`[data-act="${CSS.escape(focusAct)}"]`)
        : null;
  (same ?? board.querySelector('[data-id]') ?? $('#find-btn')).focus({ preventScroll: true });
}

// The pills stay on one line, whole: those that do not fit give way to a button that says how
// many more there are and opens the full list. The summary's tooltip and accessible name hold
// every pill's text.
function renderSummary() {
  const summary = $('#summary');
  const all = [...state.units.values()];
  const items = [];
  const pill = (text, warn = false, title = '') => items.push({ text, warn, title });
  if (all.length) {
    const count = (test) => all.filter(test).length;
    pill(plural(all.length, 'unit', 'units'));
    const silent = count((u) => !u.online && !u.connecting);
    if (silent) pill(`${silent} not responding`, true);
    const low = count(isLowBattery);
    if (low) pill(plural(low, 'low battery', 'low batteries'), true);
    const weak = count(isWeak);
    if (weak) pill(plural(weak, 'weak signal', 'weak signals'), true);
    for (const [channel, group] of clashes())
      pill(`Channel ${channel} used ${times(group.length)}`, true, `On channel ${channel}: ${names(group)}`);
    const linking = count((u) => u.online && u.link === 'linking');
    if (linking) pill(`${linking} in linking mode`);
  }
  const open = state.summaryOpen && items.length > 0;
  const more = $('#summary-more');
  setAttr(more, 'aria-expanded', String(open));
  const list = $('#summary-list');
  setFlag(list, 'hidden', !open);
  if (open) {
    setHtml(
      list,
      items
        .map(
          ({ text, warn, title }) =>
            `<li class="summary__item${warn ? ' summary__item--warn' : ''}">${esc(text)}` +
            `${title ? `<span class="summary__detail">${esc(title)}</span>` : ''}</li>`,
        )
        .join(''),
    );
  }
  const html = items
    .map(
      ({ text, warn, title }) =>
        `<span class="pill${warn ? ' pill--warn' : ''}"${title ? ` title="${esc(title)}"` : ''}>${esc(text)}</span>`,
    )
    .join('');
  if (written.get(summary) === html) return;
  setHtml(summary, html);
  const full = items.map((item) => item.text).join(', ');
  for (const name of ['title', 'aria-label']) {
    if (full) summary.setAttribute(name, full);
    else summary.removeAttribute(name);
  }
}

const SUMMARY_GAP = 6; // px between pills, as the style sheet has it

// Shows the pills that fit whole, warnings before the plain counts, and puts the number of the
// others on the button after them. Runs when the pills change and when the top bar's buttons
// or the window give the summary more or less room; reading the widths costs a layout, so
// never more often.
function fitSummary() {
  const summary = $('#summary');
  const more = $('#summary-more');
  const pills = [...summary.children];
  for (const pill of pills) pill.hidden = false;
  more.hidden = true;
  const room = summary.parentElement.clientWidth;
  const widths = pills.map((pill) => pill.getBoundingClientRect().width);
  const total = widths.reduce((sum, w) => sum + w, 0) + SUMMARY_GAP * Math.max(pills.length - 1, 0);
  const shown = new Set(pills.keys());
  if (total > room) {
    shown.clear();
    more.textContent = `+${pills.length} more`;
    more.hidden = false;
    let used = more.getBoundingClientRect().width;
    const warnFirst = [...pills.keys()].sort(
      (a, b) => pills[b].classList.contains('pill--warn') - pills[a].classList.contains('pill--warn'),
    );
    for (const i of warnFirst) {
      if (used + SUMMARY_GAP + widths[i] > room) continue;
      used += SUMMARY_GAP + widths[i];
      shown.add(i);
    }
  }
  pills.forEach((pill, i) => (pill.hidden = !shown.has(i)));
  const hidden = pills.length - shown.size;
  more.hidden = hidden === 0;
  if (hidden) {
    const text = `+${hidden} more`;
    if (more.textContent !== text) more.textContent = text;
    setAttr(more, 'aria-label', `${hidden} more in the summary`);
  } else if (state.summaryOpen) {
    state.summaryOpen = false;
    $('#summary-list').hidden = true;
    setAttr(more, 'aria-expanded', 'false');
  }
}

new ResizeObserver(fitSummary).observe($('#summary').parentElement);

function toggleSummaryList(open) {
  state.summaryOpen = open;
  render();
}

$('#summary-more').addEventListener('click', () => toggleSummaryList(!state.summaryOpen));
$('#summary-more').parentElement.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || !state.summaryOpen) return;
  e.stopPropagation();
  toggleSummaryList(false);
  $('#summary-more').focus();
});
document.addEventListener('pointerdown', (e) => {
  if (state.summaryOpen && e.target instanceof Node && !$('#summary-more').parentElement.contains(e.target))
    toggleSummaryList(false);
});

// ============================================================================================
// Unit drawer and linking
// ============================================================================================

// The panel beside the board where one unit is read and changed, or where the Wi-Fi setup
// and the saved setups work on several units at once.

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
  refocus(drawer, place, drawer.querySelector('[data-key="close"]'));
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

// A closed drawer gives the focus back to what opens it: the unit on the board, or the panel's
// button in the top bar. The board has been drawn already in this frame.
function focusOpener(showed = '') {
  const colon = showed.indexOf(':');
  const name = showed.slice(colon + 1);
  const opener = showed.startsWith('unit:')
    ? $('#board').querySelector(`[data-id="${CSS.escape(name)}"]`)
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
function switchHtml(key, on, name) {
  return (
    `<button type="button" class="switch" role="switch" data-act="toggle" data-key="${esc(key)}" ` +
    `data-field="${esc(key)}" aria-checked="${on ? 'true' : 'false'}" aria-label="${esc(name)}"></button>`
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

function drawerUnitHeadHtml(u) {
  const firmware = u.firmware ? `, firmware ${u.firmware.hmi}, radio ${u.firmware.kavrel}` : '';
  return (
    '<div class="drawer__head">' +
    '<button type="button" class="drawer__close" data-act="close" data-key="close" aria-label="Close">×</button>' +
    `<p class="drawer__kind">${esc(KIND[u.kind] ?? 'Unit')}${u.demo ? ', simulated' : ''}</p>` +
    `<input class="drawer__name" data-key="name" value="${esc(u.name ?? '')}" placeholder="${esc(u.address)}" ` +
    'aria-label="Name" maxlength="40" spellcheck="false" autocomplete="off">' +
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
    `<div class="channels" role="group" aria-label="Channel">${chips.join('')}</div>${notes.join('')}`,
  );
}

function powerHtml(u) {
  if (u.tpc == null) return '';
  const range = (u.channels ?? []).find((c) => c.channel === u.channel)?.tpc ?? null;
  const [min, max] = range ?? [-3, 10];
  return section(
    'Transmit power',
    '<div class="slider">' +
      `<input type="range" min="${esc(min)}" max="${esc(max)}" step="1" value="${esc(u.tpc)}" ` +
      `data-field="tpc" data-key="tpc" aria-label="Transmit power"${range ? '' : ' disabled'}>` +
      `<span class="slider__value" id="tpc-value">${esc(signed(u.tpc))}</span></div>` +
      noteHtml(
        esc(
          range
            ? `From ${min} to ${max} on channel ${u.channel} in this region.`
            : `Fixed on channel ${u.channel} in this region.`,
        ),
      ),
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
  let body = rowHtml(
    'Linking mode',
    'Same as the link button on the unit',
    switchHtml('linkingMode', u.link === 'linking', 'Linking mode'),
  );
  if (u.kind === 'TX') {
    body += pickListHtml(u);
  } else if (u.link === 'linked') {
    const tx = txOf(u);
    body +=
      '<div class="actions"><button type="button" class="btn btn--quiet" data-act="unlink" data-key="unlink">' +
      `Unlink from ${esc(tx ? label(tx) : 'its transmitter')}</button></div>`;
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
  // The message is markup already, its unit labels escaped where it was made.
  if (linking?.message) html += noteHtml(linking.message);
  return html;
}

async function runLink(tx) {
  const linking = state.linking;
  if (!linking || linking.txId !== tx.id || !linking.picked.size) return;
  const receivers = [...linking.picked];
  linking.busy = true;
  expect([tx.id, ...receivers]);
  linking.message = 'Linking. This takes a few seconds; leave the units alone until it finishes.';
  render();
  try {
    const outcomes = await api.invoke('link_units', { tx: tx.id, receivers });
    const nameOf = (id) => {
      const u = state.units.get(id);
      return esc(u ? label(u) : id);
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
    linking.message = esc(errorText(error));
  }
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
  unlink: (el, u) => {
    if (!u) return;
    expect([u.id]);
    apply(u.id, 'unlink');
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
    el.blur();
    focusSoon('tpc');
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

inputs['field:tpc'] = (el) => {
  const value = $('#tpc-value');
  if (value) value.textContent = signed(Number(el.value));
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

// ============================================================================================
// Signal history
// ============================================================================================

// Ten minutes of each receiver's link, one sample a second, drawn as a chart in its drawer.

// How bad a second was; a second keeps the worst it saw.
const RANK = { ok: 0, linking: 1, unlinked: 2, offline: 3 };
const LOSS_RANK = { none: 0, medium: 1, high: 2 };
const PLOT_H = 55; // one unit of the chart's height per signal level
const RUG_H = 8; // the packet-loss band below the plot
// Samples further apart than this belong to different stretches: the page was asleep between.
const JOIN_S = 3;
// At about 0.6 pixel a second, a mark of one second would not be seen.
const MIN_MARK = 4;

// Offers the sample of the current second for one unit.
function note(u) {
  if (!isReceiver(u)) return;
  const t = Math.floor(Date.now() / 1000);
  const st = !u.online
    ? 'offline'
    : u.link === 'linked'
      ? 'ok'
      : u.link === 'linking'
        ? 'linking'
        : 'unlinked';
  const r = signalOf(u);
  const read = st === 'ok' && r !== null;
  const sample = { t, st, level: read ? r.level : null, loss: read ? r.loss : 'none', via: r ? r.via : null };
  let record = state.history.get(u.id);
  if (!record) state.history.set(u.id, (record = []));
  const last = record[record.length - 1];
  if (!last || last.t !== t) {
    record.push(sample);
  } else if (RANK[st] > RANK[last.st]) {
    Object.assign(last, sample);
  } else if (st === 'ok' && last.st === 'ok') {
    if (sample.level !== null && (last.level === null || last.level > sample.level)) {
      last.level = sample.level;
      last.via = sample.via;
    }
    if (LOSS_RANK[sample.loss] > LOSS_RANK[last.loss]) last.loss = sample.loss;
  }
  let old = 0;
  while (old < record.length && record[old].t <= t - HISTORY_S) old++;
  if (old) record.splice(0, old);
}

function troubleKind(s) {
  if (s.st === 'ok') return s.loss !== 'none' ? 'loss' : null;
  return s.st === 'offline' ? 'offline' : 'link';
}

// Stretches of trouble, oldest first: packet loss, no link, not responding.
function troubles(h) {
  const found = [];
  let open = null;
  for (let i = 0; i < h.length; i++) {
    const s = h[i];
    const kind = troubleKind(s);
    if (open && (kind !== open.kind || s.t - open.end > JOIN_S)) open = null;
    if (!kind) continue;
    if (!open) {
      let dropped = false;
      for (let j = i - 1; j >= 0 && s.t - h[j].t <= JOIN_S; j--) dropped ||= h[j].st === 'ok';
      open = { kind, start: s.t, end: s.t, worst: s.loss, dropped };
      found.push(open);
    }
    open.end = s.t;
    if (LOSS_RANK[s.loss] > LOSS_RANK[open.worst]) open.worst = s.loss;
  }
  return found;
}

function span(s) {
  if (s < 60) return `${s} s`;
  const rest = s % 60;
  return `${Math.floor(s / 60)} min${rest ? ` ${rest} s` : ''}`;
}

const HOURS_MINUTES = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });

function hm(time) {
  return HOURS_MINUTES.format(new Date(time));
}

const percent = (fraction) => `${(fraction * 100).toFixed(2)}%`;

// A record changes only at its ends (a new second, a merge into the last one, the oldest
// dropped), so within a second the section is drawn once and then taken as it was, however
// many redraws the other units ask for.
const historyDrawn = new WeakMap(); // record -> {key, html}

function historyHtml(u) {
  const h = state.history.get(u.id) ?? [];
  const now = Math.floor(Date.now() / 1000);
  const last = h[h.length - 1];
  const spark = state.spark?.id === u.id ? state.spark.frac : null;
  const repeater = Boolean(signalsOf(u)?.repeater);
  const key = [
    now,
    h.length,
    h[0]?.t,
    last?.t,
    last?.st,
    last?.level,
    last?.loss,
    last?.via,
    spark,
    repeater,
  ];
  const kept = historyDrawn.get(h);
  if (kept && kept.key.every((part, i) => part === key[i])) return kept.html;
  const html = historyMarkup(u, h, now);
  historyDrawn.set(h, { key, html });
  return html;
}

function historyMarkup(u, h, now) {
  const start = now - HISTORY_S;
  const minutes = HISTORY_S / 60;
  const hint = h.length && h[0].t > start + 5 ? `Since ${hm(h[0].t * 1000)}` : `Last ${minutes} minutes`;
  const head =
    '<div class="section__head"><h3 class="section__title">Signal history</h3>' +
    `<span class="row__hint">${esc(hint)}</span></div>`;
  let lowest = Infinity;
  let lossSeconds = 0;
  for (const s of h) {
    if (s.st !== 'ok') continue;
    if (s.level !== null && s.level < lowest) lowest = s.level;
    if (s.loss !== 'none') lossSeconds++;
  }
  if (lowest === Infinity) {
    return `<section class="section">${head}${noteHtml('No readings yet. The chart starts once the unit is linked to a transmitter.', 'tight')}</section>`;
  }
  const stretches = troubles(h);
  const dropped = (kind) => stretches.filter((s) => s.kind === kind && s.dropped).length;
  const linkLost = dropped('link');
  const silent = dropped('offline');
  const summary =
    `Signal history, ${hint.toLowerCase()}: lowest ${lowest} of 55, ` +
    `link lost ${linkLost ? times(linkLost) : 'never'}, ` +
    `packet loss ${lossSeconds ? `for ${span(lossSeconds)}` : 'none'}.`;
  const fact = (name, value) => `<div><dt>${esc(name)}</dt><dd>${value}</dd></div>`;
  const facts = [
    fact('Lowest', `${lowest} <span class="spark__unit">of 55</span>`),
    fact('Link lost', linkLost ? times(linkLost) : 'Never'),
    fact('Packet loss', lossSeconds ? esc(span(lossSeconds)) : 'None'),
  ];
  if (silent) facts.push(fact('Not responding', times(silent)));
  const weakTop = percent((PLOT_H - WEAK_SIGNAL) / (PLOT_H + RUG_H));
  return (
    `<section class="section">${head}` +
    `<div class="spark" data-spark="${esc(u.id)}" data-key="spark" tabindex="0" role="img" aria-label="${esc(summary)}">` +
    sparkSvg(h, stretches, start) +
    '<span class="spark__label spark__label--top">55</span>' +
    `<span class="spark__label spark__label--weak" style="top: ${weakTop}">Weak</span>` +
    readoutHtml(u, h, now) +
    '</div>' +
    `<div class="spark__axis"><span>${minutes} min ago</span><span>Now</span></div>` +
    '<div class="spark__key"><span class="key key--loss">Packet loss</span><span class="key key--gap">No link</span></div>' +
    `<dl class="spark__facts">${facts.join('')}</dl>` +
    troubleListHtml(h, stretches, now) +
    '</section>'
  );
}

// One unit of the view box a second across, one a signal level up.
function sparkSvg(h, stretches, start) {
  const x = (t) => t - start;
  const mark = (s, y, height, cls) =>
    `<rect class="${cls}" x="${x(s.start) - 1}" y="${y}" width="${Math.max(MIN_MARK, s.end - s.start + 1)}" height="${height}"/>`;
  let gaps = '';
  let losses = '';
  for (const s of stretches) {
    if (s.kind === 'loss') losses += mark(s, PLOT_H + 3, 5, 'spark__loss');
    else gaps += mark(s, 0, PLOT_H, 'spark__gap');
  }
  const segments = [];
  let points = [];
  let previous = null;
  for (const s of h) {
    const plotted = s.st === 'ok' && s.level !== null;
    if (points.length && (!plotted || (previous !== null && s.t - previous > JOIN_S))) {
      segments.push(points);
      points = [];
    }
    if (plotted) points.push([x(s.t), PLOT_H - s.level]);
    previous = s.t;
  }
  if (points.length) segments.push(points);
  let line = '';
  let area = '';
  for (const segment of segments) {
    if (segment.length === 1) segment.unshift([segment[0][0] - 1, segment[0][1]]);
    const through = segment.map(([px, py]) => `${px} ${py}`).join(' L');
    line += `M${through}`;
    area += `M${segment[0][0]} ${PLOT_H} L${through} L${segment[segment.length - 1][0]} ${PLOT_H}Z`;
  }
  return (
    `<svg viewBox="0 0 ${HISTORY_S} ${PLOT_H + RUG_H}" preserveAspectRatio="none" aria-hidden="true">` +
    gaps +
    `<line class="spark__weak" x1="0" y1="${PLOT_H - WEAK_SIGNAL}" x2="${HISTORY_S}" y2="${PLOT_H - WEAK_SIGNAL}"/>` +
    `<line class="spark__base" x1="0" y1="${PLOT_H}" x2="${HISTORY_S}" y2="${PLOT_H}"/>` +
    (area ? `<path class="spark__area" d="${area}"/><path class="spark__line" d="${line}"/>` : '') +
    losses +
    '</svg>'
  );
}

function readoutHtml(u, h, now) {
  const spark = state.spark;
  if (!spark || spark.id !== u.id) return '';
  const t = Math.round(now - HISTORY_S + spark.frac * HISTORY_S);
  const sample = h.find((s) => s.t === t) ?? h.find((s) => Math.abs(s.t - t) <= 1) ?? null;
  let value = 'No reading';
  const detail = [];
  if (sample && sample.st === 'ok' && sample.level !== null) {
    value = `${sample.level} of 55`;
    if (sample.via === 'rp') detail.push('via repeater');
    else if (signalsOf(u)?.repeater || h.some((s) => s.via === 'rp')) detail.push('direct');
    if (LOSS[sample.loss]) detail.push(LOSS[sample.loss]);
  } else if (sample) {
    value =
      { offline: 'Not responding', unlinked: 'Not linked', linking: 'Linking mode' }[sample.st] ??
      'No reading';
  }
  const when = t === now ? clock(t * 1000) : `${span(now - t)} ago, ${clock(t * 1000)}`;
  const left = percent(spark.frac);
  const dot =
    sample && sample.st === 'ok' && sample.level !== null
      ? `<span class="spark__dot" style="left: ${left}; top: ${percent((PLOT_H - sample.level) / (PLOT_H + RUG_H))}"></span>`
      : '';
  const flip = spark.frac > 0.6;
  const anchor = flip ? `right: ${percent(1 - spark.frac)}` : `left: ${left}`;
  return (
    `<span class="spark__cross" style="left: ${left}"></span>${dot}` +
    `<span class="spark__tip${flip ? ' spark__tip--left' : ''}" style="${anchor}">` +
    `<b>${esc(value)}</b>${detail.length ? ` <span>${esc(detail.join(', '))}</span>` : ''}` +
    `<span class="spark__when">${esc(when)}</span></span>`
  );
}

function troubleListHtml(h, stretches, now) {
  if (!stretches.length) return '';
  const newest = h[h.length - 1];
  const items = stretches
    .slice(-4)
    .reverse()
    .map((s) => {
      const what =
        s.kind === 'loss'
          ? LOSS[s.worst]
          : s.kind === 'offline'
            ? 'Not responding'
            : s.dropped
              ? 'Link lost'
              : 'No link';
      const going = now - s.end < 2 && now - newest.t < 2;
      return (
        `<li><span class="events__time">${esc(clock(s.start * 1000))}</span>` +
        `${esc(what)} for ${esc(span(s.end - s.start + 1))}${going ? ' so far' : ''}</li>`
      );
    });
  return `<ol class="events" aria-label="Recent trouble">${items.join('')}</ol>`;
}

const clamp = (value) => Math.min(1, Math.max(0, value));

// The read-out follows the pointer over a chart, redrawing only for a whole pixel's move.
function sparkPointer(e) {
  const chart = e.target instanceof Element ? e.target.closest('[data-spark]') : null;
  if (chart) {
    const box = chart.getBoundingClientRect();
    if (!box.width) return;
    const frac = clamp((e.clientX - box.left) / box.width);
    const held = state.spark;
    if (!held || held.id !== chart.dataset.spark || Math.abs(frac - held.frac) * box.width >= 1) {
      state.spark = { id: chart.dataset.spark, frac, keys: false };
      render();
    }
  } else if (state.spark && !state.spark.keys) {
    state.spark = null;
    render();
  }
}

// Keys on a focused chart; true when the chart took the key.
function sparkKey(e) {
  const chart = e.target instanceof Element && e.target.matches('[data-spark]') ? e.target : null;
  if (!chart) return false;
  const id = chart.dataset.spark;
  if (e.key === 'Escape') {
    if (!state.spark) return false;
    state.spark = null;
    render();
    return true;
  }
  const step = 10 / HISTORY_S;
  const from = state.spark?.id === id ? state.spark.frac : 1;
  const to = { ArrowLeft: from - step, ArrowRight: from + step, Home: 0, End: 1 }[e.key];
  if (to === undefined) return false;
  e.preventDefault();
  state.spark = { id, frac: clamp(to), keys: true };
  render();
  return true;
}

// A redraw replaces the chart and focuses the new one at once, so whether the focus really
// left is known only on the next turn.
function sparkBlur(e) {
  if (!(e.target instanceof Element) || !e.target.matches('[data-spark]') || !state.spark?.keys) return;
  setTimeout(() => {
    if (state.spark?.keys && !document.activeElement?.matches('[data-spark]')) {
      state.spark = null;
      render();
    }
  });
}

// ============================================================================================
// Wi-Fi panels
// ============================================================================================

// The open unit's Wi-Fi module in its drawer, and the same networks and access point password
// for several units at once in the Wi-Fi setup panel.

const MAX_PASS = 63;
const MIN_PASS = 8;
const chars = (text) => [...text].length;

// The forms of the open unit's Wi-Fi section; another unit's section starts them afresh, so a
// password typed for one unit never stands in another's form.
function wform(id) {
  if (state.wf?.id !== id) state.wf = blankForms(id);
  return state.wf;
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
  const before = state.wifi.get(id) ?? { view: null, error: null, restarting: false };
  state.wifi.set(id, { ...before, loading: true });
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
  state.wifi.set(id, entry);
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
  if (!state.wifi.has(u.id)) loadWifi(u.id);
}

function wifiSectionHtml(u) {
  const entry = state.wifi.get(u.id) ?? { loading: false, view: null, error: null, restarting: false };
  const wf = state.wf?.id === u.id ? state.wf : blankForms(u.id);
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
      `<input class="field" id="wifi-ap-pass" type="password" data-key="wifi-ap-pass" data-wf="apPass" maxlength="${MAX_PASS}" ` +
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
    `<input class="field" data-key="wifi-ssid" data-wf="ssid" placeholder="Network name" aria-label="Network name" maxlength="32" ` +
    `spellcheck="false" autocomplete="off" value="${esc(wf.ssid)}">` +
    `<button type="button" class="btn btn--quiet" data-act="wifi-scan" data-key="wifi-scan"${busyAttr(wf.scanning || wf.busy)}>` +
    `${wf.scanning ? 'Scanning…' : 'Scan'}</button></div>` +
    nearby +
    `<input class="field" type="password" data-key="wifi-pass" data-wf="pass" maxlength="${MAX_PASS}" ` +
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
    if (!o.error) {
      onSuccess?.(wf);
      const entry = state.wifi.get(u.id);
      if (entry?.view && Array.isArray(o.saved)) entry.view = { ...entry.view, saved: o.saved };
      refreshWifiAfter(u, o.restart === 'restarted', o.disconnected === true);
    }
  } catch (error) {
    wf.note = errorText(error);
    wf.noteError = true;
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
  const entry = state.wifi.get(u.id) ?? { loading: false, view: null, error: null };
  state.wifi.set(u.id, { ...entry, restarting: true });
  const forms = state.wf?.id === u.id ? state.wf : null;
  const note = forms?.note ?? null;
  setTimeout(
    async () => {
      await loadWifi(u.id);
      if (note !== null && state.wf?.id === u.id && state.wf.note === note && !state.wifi.get(u.id)?.error) {
        state.wf.note = null;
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
  } catch (error) {
    wf.note = errorText(error);
    wf.noteError = true;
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

Object.assign(clicks, {
  'wifi-refresh': (el, u) => {
    if (u) loadWifi(u.id);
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
    if (!u) return;
    clearForms(wform(u.id));
    render();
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
  const n = chars(wf.apPass);
  if (n < MIN_PASS || n > MAX_PASS) {
    toast('The password must be 8 to 63 characters.', true);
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
  const s = state.setup;
  const taken = s.networks.filter((n) => n.ssid.trim() || n.pass);
  if (taken.some((n) => !n.ssid.trim())) return { error: 'A network has a password but no name.' };
  const plan = {};
  if (taken.length) {
    plan.networks = taken.map((n) =>
      n.open ? { ssid: n.ssid, open: true } : { ssid: n.ssid, passphrase: n.pass },
    );
  }
  if (s.ap === 'set') {
    const n = chars(s.apPass);
    if (n < MIN_PASS || n > MAX_PASS)
      return { error: 'The access point password must be 8 to 63 characters.' };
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
  const s = state.setup;
  const units = setupUnits().sort(byLabel);
  const off = s.busy ? ' disabled' : '';
  const rows = s.networks.map((n, i) => {
    const number = i + 1;
    return (
      '<div class="netrow">' +
      `<input class="field" data-setup="ssid" data-index="${i}" data-key="setup-ssid-${i}" placeholder="Network name" ` +
      `aria-label="Network ${number} name" maxlength="32" spellcheck="false" autocomplete="off" value="${esc(n.ssid)}"${off}>` +
      `<input class="field" type="password" data-setup="pass" data-index="${i}" data-key="setup-pass-${i}" ` +
      `placeholder="${n.open ? 'No password' : 'Password'}" aria-label="Network ${number} password" maxlength="${MAX_PASS}" ` +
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
      `aria-label="Access point password" maxlength="${MAX_PASS}" autocomplete="new-password" value="${esc(s.apPass)}"${off}>` +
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
  const s = state.setup;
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
  if (s.error) body += noteHtml(esc(s.error), 'warn');
  body += confirmHtml('setup', setupPrompt(chosen), 'Apply') || setupAskHtml(chosen);
  if (s.results) {
    const results = s.results.map(
      (r) =>
        `<div class="result${r.ok ? '' : ' result--failed'}"><span class="result__name">${esc(r.name)}${r.ok ? '' : ': not changed'}</span> ` +
        `<span class="result__text">${esc(r.text)}</span></div>`,
    );
    body += `<div class="results" data-key="results">${results.join('')}</div>`;
    if (s.restarted) {
      body += noteHtml(
        'The Wi-Fi modules are restarting, which takes about 20 seconds. A unit that joined another network shows as not responding here: connect this computer to that network and select Find units.',
      );
    }
  }
  return section('', body);
}

function setupAskHtml(chosen) {
  const s = state.setup;
  return (
    `<div class="actions"><button type="button" class="btn" data-act="setup-ask" data-key="setup-ask"${busyAttr(!chosen || s.busy)}>` +
    `${s.busy ? 'Applying…' : `Apply to ${plural(chosen, 'unit', 'units')}`}</button></div>`
  );
}

async function runSetup() {
  const s = state.setup;
  const { plan, error } = setupPlan();
  const ids = setupUnits()
    .filter((u) => s.picked?.has(u.id))
    .map((u) => u.id);
  if (error || !ids.length) {
    s.error = error ?? 'Choose at least one unit.';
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
    for (const o of outcomes) state.wifi.delete(o.id);
    const failed = s.results.filter((r) => !r.ok).length;
    if (failed) toast(`${failed} ${failed === 1 ? 'unit was' : 'units were'} not changed`, true);
    else toast(`Wi-Fi settings applied to ${plural(outcomes.length, 'unit', 'units')}`);
  } catch (error) {
    s.error = errorText(error);
  }
  s.busy = false;
  state.revealKey = s.results ? 'results' : 'setup-ask';
  render();
}

// A change of the plan or of the units chosen withdraws a question asked about the old ones.
function withdrawSetupQuestion() {
  const chosen = setupUnits().filter((u) => state.setup.picked?.has(u.id)).length;
  withdraw('setup', setupAskHtml(chosen));
}

function pickSetup(ids) {
  state.setup.picked = new Set(ids);
  withdrawSetupQuestion();
  render();
}

Object.assign(clicks, {
  'setup-ask': () => {
    const { error } = setupPlan();
    state.setup.error = error ?? null;
    state.setup.results = null;
    if (error) {
      // The reason lands above the button, which it pushes down: both are kept in view.
      state.revealKey = 'setup-ask';
      render();
    } else {
      ask('setup', undefined, 'setup-ask');
    }
  },
  'setup-add-net': () => {
    const rows = state.setup.networks;
    if (rows.length >= MAX_NETWORKS) return;
    rows.push({ ssid: '', pass: '', open: false });
    withdrawSetupQuestion();
    focusSoon(`setup-ssid-${rows.length - 1}`);
    render();
  },
  'setup-remove': (el) => {
    const rows = state.setup.networks;
    const i = Number(el.dataset.value);
    if (rows.length > 1 && Number.isInteger(i) && i >= 0 && i < rows.length) rows.splice(i, 1);
    withdrawSetupQuestion();
    render();
  },
  'setup-ap': (el) => {
    const choice = el.dataset.value;
    if (!AP_CHOICES.some(([value]) => value === choice)) return;
    state.setup.ap = choice;
    state.confirm = null;
    if (choice === 'set') focusSoon('setup-ap-pass');
    render();
  },
  'setup-all': () => pickSetup(setupUnits().map((u) => u.id)),
  'setup-none': () => pickSetup([]),
});

changes['setup-pick'] = (el) => {
  const picked = new Set(state.setup.picked ?? []);
  if (el.checked) picked.add(el.dataset.value);
  else picked.delete(el.dataset.value);
  pickSetup(picked);
};

changes['setup:open'] = (el) => {
  const row = state.setup.networks[Number(el.dataset.index)];
  if (!row) return;
  row.open = el.checked;
  if (row.open) row.pass = '';
  withdrawSetupQuestion();
  render();
};

for (const field of ['ssid', 'pass']) {
  inputs[`setup:${field}`] = (el) => {
    const row = state.setup.networks[Number(el.dataset.index)];
    if (!row) return;
    row[field] = el.value;
    withdrawSetupQuestion();
  };
}

inputs['setup:apPass'] = (el) => {
  state.setup.apPass = el.value;
  withdrawSetupQuestion();
};

confirmations.setup = () => runSetup();

// ============================================================================================
// Saved setups
// ============================================================================================

// Named snapshots of how the responding units are set up, restored later.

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
  const k = state.kit;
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
  const at = state.kits.findIndex((kit) => kit.name === name);
  if (at >= 0 && !replace) {
    ask('kit-replace', undefined, from);
    return;
  }
  const kit = { name, at: Date.now(), units };
  storeKit(kit, at >= 0 ? state.kits[at] : null);
  if (at >= 0) state.kits[at] = kit;
  else state.kits.unshift(kit);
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
  const k = state.kit;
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
  const k = state.kit;
  const live = liveUnits().length;
  const off = k.busy ? ' disabled' : '';
  const saveBody =
    '<form class="field-row" data-form="kit-save" novalidate>' +
    `<input class="field" data-key="kit-name" placeholder="Name, such as Main hall" aria-label="Setup name" maxlength="60" ` +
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
  const items = state.kits.map((kit, i) => {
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
  const open = k.open !== null ? state.kits[k.open] : undefined;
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
  const k = state.kit;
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
  body +=
    confirmHtml(
      'kit-apply',
      `Make ${plural(n, 'change', 'changes')}? Linking takes the receivers involved off the air for a few seconds.`,
      'Restore',
    ) ||
    `<div class="actions"><button type="button" class="btn" data-act="ask" data-value="kit-apply" data-key="kit-apply"${busyAttr(!n || k.busy)}>` +
      `${k.busy ? 'Restoring…' : n ? `Make ${plural(n, 'change', 'changes')}` : 'Nothing to change'}</button></div>`;
  if (k.results) {
    const results = k.results.map(
      (r) =>
        `<div class="result${r.ok ? '' : ' result--failed'}"><span class="result__name">${esc(r.name)}</span> ` +
        `<span class="result__text">${esc(r.text)}</span></div>`,
    );
    body += `<div class="results" data-key="results">${results.join('')}</div>`;
  }
  return section('', body);
}

Object.assign(clicks, {
  'kit-open': (el) => {
    const i = Number(el.dataset.value);
    if (!Number.isInteger(i) || !state.kits[i]) return;
    Object.assign(state.kit, { open: i, results: null });
    state.confirm = null;
    focusSoon('kit-close');
    render();
  },
  'kit-close': () => {
    // Back to the Restore… that opened the preview.
    if (state.kit.open !== null) focusSoon(`kit-open-${state.kit.open}`);
    Object.assign(state.kit, { open: null, results: null });
    state.confirm = null;
    render();
  },
  'kit-delete': (el) => ask('kit-delete', Number(el.dataset.value), el.dataset.key),
});

inputs['key:kit-name'] = (el) => {
  state.kit.name = el.value;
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
    const kit = state.kit.open !== null ? state.kits[state.kit.open] : undefined;
    return kit ? runKit(kit) : undefined;
  },
  'kit-delete': (i) => {
    if (!Number.isInteger(i) || !state.kits[i]) return;
    unstoreKit(state.kits[i]);
    state.kits.splice(i, 1);
    const k = state.kit;
    if (k.open === i) Object.assign(k, { open: null, results: null });
    else if (k.open !== null && k.open > i) k.open--;
    render();
  },
});

// ============================================================================================
// Start-up
// ============================================================================================

function isView(u) {
  return isObject(u) && isText(u.id) && isText(u.address);
}

function onUnit(u) {
  if (!isView(u)) return;
  watch(state.units.get(u.id) ?? null, u);
  state.units.set(u.id, u);
  if (u.kind === 'TX') giveColorsSoon();
  note(u);
  if (!u.demo) remember(u.address);
  if (u.id === state.selected) prepareWifi();
  render();
}

function onUpdate(view) {
  if (!isObject(view)) return;
  if ((state.update?.ready ?? null) !== (view.ready ?? null)) state.updateError = null;
  state.update = view;
  render();
}

function onUnitRemoved(id) {
  state.units.delete(id);
  state.history.delete(id);
  state.battery.delete(id);
  if (state.selected === id) state.selected = null;
  render();
}

function tick() {
  for (const u of state.units.values()) note(u);
  if (state.selected !== null && state.history.has(state.selected)) render();
  if (state.updateLater.until && Date.now() >= state.updateLater.until) {
    state.updateLater.until = 0;
    render();
  }
}

async function init() {
  try {
    await api.listen('unit', onUnit);
    await api.listen('update', onUpdate);
    await api.listen('unit-removed', onUnitRemoved);
  } catch (error) {
    toast(errorText(error), true);
  }
  setInterval(tick, 1000);
  try {
    const view = await api.invoke('update_status');
    if (isObject(view)) state.update = view;
  } catch (error) {
    toast(errorText(error), true);
  }
  try {
    const list = await api.invoke('list_units');
    const views = (Array.isArray(list) ? list : []).filter(isView);
    for (const u of views) state.units.set(u.id, u);
    giveColors();
    // A demo the app started at launch shows as running when its units are already here.
    state.demo = views.some((u) => u.demo === true);
  } catch (error) {
    toast(errorText(error), true);
  }
  // Units the user added before come back; one that no longer answers simply stays offline. A
  // unit the back end already lists is not added again.
  if (state.known.length > MOST_KNOWN) {
    boundKnown();
    save('kavrel.units', state.known);
  }
  const listed = new Set();
  for (const u of state.units.values()) listed.add(u.id).add(u.address);
  for (const address of state.known)
    if (!listed.has(address)) api.invoke('add_unit', { address }).catch(() => {});
  render();
  if (unreadKits()) toast(unreadKitsText(unreadKits()), true);
  if (!window.kavrelBridge) await previewQuery();
}

// In the browser preview the page address can set a scene: ?demo&select=Wedge 1&panel=kits.
async function previewQuery() {
  const query = new URLSearchParams(location.search);
  if (!query.has('demo')) return;
  await toggleDemo(true);
  const name = query.get('select');
  const unit = [...state.units.values()].find((u) => name !== null && u.name === name);
  if (unit) select(unit.id);
  const panel = query.get('panel');
  if (panel === 'wifi' || panel === 'kits') togglePanel(panel);
}

init();
