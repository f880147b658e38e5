// The signal history, a section of the page's script (frame.js lists them).
//
// Ten minutes of each receiver's link, one sample a second, drawn as a chart in its drawer.
'use strict';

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
// many redraws the other units ask for. As with a strip, the section is drawn from its context
// alone besides the unit's id, and the context is the key its markup is kept under, so nothing
// it shows can be left out of the key.
const historyMarkup = new WeakMap(); // record -> {key, html}

function historyContext(u) {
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
  return { h, now, spark, repeater, key: key.join('|') };
}

function historyHtml(u) {
  const context = historyContext(u);
  const kept = historyMarkup.get(context.h);
  if (kept && kept.key === context.key) return kept.html;
  const html = historyMarkupOf(u.id, context);
  historyMarkup.set(context.h, { key: context.key, html });
  return html;
}

function historyMarkupOf(id, { h, now, spark, repeater }) {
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
  // The chart moves every second. Drawn anew, a focused chart would be another element taking
  // the focus each second, and a screen reader would say it again each time; as Markup, only
  // what is drawn inside it is replaced, and the chart itself stays while its summary does.
  const chart = element(
    `<div class="spark" data-spark="${esc(id)}" data-key="spark" tabindex="0" role="img" aria-label="${esc(summary)}">`,
    [
      sparkSvg(h, stretches, start),
      '<span class="spark__label spark__label--top">55</span>',
      `<span class="spark__label spark__label--weak" style="top: ${weakTop}">Weak</span>`,
      readoutHtml(h, now, spark, repeater),
    ],
    '</div>',
  );
  return element(
    '<section class="section">',
    [
      head,
      chart,
      `<div class="spark__axis"><span>${minutes} min ago</span><span>Now</span></div>`,
      '<div class="spark__key"><span class="key key--loss">Packet loss</span><span class="key key--gap">No link</span></div>',
      `<dl class="spark__facts">${facts.join('')}</dl>`,
      troubleListHtml(h, stretches, now),
    ].filter(Boolean),
    '</section>',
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

// What the chart read at `spark`, its place across the chart: the second, its sample, and the
// words of the read-out.
function readout(h, now, spark, repeater) {
  const t = Math.round(now - HISTORY_S + spark * HISTORY_S);
  const sample = h.find((s) => s.t === t) ?? h.find((s) => Math.abs(s.t - t) <= 1) ?? null;
  let value = 'No reading';
  const detail = [];
  if (sample && sample.st === 'ok' && sample.level !== null) {
    value = `${sample.level} of 55`;
    if (sample.via === 'rp') detail.push('via repeater');
    else if (repeater || h.some((s) => s.via === 'rp')) detail.push('direct');
    if (LOSS[sample.loss]) detail.push(LOSS[sample.loss]);
  } else if (sample) {
    value =
      { offline: 'Not responding', unlinked: 'Not linked', linking: 'Linking mode' }[sample.st] ??
      'No reading';
  }
  const when = t === now ? clock(t * 1000) : `${span(now - t)} ago, ${clock(t * 1000)}`;
  return { sample, value, detail, when };
}

// Where the pointer or the keys hold the read-out, `spark` is its place across the chart.
function readoutHtml(h, now, spark, repeater) {
  if (spark === null) return '';
  const { sample, value, detail, when } = readout(h, now, spark, repeater);
  const left = percent(spark);
  const dot =
    sample && sample.st === 'ok' && sample.level !== null
      ? `<span class="spark__dot" style="left: ${left}; top: ${percent((PLOT_H - sample.level) / (PLOT_H + RUG_H))}"></span>`
      : '';
  const flip = spark > 0.6;
  const anchor = flip ? `right: ${percent(1 - spark)}` : `left: ${left}`;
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
  // The chart is an image to a screen reader, which reads none of what is drawn on it: the
  // read-out is said as the keys move it, each new one in place of the last.
  const u = state.units.get(id);
  if (u) {
    const h = state.history.get(id) ?? [];
    const now = Math.floor(Date.now() / 1000);
    const { value, detail, when } = readout(h, now, state.spark.frac, Boolean(signalsOf(u)?.repeater));
    say([value, ...detail, when].join(', '), 'spark');
  }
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
