// Alerts and the alert sound, a section of the page's script (frame.js lists them).
//
// Trouble seen in the stream of unit views (a unit that stops responding, a receiver that
// loses its link, a battery running low) becomes an alert in the list under the top bar, with
// a tone when the sound is on. Dropouts the user caused from the app are expected for a while.
'use strict';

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
  tell(state.alerts[0]);
  chime(kind);
  attention(kind);
  render();
}

// A new alert is said once, a moment after it is raised, so that the units that join it
// meanwhile are said with it; alerts raised together are said together, as their number and
// the newest one's sentence, rather than one sentence after another. The list keeps them all.
const TELL_MS = 1000;
let untold = [];
let telling = null;

function tell(a) {
  untold.push(a);
  telling ??= setTimeout(tellAlerts, TELL_MS);
}

function tellAlerts() {
  telling = null;
  const fresh = untold.filter((a) => state.alerts.includes(a));
  untold = [];
  if (!fresh.length) return;
  const newest = alertText(fresh[fresh.length - 1]);
  say(fresh.length === 1 ? newest : `${fresh.length} new alerts. The newest: ${newest}`);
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
    // The clock is read once: it runs on while the tones are set up, and each tone must start
    // 0.2 s after the one before it, not 0.2 s after whenever it was set up.
    const now = audio.currentTime;
    tones.forEach((frequency, i) => {
      const start = now + 0.05 + i * 0.2;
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
