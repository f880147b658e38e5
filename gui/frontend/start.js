// The page's start-up, last of its scripts: the back end's events and first answers, the units
// the user added before, and the preview's scene.
'use strict';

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
