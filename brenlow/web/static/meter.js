// A meter's page: its readings over a range of time, whatever run they belong to, with the runs'
// starts and ends, its alarm and offline stretches and its limits. The last 10 minutes or hour
// come from the server's memory and grow every second with the readings after the newest one
// shown; longer ranges come from the database as buckets of time and are asked for again every
// 30 seconds. Zooming into a long range asks for that stretch in finer buckets.
"use strict";
(function () {
  const meter = B.param("meter");
  const SPANS = {"10m": 600, "1h": 3600, "6h": 21600, "24h": 86400, "7d": 7 * 86400, "30d": 30 * 86400};
  const LIVE = ["10m", "1h"];
  const HISTORY_EVERY = 30000, LIMITS_EVERY = 300000;
  let range = SPANS.hasOwnProperty(B.param("range")) || B.param("range") === "custom" ? B.param("range") : "1h";
  let custom = {from: Number(B.param("from")) || null, to: Number(B.param("to")) || null};
  const message = document.getElementById("message");
  const chartsBox = document.getElementById("charts");
  const followButton = document.getElementById("follow");
  const customForm = document.getElementById("custom");
  let cols = null, lastMs = null, following = true, busy = false, latest = null, fetchedAt = 0;
  let marks = {}, limits = {}, limitsAt = 0, historyAt = 0, zoomed = null, bucketed = false, shownText = "";
  let charts = null;  // made with the first readings, so a page without any shows no empty chart

  document.getElementById("title").textContent = "Meter " + meter;
  document.title = "brenlow · " + meter;
  const live = () => LIVE.includes(range) && zoomed === null;

  function fail(text) {
    message.textContent = text;
    message.classList.add("error");
    B.show(message, true);
  }

  function facts() {
    if (!latest) return;
    const age = latest.age + (Date.now() - fetchedAt) / 1000;
    const ph = B.field("ph"), mean = B.field("mean"), temperature = B.field("temperature");
    const fact = (label, value, field) => B.el("span", {}, B.el("span", {class: "label", text: label}),
                                                   B.el("b", {"data-field": field, text: value}));
    const status = fact("status", latest.status, "status");
    status.title = B.meaning(latest.status);
    document.getElementById("facts").replaceChildren(
      status, fact(ph.label, B.num(latest.ph, 3), "ph"),
      fact(mean.label + " ± SE", B.num(latest.mean, mean.digits) + " ± " + B.se(latest.se), "mean"),
      ...B.plainFields().map(field => fact(field.label, B.value(field, latest[field.name]), field.name)),
      fact(temperature.label, latest.temperature == null ? "not read" : B.value(temperature, latest.temperature),
           "temperature"),
      fact("last reading", B.age(age) + " (no. " + latest.reading + ", run " + latest.run_id + ")", "age"));
  }

  function events(list) {
    const box = document.getElementById("events");
    if (!list.length) { box.replaceChildren(B.el("p", {class: "sub", text: "No alarm events in this time."})); return; }
    box.replaceChildren(B.el("div", {class: "wide"}, B.el("table", {},
      B.el("tr", {}, ...["opened", "closed", "run", "alarm", "detail"].map(h => B.el("th", {text: h}))),
      ...list.slice().reverse().map(e => B.el("tr", {},
        B.el("td", {text: B.dateTime(e.opened)}), B.el("td", {text: e.closed == null ? "open" : B.dateTime(e.closed)}),
        B.el("td", {text: e.run_id}), B.el("td", {text: B.levelText(e)}), B.el("td", {text: B.eventDetail(e)}))))));
  }

  function trim() {
    if (!following || !live() || !cols.time.length) return;
    const from = cols.time[cols.time.length - 1] - SPANS[range];
    let cut = 0;
    while (cut < cols.time.length && cols.time[cut] < from) cut++;
    if (cut) for (const key of Object.keys(cols)) cols[key] = cols[key].slice(cut);
  }

  function draw(data, keepZoom) {
    if (charts === null) charts = Charts.make(chartsBox, zoomTo);
    charts.update(cols, keepZoom, {runs: data.runs, events: data.events, limits: limits,
                                   running: latest && latest.status !== "ended" ? latest.run_id : null});
    events(data.events);
    const runs = data.runs.map(run => run[0]);
    document.getElementById("run").textContent = shownText + " · " + (runs.length === 1 ? "run " + runs[0] :
      runs.length + " runs: " + runs.join(", ")) + " · times in " + B.zoneText();
    chartsBox.setAttribute("data-points", String(cols.time.length));
    chartsBox.setAttribute("data-highest", String(Math.max(...(cols.ph_max || []).concat(cols.ph).filter(v => v != null))));
    chartsBox.setAttribute("data-runs", runs.join(" "));
    chartsBox.setAttribute("data-range", range);
    chartsBox.setAttribute("data-last", String(lastMs));
    B.show(message, false);
  }

  async function latestOf(poll) {
    const data = await B.json("/api/meter?meter=" + encodeURIComponent(meter) + "&range=10m", poll);
    latest = data.latest; fetchedAt = Date.now();
    facts();
    return data;
  }

  // The meter's limits, from its newest run in the database; the charts go on without them
  // while the database cannot be read.
  async function readLimits(to) {
    if (Date.now() - limitsAt < LIMITS_EVERY) return;
    limitsAt = Date.now();
    try { limits = (await B.json("/api/history?meter=" + encodeURIComponent(meter) + "&from=" +
                                 Math.floor(to - 60) + "&to=" + Math.ceil(to), true)).limits; }
    catch (error) { limitsAt = 0; }
  }

  async function loadLive() {
    const data = await B.json("/api/meter?meter=" + encodeURIComponent(meter) + "&range=" + range);
    latest = data.latest; fetchedAt = Date.now();
    cols = data.points;
    marks = {runs: data.runs, events: data.events};
    bucketed = false;
    lastMs = cols.time.length ? Math.round(cols.time[cols.time.length - 1] * 1000) : 0;
    await readLimits(latest.time);
    shownText = cols.time.length + " readings shown";
    facts();
    draw(data, false);
  }

  async function pollLive() {
    const data = await B.json("/api/meter?meter=" + encodeURIComponent(meter) + "&range=" + range + "&after=" + lastMs,
                              true);
    latest = data.latest; fetchedAt = Date.now();
    const add = data.points;
    for (const key of Object.keys(cols)) cols[key] = cols[key].concat(add[key]);
    if (add.time.length) lastMs = Math.round(add.time[add.time.length - 1] * 1000);
    trim();
    // The runs and events of the whole stretch shown, not only of the readings just added.
    marks = {runs: mergeRuns(marks.runs || [], data.runs), events: data.events.length ? data.events : marks.events || []};
    shownText = cols.time.length + " readings shown";
    facts();
    draw({runs: marks.runs.filter(run => !cols.time.length || run[2] >= cols.time[0]), events: marks.events}, !following);
  }

  function mergeRuns(old, added) {
    const byId = new Map(old.map(run => [run[0], run.slice()]));
    for (const run of added) {
      const known = byId.get(run[0]);
      if (known) known[2] = Math.max(known[2], run[2]); else byId.set(run[0], run.slice());
    }
    return [...byId.values()].sort((a, b) => a[1] - b[1]);
  }

  function span() {
    if (zoomed) return zoomed;
    if (range === "custom") return custom.from && custom.to ? [custom.from, custom.to] : null;
    const to = Math.ceil(latest.time);
    return [to - SPANS[range], to];
  }

  async function loadHistory(keepZoom, poll) {
    if (!latest || !keepZoom) await latestOf(poll);
    const [from, to] = span() || [null, null];
    if (from == null) { fail("Choose the start and end of the stretch to show, then Show."); return; }
    const data = await B.json("/api/history?meter=" + encodeURIComponent(meter) + "&from=" + Math.floor(from) +
                              "&to=" + Math.ceil(to), poll);
    historyAt = Date.now();
    limits = data.limits; limitsAt = Date.now();
    cols = data.points;
    bucketed = data.bucket > 0;
    const readings = cols.readings.reduce((sum, n) => sum + (n || 0), 0);
    shownText = data.bucket ? readings + " readings in " + cols.time.length + " stretches of " + B.duration(data.bucket) +
      " (first, lowest, highest and last pH each)" : cols.time.length + " readings shown";
    shownText += " from " + B.dateTime(data.from) + " to " + B.dateTime(data.to);
    draw(data, keepZoom);
    if (keepZoom) charts.ph.setScale("x", {min: from, max: to});
  }

  function zoomTo(min, max) {
    following = false;
    B.show(followButton, true);
    if (!bucketed || max - min < 1) return;  // readings are all there already: uPlot zooms
    zoomed = [min, max];
    refresh(true);
  }

  // `poll`: the page's own asking every second, not a request of its user's.
  async function refresh(keepZoom, poll) {
    if (busy) return;
    busy = true;
    try {
      if (live()) {
        if (cols === null || !cols.hasOwnProperty("reading")) await loadLive(); else await pollLive();
      } else if (cols === null || keepZoom || (following && range !== "custom" && Date.now() - historyAt > HISTORY_EVERY)) {
        await loadHistory(keepZoom, poll);
      } else {
        await latestOf(poll);
      }
    } catch (error) {
      if (error.status === 503 && !cols) fail(error.message + " Retrying…");
      else if (error.status === 404) fail("No readings of meter " + meter + " in the last hour of the CSV files.");
      else if (error.status !== 503) fail("Cannot read the meter: " + error.message);
    } finally {
      busy = false;
    }
  }

  function choose(name) {
    range = name;
    for (const other of document.querySelectorAll("#ranges [data-range]")) other.classList.toggle("on", other.dataset.range === name);
    B.show(customForm, name === "custom");
    const extra = name === "custom" && custom.from ? "&from=" + custom.from + "&to=" + custom.to : "";
    history.replaceState(null, "", "/meter?meter=" + encodeURIComponent(meter) + "&range=" + name + extra);
    following = true; zoomed = null; B.show(followButton, false); cols = null;
    refresh(false);
  }

  const local = epoch => B.day(epoch) + "T" + B.clock(epoch);
  customForm.addEventListener("submit", event => {
    event.preventDefault();
    const from = Date.parse(document.getElementById("custom-from").value) / 1000;
    const to = Date.parse(document.getElementById("custom-to").value) / 1000;
    if (!(to > from)) { fail("The end of the stretch must come after its start."); return; }
    custom = {from: Math.floor(from), to: Math.ceil(to)};
    choose("custom");
  });
  if (custom.from && custom.to) {
    document.getElementById("custom-from").value = local(custom.from);
    document.getElementById("custom-to").value = local(custom.to);
  }
  for (const button of document.querySelectorAll("#ranges [data-range]"))
    button.addEventListener("click", () => choose(button.dataset.range));
  followButton.addEventListener("click", () => choose(range));
  choose(range);
  setInterval(() => refresh(false, true), 1000);
})();
