// A meter's page: its readings of the newest run as charts, new ones added as they come (asks for
// the readings after the last one it has, every second), and its events.
"use strict";
(function () {
  const meter = B.param("meter");
  const ranges = {"10m": 600, "1h": 3600, "6h": 21600, "24h": 86400, "run": null};
  let range = ranges.hasOwnProperty(B.param("range")) ? B.param("range") : "1h";
  const message = document.getElementById("message");
  const chartsBox = document.getElementById("charts");
  const followButton = document.getElementById("follow");
  let cols = null, runId = null, lastReading = null, following = true, busy = false, latest = null, fetchedAt = 0;
  let charts = null;  // made with the first readings, so a page without any shows no empty chart

  document.getElementById("title").textContent = "Meter " + meter;
  document.title = "brenlow · " + meter;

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
      fact("last reading", B.age(age) + " (no. " + latest.reading + ")", "age"));
  }

  function events(list) {
    const box = document.getElementById("events");
    if (!list.length) { box.replaceChildren(B.el("p", {class: "sub", text: "No alarm events in this run."})); return; }
    box.replaceChildren(B.el("table", {},
      B.el("tr", {}, ...["opened", "closed", "alarm", "detail"].map(h => B.el("th", {text: h}))),
      ...list.slice().reverse().map(e => B.el("tr", {},
        B.el("td", {text: B.dateTime(e.opened)}), B.el("td", {text: e.closed == null ? "open" : B.dateTime(e.closed)}),
        B.el("td", {text: B.levelText(e)}), B.el("td", {text: B.eventDetail(e)})))));
  }

  function trim() {
    if (!following || ranges[range] == null || !cols.time.length) return;
    const from = cols.time[cols.time.length - 1] - ranges[range];
    let cut = 0;
    while (cut < cols.time.length && cols.time[cut] < from) cut++;
    if (cut) for (const key of Object.keys(cols)) cols[key] = cols[key].slice(cut);
  }

  function draw(data) {
    latest = data.latest; fetchedAt = Date.now();
    trim();
    if (charts === null) charts = Charts.make(chartsBox, () => { following = false; B.show(followButton, true); });
    charts.update(cols, !following);
    facts();
    events(data.events);
    document.getElementById("run").textContent = "Run " + data.run_id + " · " + cols.time.length +
      " readings shown · times in " + B.zone;
    chartsBox.setAttribute("data-points", String(cols.time.length));
    chartsBox.setAttribute("data-last-reading", String(lastReading));
    B.show(message, false);
  }

  async function load() {
    const data = await B.json("/api/meter?meter=" + encodeURIComponent(meter) + "&range=" + range);
    cols = data.points; runId = data.run_id;
    lastReading = cols.reading.length ? cols.reading[cols.reading.length - 1] : 0;
    draw(data);
  }

  async function poll() {
    if (busy) return;
    busy = true;
    try {
      if (cols === null) { await load(); return; }
      const data = await B.json("/api/meter?meter=" + encodeURIComponent(meter) + "&after=" + lastReading);
      if (data.run_id !== runId) { await load(); return; }
      const add = data.points;
      for (const key of Object.keys(cols)) cols[key] = cols[key].concat(add[key]);
      if (add.reading.length) lastReading = add.reading[add.reading.length - 1];
      draw(data);
    } catch (error) {
      fail(error.status === 404 ? "No meter " + meter + " in the newest run." : "Cannot read the meter: " + error.message);
    } finally {
      busy = false;
    }
  }

  for (const button of document.querySelectorAll("#ranges [data-range]")) {
    button.classList.toggle("on", button.dataset.range === range);
    button.addEventListener("click", () => {
      range = button.dataset.range;
      for (const other of document.querySelectorAll("#ranges [data-range]")) other.classList.toggle("on", other === button);
      history.replaceState(null, "", "/meter?meter=" + encodeURIComponent(meter) + "&range=" + range);
      following = true; B.show(followButton, false); cols = null; poll();
    });
  }
  followButton.addEventListener("click", () => { following = true; B.show(followButton, false); cols = null; poll(); });
  poll();
  setInterval(poll, 1000);
})();
