// A stand-in back end, so that the page can be opened in an ordinary browser for design work:
// seven simulated units with changing signal readings, a simulated Wi-Fi module per unit and a
// simulated updater picked by the page address (?update=ready, mac, new). It answers the same
// commands with records of the same shapes as the app's back end, from memory alone: it never
// reaches a network or a unit. Inside the app, where the window's bridge is present, it defines
// nothing. From the browser's console, `kavrelPreview.poke("Wedge 1", {online: false})` changes
// a unit by name.
(() => {
  'use strict';
  if (window.kavrelBridge) return;

  const CHANNELS = [36, 40, 44, 48, 149, 153, 157, 161, 165];
  const ZONE_NAMES = { 0: 'none', 1: 'USA', 2: 'Canada', 3: 'Europe (unlicensed)', 4: 'Europe (licensed)' };
  const MAC_A = '02:4B:41:56:00:01';
  const MAC_B = '02:4B:41:56:00:05';
  const NEARBY = [
    { ssid: 'Venue Wi-Fi', channel: 6, rssi: -48, secured: true },
    { ssid: 'Office', channel: 11, rssi: -63, secured: true },
    { ssid: 'Guest', channel: 1, rssi: -79, secured: false },
  ];
  const MAX_SAVED = 4;

  const listeners = new Map(); // event name -> handlers, in subscription order
  const units = new Map(); // unit id -> { view, base, rp }
  const modules = new Map(); // unit id -> simulated Wi-Fi module
  let ticker = null;

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const later = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const randomInt = (max) => Math.floor(Math.random() * (max + 1));
  const length = (text) => [...text].length;

  function emit(event, payload) {
    for (const handler of listeners.get(event) ?? []) handler(copy(payload));
  }

  function channelPlan(zone) {
    return CHANNELS.map((channel) => {
      const entry = { channel, allowed: false, note: null, tpc: null };
      if (zone === 1) {
        entry.allowed = channel !== 36;
        if (channel === 40) {
          entry.note = 'Limited Transmission Power available';
          entry.tpc = [-3, 0];
        } else if (channel !== 36) {
          entry.tpc = [-3, 10];
        }
      } else if (zone === 2) {
        entry.allowed = true;
        if (channel <= 48) entry.note = 'Indoor';
        else entry.tpc = [-3, 10];
      } else if (zone === 3 || zone === 4) {
        entry.allowed = channel >= 149;
      }
      return entry;
    });
  }

  const zoneView = (value) => ({ value, name: ZONE_NAMES[value] ?? `zone ${value}` });

  // Keys in the order the back end writes them.
  function demoUnit(index, kind, name, options = {}) {
    const protocol = options.protocol ?? '4.0';
    const id = `127.0.0.1:${52000 + index}`;
    const samples = options.delay ?? 0;
    const view = {
      id,
      address: id,
      demo: true,
      online: true,
      connecting: false,
      error: null,
      name,
      kind,
      firmware: { hmi: protocol, kavrel: '1.6', protocol },
      features: {
        mute: protocol !== '1',
        zone: protocol !== '1',
        rxAttenuator: protocol !== '1' && protocol !== '2.0',
        autoReboot: protocol === '4.0',
        temperature: protocol === '3.0' || protocol === '4.0',
      },
      channel: options.channel,
      zone: zoneView(1),
      link: options.link ?? 'none',
      linkMac: options.linkMac ?? null,
      tpc: kind === 'RX' ? null : 5,
      battery:
        kind === 'RP'
          ? { percent: null, charging: false, external: true }
          : { percent: options.battery, charging: Boolean(options.charging), external: false },
      temperature:
        protocol === '3.0' || protocol === '4.0'
          ? { raw: kind === 'RP' ? 900 : 1500, class: 'normal' }
          : null,
      mute: false,
      rxAttenuator: kind === 'TX' ? null : false,
      autoReboot: protocol === '4.0' ? false : null,
      dravel: false,
      interface: options.interface ?? 'Analog',
      interfaceConnected: true,
      delay: kind === 'TX' ? null : { samples, active: samples !== 0, ms: samples / 48 },
      signal: null,
      channels: channelPlan(1),
    };
    return { view, base: options.base ?? 0, rp: options.rp ?? 0 };
  }

  function demoSystem() {
    return [
      demoUnit(0, 'TX', 'Stage left', {
        channel: 149,
        link: 'linked',
        linkMac: MAC_A,
        battery: 88,
        interface: 'Dante',
      }),
      demoUnit(1, 'RX', 'Wedge 1', {
        channel: 149,
        link: 'linked',
        linkMac: MAC_A,
        battery: 64,
        charging: true,
        base: 44,
      }),
      demoUnit(2, 'RX', 'Wedge 2', {
        channel: 149,
        link: 'linked',
        linkMac: MAC_A,
        battery: 41,
        base: 36,
        rp: 39,
        delay: 600,
      }),
      demoUnit(3, 'RP', 'Balcony repeater', { channel: 149, link: 'linked', linkMac: MAC_A, base: 50 }),
      demoUnit(4, 'TX', 'Drum riser', { channel: 157, link: 'linked', linkMac: MAC_B, battery: 93 }),
      demoUnit(5, 'RX', 'FOH rack', {
        channel: 157,
        link: 'linked',
        linkMac: MAC_B,
        battery: 14,
        base: 9,
        protocol: '3.0',
        interface: 'AES3',
      }),
      demoUnit(6, 'RX', 'Spare', { channel: 149, battery: 58, protocol: '2.0' }),
    ];
  }

  // A unit that was added by hand and never answered.
  function offlineUnit(id, address) {
    const view = {
      id,
      address,
      demo: false,
      online: false,
      connecting: false,
      error: `timed out connecting to ${id}`,
      name: null,
      kind: null,
      firmware: null,
      features: { mute: false, zone: false, rxAttenuator: false, autoReboot: false, temperature: false },
      channel: null,
      zone: null,
      link: null,
      linkMac: null,
      tpc: null,
      battery: null,
      temperature: null,
      mute: null,
      rxAttenuator: null,
      autoReboot: null,
      dravel: null,
      interface: null,
      interfaceConnected: null,
      delay: null,
      signal: null,
      channels: channelPlan(0),
    };
    return { view, base: 0, rp: 0 };
  }

  function reading(base) {
    return Math.min(55, base + randomInt(4));
  }

  function tick() {
    for (const unit of units.values()) {
      const u = unit.view;
      if (u.link === 'linked' && u.kind !== 'TX') {
        const level = reading(unit.base);
        const r = Math.random();
        const loss = level < 14 && r < 0.05 ? 'high' : level < 14 && r < 0.3 ? 'medium' : 'none';
        const rp = u.kind === 'RX' && unit.rp > 0 ? reading(unit.rp) : 0;
        u.signal = { tx: { level, loss }, rp: { level: rp, loss: 'none' } };
      } else {
        u.signal = null;
      }
    }
    for (const unit of units.values()) emit('unit', unit.view);
  }

  function find(id) {
    const unit = units.get(id);
    if (!unit) throw `unknown unit ${id}`;
    return unit;
  }

  // --- Wi-Fi modules ---

  function moduleOf(id) {
    let module = modules.get(id);
    if (!module) {
      const kind = units.get(id)?.view.kind ?? 'RX';
      const nn = String(modules.size + 1).padStart(2, '0');
      module = { apSsid: `KAVREL-${kind}-00${nn}`, apSecured: false, saved: [], connectedTo: null };
      modules.set(id, module);
    }
    return module;
  }

  function wifiView(module) {
    const network = NEARBY.find((n) => n.ssid === module.connectedTo);
    return {
      moduleFirmware: 'Aug 12 2016',
      apSsid: module.apSsid,
      apChannel: String(network ? network.channel : 1),
      apVisible: true,
      apSecured: module.apSecured,
      connectedTo: module.connectedTo,
      saved: [...module.saved],
      maxSaved: MAX_SAVED,
      viaOwnAp: false,
    };
  }

  function restartModule(module) {
    module.connectedTo = module.saved.find((name) => NEARBY.some((n) => n.ssid === name)) ?? null;
  }

  // Returns the trimmed name of a network the plan may use, or throws what is wrong with it.
  function checkNetwork(network) {
    const ssid = String(network?.ssid ?? '').trim();
    if (!ssid) throw 'A network needs a name.';
    const passphrase = network.passphrase ?? '';
    if (!network.open) {
      if (!passphrase) throw `"${ssid}" needs a password (or mark it as an open network)`;
      const n = length(passphrase);
      if (n < 8 || n > 63) throw `network "${ssid}": the passphrase must be 8 to 63 characters (it has ${n})`;
    }
    return ssid;
  }

  async function wifiApply(ids, plan) {
    plan = plan ?? {};
    const networks = plan.networks == null ? null : plan.networks.map(checkNetwork);
    if (networks && (networks.length === 0 || networks.length > MAX_SAVED)) {
      throw `give 1 to 4 networks (${networks.length} given)`;
    }
    const add = plan.add == null ? null : checkNetwork(plan.add);
    const forget = plan.forget ?? null;
    if (plan.apPassphrase != null) {
      const n = length(plan.apPassphrase);
      if (n < 8 || n > 63) throw `access point: the passphrase must be 8 to 63 characters (it has ${n})`;
    }
    await later(900);
    const changesNetworks = networks !== null || add !== null || forget !== null;
    return (ids ?? []).map((id) => {
      const module = moduleOf(id);
      const before = module.connectedTo;
      const outcome = {
        id,
        error: null,
        saved: null,
        leaving: null,
        apChecked: false,
        disconnected: false,
        restart: 'notNeeded',
        restartError: null,
      };
      if (networks) module.saved = [...networks];
      if (add !== null && !module.saved.includes(add)) {
        if (module.saved.length >= MAX_SAVED) {
          outcome.error = `the module already has 4 saved networks (${module.saved.join(', ')}); forget one first`;
          return outcome;
        }
        module.saved.push(add);
      }
      if (forget !== null) {
        if (!module.saved.includes(forget)) {
          outcome.error = `no saved network is called "${forget}"`;
          return outcome;
        }
        module.saved = module.saved.filter((name) => name !== forget);
      }
      if (plan.apPassphrase != null) module.apSecured = true;
      else if (plan.apOpen) module.apSecured = false;
      if (changesNetworks) {
        if (plan.restart === false) {
          outcome.restart = 'skipped';
        } else {
          restartModule(module);
          outcome.restart = 'restarted';
          if (before && module.connectedTo !== before) outcome.leaving = before;
        }
        outcome.saved = [...module.saved];
      }
      outcome.apChecked = plan.apPassphrase != null || Boolean(plan.apOpen);
      return outcome;
    });
  }

  // --- The updater ---

  const UPDATERS = {
    '': { managed: false, phase: 'idle', ready: null, appliesOnExit: true },
    ready: { managed: true, phase: 'ready', ready: '0.2.0', appliesOnExit: true },
    mac: { managed: true, phase: 'ready', ready: '0.2.0', appliesOnExit: false },
    new: { managed: true, phase: 'idle', ready: null, appliesOnExit: true },
  };
  const updateParam = new URLSearchParams(location.search).get('update') ?? '';
  const updater = {
    version: '0.1.0',
    percent: 0,
    target: null,
    error: null,
    ...(UPDATERS[updateParam] ?? UPDATERS.new),
  };
  // Key order of the back end's view.
  const updateView = () =>
    copy({
      version: updater.version,
      managed: updater.managed,
      phase: updater.phase,
      percent: updater.percent,
      target: updater.target,
      ready: updater.ready,
      appliesOnExit: updater.appliesOnExit,
      error: updater.error,
    });

  async function updateCheck() {
    if (!updater.managed) return updateView();
    if (updateParam === 'new' && !updater.ready) {
      // Each step shows for 300 ms, the last one too, before the release is ready.
      for (const percent of [0, 35, 70, 100]) {
        await later(300);
        Object.assign(updater, { phase: 'downloading', target: '0.2.0', percent });
        emit('update', updateView());
      }
      await later(300);
      Object.assign(updater, { phase: 'ready', target: null, ready: '0.2.0' });
    } else {
      await later(500);
      updater.phase = updater.ready ? 'ready' : 'current';
    }
    emit('update', updateView());
    return updateView();
  }

  // --- Unit actions ---

  function applyAction(id, action) {
    const unit = find(id);
    const u = unit.view;
    const value = action?.value;
    switch (action?.type) {
      case 'channel':
        u.channel = value;
        if (u.kind === 'TX') {
          for (const other of units.values()) {
            const o = other.view;
            if (o !== u && o.kind !== 'TX' && o.linkMac && o.linkMac === u.linkMac) o.channel = value;
          }
        }
        break;
      case 'tpc':
      case 'mute':
      case 'rxAttenuator':
      case 'autoReboot':
      case 'dravel':
        u[action.type] = value;
        break;
      case 'delay':
        u.delay = { samples: value, active: value > 0, ms: value / 48 };
        break;
      case 'delayActive':
        if (u.delay) u.delay.active = value;
        break;
      case 'zone':
        u.zone = zoneView(value);
        u.channels = channelPlan(value);
        break;
      case 'linkingMode':
        u.link = value ? 'linking' : u.linkMac ? 'linked' : 'none';
        break;
      case 'unlink':
        u.link = 'none';
        u.linkMac = null;
        break;
      case 'identify':
      case 'reboot':
        break;
      default:
        throw `invalid args \`action\` for command \`apply\`: unknown action ${JSON.stringify(action?.type ?? null)}`;
    }
    tick();
    return null;
  }

  async function linkUnits(txId, receivers) {
    const tx = find(txId).view;
    const picked = (receivers ?? []).map((id) => find(id));
    await later(1500);
    for (const unit of picked) {
      Object.assign(unit.view, { link: 'linked', linkMac: tx.linkMac, channel: tx.channel });
      unit.base = 33;
    }
    tick();
    return picked.map((unit) => ({ id: unit.view.id, linked: true }));
  }

  const commands = {
    list_units: () => [...units.values()].map((unit) => unit.view),
    start_demo: () => {
      if (ticker !== null) return null;
      for (const unit of demoSystem()) units.set(unit.view.id, unit);
      tick();
      ticker = setInterval(tick, 1000);
      return null;
    },
    stop_demo: () => {
      clearInterval(ticker);
      ticker = null;
      const ids = [...units.keys()];
      units.clear();
      for (const id of ids) emit('unit-removed', id);
      return null;
    },
    find_units: async () => {
      await later(1200);
      return { answered: 0, leftOut: 0, why: null };
    },
    add_unit: ({ address }) => {
      const text = String(address ?? '').trim();
      if (!text) throw `"${address ?? ''}" is not an IP address`;
      const id = text.includes(':') ? text : `${text}:10001`;
      const unit = offlineUnit(id, text);
      units.set(id, unit);
      emit('unit', unit.view);
      return id;
    },
    remove_unit: ({ id }) => {
      if (units.delete(id)) emit('unit-removed', id);
      return null;
    },
    rename_unit: ({ id, name }) => {
      const unit = find(id);
      unit.view.name = String(name ?? '').trim() ? name : null;
      emit('unit', unit.view);
      return null;
    },
    link_units: ({ tx, receivers }) => linkUnits(tx, receivers),
    wifi_status: async ({ id }) => {
      await later(350);
      return wifiView(moduleOf(id));
    },
    wifi_scan: async () => {
      await later(700);
      return NEARBY.map((n) => ({ ...n }));
    },
    wifi_restart: ({ id }) => {
      restartModule(moduleOf(id));
      return null;
    },
    wifi_apply: ({ ids, plan }) => wifiApply(ids, plan),
    update_status: () => updateView(),
    update_check: () => updateCheck(),
    update_restart: async () => {
      await later(800);
      throw "the preview can't restart itself";
    },
    apply: ({ id, action }) => applyAction(id, action),
  };

  window.kavrelPreview = {
    // The names it answers to, which are the app's.
    commands: Object.freeze(Object.keys(commands)),
    async invoke(command, args) {
      if (!Object.hasOwn(commands, command)) throw `unknown command ${command}`;
      return copy(await commands[command](args ?? {}));
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => {};
    },
    poke(name, changes) {
      const unit = [...units.values()].find((candidate) => candidate.view.name === name);
      if (!unit) return;
      Object.assign(unit.view, changes);
      emit('unit', unit.view);
    },
  };
})();
