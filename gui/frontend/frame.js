// The page of the desktop app: the board of every unit, live, and everything the user changes.
//
// One `state` object holds what the page knows; `render` redraws everything from it at most
// once per animation frame. Units arrive only as whole views through the "unit" event; the
// page never edits a view itself and waits for the next event to show the effect of a command.
// Every text that comes from a unit, the user or the back end goes through `esc` before it
// becomes markup. Controls carry their meaning in data attributes, and one document listener
// per event type routes every input through the tables of the frame, which each section fills
// with its own branches.
//
// The script is in sections, one file each, which index.html loads as plain scripts in this
// order (modules would not load from a file the preview opens):
//   frame.js    constants, bridge, stored preferences, state, helpers, shared actions
//   render.js   the render cycle and input routing
//   alerts.js   alerts and the alert sound
//   update.js   the update card
//   board.js    the board
//   drawer.js   the unit drawer and linking
//   history.js  the signal history
//   wifi.js     the Wi-Fi section of a unit's drawer and the Wi-Fi setup panel
//   setups.js   saved setups
//   start.js    start-up
// Their top-level names share one scope. Each file's top level only defines, or fills the
// tables of the files before it; start.js, last, starts the page once everything is defined.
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
const MOST_NAME = 40; // characters of a unit name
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

// Storage can be full or switched off; the page keeps working from memory, and says so once.
function save(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (error) {
    console.warn(`could not store ${key}: ${errorText(error)}`);
    storageLost(
      'Saved setups, remembered units and settings will be lost when this page closes: ' +
        `the browser does not store them (${errorText(error)}).`,
    );
  }
}

// The page's storage is not kept. The app says why each time the page loads (its data folder
// cannot be written); the page finds out itself where a write is refused. The first reason
// stands, and once put away the notice stays away until the next load.
function storageLost(why) {
  if (!isText(why) || state.storageLost.why !== null) return;
  state.storageLost.why = why;
  render();
}

// Saved setups are the user's work, so they are read one by one: the setups that pass their
// check are used, and an entry this page cannot read (written by hand, or by another version)
// stays in the stored list as it was, in its place, and is written back with every change. A
// stored value that is no list at all is kept as one such entry.
let storedKits = []; // the stored list: the setups of state.setups and the entries left as they were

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

const unreadKits = () => storedKits.length - state.setups.length;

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
  searchNote: null, // what the last search left out, said until the next search or dismissed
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
  unlinking: null, // {id, from, done}: the open unit's Unlink, sent or answered
  panel: null, // "wifi" or "kits"
  summaryOpen: false, // the list of every summary pill, under the button that opens it
  wifiModules: new Map(), // unit id -> {view, loading, error, restarting}: its Wi-Fi module as last read
  wifiForms: null, // the selected unit's Wi-Fi forms as typed, with the unit's id
  focusKey: null,
  revealKey: null, // data-key of what the next drawer redraw brings into view
  settled: null, // data-key of a focused field that holds no typing until it is used again
  // The Wi-Fi setup panel: one plan for many units. Passwords typed here stay in memory and
  // are never stored.
  wifiSetup: {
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
  setups: readKits(), // the saved setups, as stored
  setupPanel: { name: '', open: null, busy: false, error: null, results: null },
  update: null,
  updateLater: { version: null, until: 0 },
  updateBusy: null,
  updateError: null,
  storageLost: { why: null, dismissed: false }, // why nothing the page stores is kept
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

// The longest text a field takes, counted as the back end counts it: in characters (code
// points), or in bytes of UTF-8 where `bytes`. A field's own maxlength would count UTF-16 units,
// which is half as many emoji as the back end takes and twice as many accented letters as a
// network name can hold; the page's input listener holds the field to its most instead.
const mostAttr = (most, bytes = false) => ` data-most="${most}"${bytes ? ' data-bytes' : ''}`;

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

// What a screen reader is to say without anything on the page taking the focus: a new alert,
// or a result written in place beside the control that keeps the focus. Each text is a line of
// its own that the live region adds, so that two said at once are both heard; a line said under
// a `slot` takes the place of the slot's last one (a read-out that moves with each key). Lines
// leave after a while: they have been heard, and the region stays small.
const NEWS_MS = 10000;

function say(text, slot = null) {
  const news = $('#news');
  const old = slot ? news.querySelector(`[data-slot="${CSS.escape(slot)}"]`) : null;
  const line = document.createElement('p');
  line.textContent = text;
  if (slot) line.dataset.slot = slot;
  if (old) old.replaceWith(line);
  else news.append(line);
  setTimeout(() => line.remove(), NEWS_MS);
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
    // Units left out are a warning that lasts: the board lacks some of what answered, and goes
    // on lacking them after any toast would have gone.
    state.searchNote =
      leftOut > 0 ? `Found ${plural(n, 'unit', 'units')}, ${leftOut} of them left out: ${found.why}` : null;
    if (leftOut > 0) {
      // Said by the note under the top bar.
    } else if (n > 0) toast(`Found ${plural(n, 'unit', 'units')}`);
    else toast('No units answered. Check this computer is on the same network as the units.', true);
  } catch (error) {
    state.searchNote = null;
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
  state.unlinking = null;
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
  state.wifiSetup.picked = state.panel === 'wifi' ? new Set(setupUnits().map((u) => u.id)) : null;
  if (name === 'wifi') Object.assign(state.wifiSetup, { results: null, error: null, restarted: false });
  else Object.assign(state.setupPanel, { open: null, results: null, error: null });
  if (byKeyboard(e)) focusDrawerIfOpen();
  render();
}
