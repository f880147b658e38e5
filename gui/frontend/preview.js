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

  // --- Unit addresses, read as the app reads them ---

  const CONTROL_PORT = 10001;

  // The app's own white space: what it trims from a typed address.
  const WHITE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;

  function trimWhiteSpace(text) {
    const chars = [...text];
    let start = 0;
    let end = chars.length;
    while (start < end && WHITE_SPACE.test(chars[start])) start++;
    while (end > start && WHITE_SPACE.test(chars[end - 1])) end--;
    return chars.slice(start, end).join('');
  }

  // The first 200 characters, and an ellipsis when there were more.
  function excerpt(text, count = 200) {
    const chars = [...text];
    return chars.length > count ? `${chars.slice(0, count).join('')}…` : text;
  }

  // A strict reader: no short forms ("10.1"), no octal or hex IPv4 parts, no host names, no
  // interface names as scopes. Each read either takes what it recognises or leaves the position.
  function addrReader(text) {
    let pos = 0;
    const attempt = (read) => {
      const saved = pos;
      const result = read();
      if (result === null) pos = saved;
      return result;
    };
    const eat = (c) => (text[pos] === c ? (pos++, true) : false);
    const digitOf = (c, radix) => {
      const d = c === undefined ? NaN : Number.parseInt(c, 16);
      return /^[0-9a-fA-F]$/.test(c ?? '') && d < radix ? d : null;
    };
    // Digits up to maxValue; maxDigits 0 is no limit on their count; without zeroPrefix a
    // number of more than one digit must not start with 0.
    const number = (radix, maxDigits, zeroPrefix, maxValue) =>
      attempt(() => {
        const leadingZero = text[pos] === '0';
        let value = 0;
        let count = 0;
        for (let d = digitOf(text[pos], radix); d !== null; d = digitOf(text[pos], radix)) {
          pos++;
          count++;
          value = value * radix + d;
          if (value > maxValue || (maxDigits !== 0 && count > maxDigits)) return null;
        }
        if (count === 0 || (!zeroPrefix && leadingZero && count > 1)) return null;
        return value;
      });
    const ipv4 = () =>
      attempt(() => {
        const bytes = [];
        for (let i = 0; i < 4; i++) {
          if (i > 0 && !eat('.')) return null;
          const part = number(10, 3, false, 255);
          if (part === null) return null;
          bytes.push(part);
        }
        return bytes;
      });
    // Up to `limit` groups; the last two may be written as an IPv4 address.
    const groups = (limit) => {
      const out = [];
      for (let i = 0; i < limit; i++) {
        if (i + 1 < limit) {
          const v4 = attempt(() => (i > 0 && !eat(':') ? null : ipv4()));
          if (v4) {
            out.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3]);
            return { out, v4: true };
          }
        }
        const group = attempt(() => (i > 0 && !eat(':') ? null : number(16, 4, true, 0xffff)));
        if (group === null) return { out, v4: false };
        out.push(group);
      }
      return { out, v4: false };
    };
    const ipv6 = () =>
      attempt(() => {
        const head = groups(8);
        if (head.out.length === 8) return head.out;
        // An embedded IPv4 address only ends an address; "::" stands for one zero group or more.
        if (head.v4 || !eat(':') || !eat(':')) return null;
        const tail = groups(8 - head.out.length - 1).out;
        return [...head.out, ...Array(8 - head.out.length - tail.length).fill(0), ...tail];
      });
    const port = () => attempt(() => (eat(':') ? number(10, 0, true, 65535) : null));
    const socketV4 = () =>
      attempt(() => {
        const v4 = ipv4();
        const p = v4 && port();
        return p === null || !v4 ? null : { v4, port: p };
      });
    const socketV6 = () =>
      attempt(() => {
        if (!eat('[')) return null;
        const v6 = ipv6();
        if (!v6) return null;
        let scope = 0;
        if (eat('%')) {
          scope = number(10, 0, true, 0xffffffff);
          if (scope === null) return null;
        }
        if (!eat(']')) return null;
        const p = port();
        return p === null ? null : { v6, scope, port: p };
      });
    const atEnd = () => pos === text.length;
    return { ipv4, ipv6, socketV4, socketV6, atEnd };
  }

  // The whole text must be one thing that `read` recognises.
  function readAll(text, read) {
    const reader = addrReader(text);
    const result = read(reader);
    return result !== null && reader.atEnd() ? result : null;
  }

  // A typed unit address to {v4} or {v6, scope} with a port: "192.168.1.20", "192.168.1.20:5000",
  // "fe80::1", "[fe80::1]:7"; or null.
  function controlAddr(text) {
    return (
      readAll(text, (r) => r.socketV4()) ??
      readAll(text, (r) => r.socketV6()) ??
      readAll(text, (r) => {
        const v4 = r.ipv4();
        return v4 && { v4, port: CONTROL_PORT };
      }) ??
      readAll(text, (r) => {
        const v6 = r.ipv6();
        return v6 && { v6, scope: 0, port: CONTROL_PORT };
      })
    );
  }

  const isV4Mapped = (g) => g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff;
  const mappedV4 = (g) => [g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff];

  // Why no unit can ever answer there, or null.
  function neverAUnit(ep) {
    const v4 = ep.v4 ?? (isV4Mapped(ep.v6) ? mappedV4(ep.v6) : null);
    const bytes = v4 ?? ep.v6;
    if (bytes.every((x) => x === 0))
      return 'it stands for any address, and a connection to it reaches this computer';
    if (v4 && v4.every((x) => x === 255)) return 'it is the broadcast address';
    if (v4 ? v4[0] >= 224 && v4[0] <= 239 : ep.v6[0] >> 8 === 0xff) return 'it is a multicast address';
    if (v4 && v4[0] === 0) return "addresses 0.x.x.x stand for this network and are never a host's";
    if (v4 && v4[0] >= 240) return "addresses from 240.0.0.0 on are reserved and are never a host's";
    if (ep.port === 0) return 'port 0 cannot be connected to';
    return null;
  }

  // The unit's id: "192.168.1.20:10001", "[fe80::1%2]:7", IPv6 in its recommended form.
  function endpointText(ep) {
    if (ep.v4) return `${ep.v4.join('.')}:${ep.port}`;
    const g = ep.v6;
    let text;
    if (isV4Mapped(g)) {
      text = `::ffff:${mappedV4(g).join('.')}`;
    } else {
      let best = { start: -1, length: 0 };
      for (let i = 0; i < 8;) {
        let j = i;
        while (j < 8 && g[j] === 0) j++;
        if (j - i > best.length) best = { start: i, length: j - i };
        i = j === i ? i + 1 : j;
      }
      if (best.length < 2) best = { start: -1, length: 0 };
      const hex = (from, to) =>
        g
          .slice(from, to)
          .map((x) => x.toString(16))
          .join(':');
      text = best.start < 0 ? hex(0, 8) : `${hex(0, best.start)}::${hex(best.start + best.length, 8)}`;
    }
    return ep.scope ? `[${text}%${ep.scope}]:${ep.port}` : `[${text}]:${ep.port}`;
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
      const text = String(address ?? '');
      const ep = controlAddr(trimWhiteSpace(text));
      if (!ep) throw `"${excerpt(text)}" is not an IP address`;
      const never = neverAUnit(ep);
      if (never) throw `"${excerpt(text)}" is no unit's address: ${never}`;
      const id = endpointText(ep);
      // A unit already there stays as it is.
      if (units.has(id)) return id;
      const shown =
        ep.port === CONTROL_PORT ? id.slice(0, id.lastIndexOf(':')).replace(/^\[(.*)\]$/, '$1') : id;
      const unit = offlineUnit(id, shown);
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
      const n = [...String(name ?? '')].length;
      if (n > 40) {
        throw `"${excerpt(String(name))}" cannot be a unit name: a unit name holds at most 40 characters (this one has ${n})`;
      }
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
