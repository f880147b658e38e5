// The board, a section of the page's script (frame.js lists them).
//
// One lane per transmitter with its receivers and repeaters as strips, each in the colour of
// its transmitter, then trays for the units that belong to no listed transmitter.
'use strict';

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
    `<span class="tx__head"><span class="tx__name">${esc(label(tx))}</span></span>` +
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
  showWholeName();
  if (!inside || document.activeElement === active) return;
  // The same unit, or the same button of the empty board; else, when the units came or the unit
  // went, a unit that stood beside it (boardHeir).
  const same =
    focusId !== null
      ? board.querySelector(`[data-id="${CSS.escape(focusId)}"]`)
      : focusAct !== null
        ? board.querySelector(`[data-act="${CSS.escape(focusAct)}"]`)
        : null;
  (same ?? boardHeir()).focus({ preventScroll: true });
  showWholeName();
}

// A name cut short on the board reads whole under the pointer or the keyboard focus, on a card
// just above its unit, or below it where the board has no room above: never over what the unit
// itself shows (its kind, its level, a transmitter's facts), and outside the lanes, which cut
// off what reaches past them. The unit's own name, whole, is what a screen reader reads.
const nameHeld = { pointer: null, focus: null }; // the id of the unit each is on
// The units whose card Escape put away: each stays away until the pointer and the focus have both
// left it, as a tooltip does, so that the card never hides a neighbour the user wants to read.
const nameDismissed = new Set();

const NAME_GAP = 6; // px between the card and its unit: clear of the unit's focus ring

function showWholeName() {
  const card = $('#whole-name');
  const board = $('#board');
  const unitOf = (id) => (id === null ? null : board.querySelector(`[data-id="${CSS.escape(id)}"]`));
  const unit = [unitOf(nameHeld.pointer), unitOf(nameHeld.focus)].find((el) => {
    if (nameDismissed.has(el?.dataset.id)) return false;
    const name = el?.querySelector('.tx__name, .strip__name');
    return name && name.scrollWidth > name.clientWidth;
  });
  if (!unit) {
    setFlag(card, 'hidden', true);
    return;
  }
  const name = unit.querySelector('.tx__name, .strip__name');
  if (card.textContent !== name.textContent) card.textContent = name.textContent;
  card.dataset.for = unit.dataset.id;
  card.classList.toggle('whole-name--tx', name.classList.contains('tx__name'));
  setFlag(card, 'hidden', false);
  // Inside the part of the board that is seen, where it can, within its side margins.
  const b = board.getBoundingClientRect();
  const style = getComputedStyle(board);
  const seen = {
    left: b.left + parseFloat(style.paddingLeft),
    right: b.left + board.clientWidth - parseFloat(style.paddingRight),
    top: Math.max(b.top, 0),
    bottom: Math.min(b.bottom, innerHeight),
  };
  card.style.maxWidth = `${Math.max(seen.right - seen.left, 0)}px`;
  const u = unit.getBoundingClientRect();
  // Scrolled out of sight, the unit takes its card with it.
  if (u.bottom <= seen.top || u.top >= seen.bottom) {
    setFlag(card, 'hidden', true);
    return;
  }
  const n = name.getBoundingClientRect();
  const { width, height } = card.getBoundingClientRect();
  const above = u.top - NAME_GAP - height;
  const below = u.bottom + NAME_GAP;
  const top =
    above >= seen.top || (below + height > seen.bottom && u.top - seen.top > seen.bottom - u.bottom)
      ? above
      : below;
  const padding = parseFloat(getComputedStyle(card).paddingLeft) + 1;
  const left = Math.max(seen.left, Math.min(n.left - padding, seen.right - width));
  card.style.left = `${Math.round(left)}px`;
  card.style.top = `${Math.round(top)}px`;
}

function holdName(kind, el) {
  const id = el?.closest('#board [data-id]')?.dataset.id ?? null;
  if (nameHeld[kind] === id) return;
  nameHeld[kind] = id;
  for (const gone of nameDismissed)
    if (nameHeld.pointer !== gone && nameHeld.focus !== gone) nameDismissed.delete(gone);
  showWholeName();
}

$('#board').addEventListener('pointerover', (e) => holdName('pointer', e.target));
// The pointer may move onto the card to read it: the card stays while it is there.
$('#board').addEventListener('pointerleave', (e) => {
  if (e.relatedTarget !== $('#whole-name')) holdName('pointer', null);
});
$('#whole-name').addEventListener('pointerleave', (e) => {
  if (!(e.relatedTarget instanceof Node && $('#board').contains(e.relatedTarget))) holdName('pointer', null);
});
// Escape on the board puts the card away first; the next one goes on to the drawer.
$('#board').addEventListener('keydown', (e) => {
  const card = $('#whole-name');
  if (e.key !== 'Escape' || card.hidden) return;
  e.stopPropagation();
  nameDismissed.add(card.dataset.for);
  showWholeName();
});
$('#board').addEventListener('focusin', (e) =>
  holdName('focus', e.target.matches(':focus-visible') ? e.target : null),
);
$('#board').addEventListener('focusout', () => holdName('focus', null));
$('#board').addEventListener('scroll', showWholeName, { passive: true });
document.addEventListener('scroll', showWholeName, { passive: true });
// The board resized (the window, the drawer, the bars above it) moves the unit under its card.
new ResizeObserver(showWholeName).observe($('#board'));

// The units that stood beside a removed unit whose strip or drawer had the focus, nearest first:
// the focus goes to one of them, not back to the top of the page. Kept until the next redraw.
let boardHeirs = [];

function noteHeirs(id) {
  const board = $('#board');
  const drawer = $('#drawer');
  const own = board.querySelector(`[data-id="${CSS.escape(id)}"]`);
  const holds =
    own?.contains(document.activeElement) ||
    (drawer.dataset.showing === `unit:${id}` && drawer.contains(document.activeElement));
  if (!holds) return;
  const all = [...board.querySelectorAll('[data-id]')];
  const at = all.indexOf(own);
  boardHeirs = [all[at + 1], all[at - 1]].filter(Boolean).map((el) => el.dataset.id);
}

// Where the focus goes on the board when what had it is gone: a unit beside it, else the first
// unit, else the empty board's Find units.
function boardHeir() {
  const board = $('#board');
  for (const id of boardHeirs) {
    const el = board.querySelector(`[data-id="${CSS.escape(id)}"]`);
    if (el) return el;
  }
  return board.querySelector('[data-id]') ?? board.querySelector('button') ?? $('#find-btn');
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
// never more often. The button is not hidden while the pills are measured (they keep their
// width beside it): hidden for a moment, it would drop the focus to the page.
function fitSummary() {
  const summary = $('#summary');
  const more = $('#summary-more');
  const hadFocus = document.activeElement === more;
  const pills = [...summary.children];
  for (const pill of pills) pill.hidden = false;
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
  // Once every pill fits, the button goes: the focus goes to the top bar's first control.
  if (hadFocus && more.hidden) $('#find-btn').focus();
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
// The list lies over the board's first lane: once the keyboard moves on, it would cover what
// has the focus. A press on the list's own text takes the focus from the button to nothing, and
// keeps it open.
$('#summary-more').parentElement.addEventListener('focusout', (e) => {
  const glance = e.currentTarget;
  if (!state.summaryOpen || glance.matches(':active')) return;
  if (!(e.relatedTarget instanceof Node) || !glance.contains(e.relatedTarget)) toggleSummaryList(false);
});
