// The update card, a section of the page's script (frame.js lists them).
//
// The running version beside the product name; pressing it checks for an update. The card in
// the corner offers a downloaded release.
'use strict';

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

// The card lies over the board's foot (and at a narrow window the drawer's): the style sheet
// keeps the focused control above it by how far it reaches up. Shown, put away, grown or the
// window resized, whatever has the focus there comes out from under it.
function noteCardRoom() {
  const card = $('#update');
  const room = card.hidden ? 0 : Math.ceil(innerHeight - card.getBoundingClientRect().top);
  document.documentElement.style.setProperty('--card-room', `${room}px`);
  const active = document.activeElement;
  if (active?.closest('#board, #drawer') && active !== $('#board'))
    active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

new ResizeObserver(noteCardRoom).observe($('#update'));
new ResizeObserver(noteCardRoom).observe($('#board'));
