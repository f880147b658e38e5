// The page's render cycle and its input routing: one redraw per animation frame, and the
// tables through which every click, change, input and submit reaches a section (frame.js says
// how the page's script is laid out).
'use strict';

// ============================================================================================
// Render cycle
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
  for (const part of [
    renderSummary,
    renderSearchNote,
    renderAlerts,
    renderUpdate,
    renderBoard,
    renderDrawer,
    renderTopBar,
  ]) {
    try {
      part();
    } catch (error) {
      console.error(error);
    }
  }
  frameCache = null;
  boardHeirs = [];
}

function renderTopBar() {
  const demoBar = $('#demo-bar');
  // "Stop the demo" goes with the bar; the button that starts the demo again takes the focus.
  const demoFocused = !state.demo && demoBar.contains(document.activeElement);
  setFlag(demoBar, 'hidden', !state.demo);
  if (demoFocused) $('#demo-btn').focus();
  const lost = state.storageLost;
  setFlag($('#storage-bar'), 'hidden', lost.why === null || lost.dismissed);
  if (lost.why !== null && $('#storage-text').textContent !== lost.why)
    $('#storage-text').textContent = lost.why;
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

// What the last search left out, under the top bar. Dismissed, it hands the focus to the
// button that searches again.
function renderSearchNote() {
  const note = $('#notice');
  const html = state.searchNote
    ? '<span class="notice__mark" aria-hidden="true">!</span>' +
      `<p class="notice__text">${esc(state.searchNote)}</p>` +
      '<button type="button" class="icon-btn" data-act="notice-dismiss" data-key="notice-dismiss" ' +
      'aria-label="Dismiss the search result">×</button>'
    : '';
  if (written.get(note) === html) return;
  const place = focusPlace(note);
  setHtml(note, html);
  setFlag(note, 'hidden', !html);
  refocus(note, place, $('#find-btn'));
}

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
    // The element itself stays: what is written is its content, without its own tags.
    el.innerHTML = kids ? kids.join('') : String(now);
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
// longer take the focus, to its named heir (`heirs`: key -> key), else to the nearest button
// that was beside it (one doing the same first, then any, after it before before it), else to
// the fallback. The page body never keeps it.
function refocus(container, place, fallback = null, heirs = {}) {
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
  if (Object.hasOwn(heirs, keys[at]) && take(keys.indexOf(heirs[keys[at]]))) return;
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
// Input routing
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
  'notice-dismiss': () => {
    state.searchNote = null;
    render();
  },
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
  if (!e.isComposing) holdToMost(e.target);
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

// A composition (an input method's) is held to the field's most once it is done.
document.addEventListener('compositionend', (e) => {
  if (e.target instanceof Element && holdToMost(e.target))
    e.target.dispatchEvent(new Event('input', { bubbles: true }));
});

const UTF8 = new TextEncoder();

// Cuts what was just typed or pasted (the characters before the caret) to what fits the field's
// most (`mostAttr`), as a browser's maxlength would, and leaves the caret after what was kept.
// True when it cut.
function holdToMost(el) {
  if (!el.matches('input[data-most]')) return false;
  const most = Number(el.dataset.most);
  const size = el.hasAttribute('data-bytes')
    ? (chars) => chars.reduce((sum, c) => sum + UTF8.encode(c).length, 0)
    : (chars) => chars.length;
  let caret = el.selectionEnd ?? el.value.length;
  // A password field may put the caret between the two halves of a character.
  if (/[\ud800-\udbff]/.test(el.value[caret - 1] ?? '') && /[\udc00-\udfff]/.test(el.value[caret] ?? ''))
    caret++;
  const typed = [...el.value.slice(0, caret)];
  const after = [...el.value.slice(caret)];
  if (size(typed) + size(after) <= most) return false;
  while (typed.length && size(typed) + size(after) > most) typed.pop();
  // Text after the caret that is over on its own (a value set from outside) is cut too.
  while (size(typed) + size(after) > most) after.pop();
  const kept = typed.join('');
  el.value = kept + after.join('');
  el.setSelectionRange(kept.length, kept.length);
  return true;
}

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
    if (!escapeInner(e.target)) closeDrawer();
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

// Escape closes the innermost thing that holds the focus in the drawer, leaving the drawer for
// the next press: a question (as its Cancel), a field's typing not yet set (back to the value it
// had), a Wi-Fi form, a part that names its own close button (`data-escape`, its data-key).
// True when it closed something.
function escapeInner(target) {
  if (!(target instanceof Element) || !target.closest('#drawer')) return false;
  if (state.confirm && target.closest('[role="group"]')?.querySelector('[data-act="confirm"]')) {
    clicks.cancel();
    return true;
  }
  const u = selectedUnit();
  const unset = UNSET[target.dataset.key];
  if (unset && target.matches('input')) {
    const value = unset(u);
    if (value !== null && (target.value !== value || target.validity.badInput)) {
      target.value = value;
      // The field's own input branch keeps what it now shows.
      target.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    }
  }
  const form = target.closest('form[data-form]');
  if (u && (form?.dataset.form === 'wifi-add' || form?.dataset.form === 'wifi-ap')) {
    if (!wform(u.id).busy) closeWifiForm(u);
    return true;
  }
  const inner = target.closest('#drawer [data-escape]');
  if (inner) {
    const close = inner.querySelector(`[data-key="${CSS.escape(inner.dataset.escape)}"]`);
    if (close && !close.disabled && !isBusy(close)) close.click();
    return true;
  }
  return false;
}

// The fields whose typing waits for Enter or Set, each with the value Escape puts back (null
// when there is none to put back): the unit's name, its delay as the unit has it, an empty name
// for a new setup.
const UNSET = {
  name: (u) => (u ? (u.name ?? '') : null),
  delay: (u) => (u?.delay ? delayInputValue(u.delay.samples, state.delayUnit) : null),
  'kit-name': () => '',
};

$('#find-btn').addEventListener('click', () => findUnits());
$('#demo-btn').addEventListener('click', () => toggleDemo(!state.demo));
$('#demo-stop').addEventListener('click', () => toggleDemo(false));
$('#storage-dismiss').addEventListener('click', () => {
  state.storageLost.dismissed = true;
  // The button goes with its bar: the focus goes to the top bar's first control.
  $('#find-btn').focus();
  render();
});
$('#wifi-btn').addEventListener('click', (e) => togglePanel('wifi', e));
$('#kits-btn').addEventListener('click', (e) => togglePanel('kits', e));
$('#sound-btn').addEventListener('click', () => toggleSound());
$('#version-btn').addEventListener('click', () => checkForUpdate());
