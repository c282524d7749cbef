// The lab page: a tile per meter of the newest run with its last hour as a sparkline, open alarms
// on top, what each state means below; asks again every second.
"use strict";
(function () {
  const tiles = document.getElementById("tiles");
  const alarms = document.getElementById("alarms");
  const message = document.getElementById("message");
  let last = null, fetchedAt = 0;

  // The meter's last hour of pH, a minute per step: the minute's mean as a line over its
  // lowest-to-highest band, so a short excursion still shows at this size. The line spans from
  // the first minute with readings to the newest reading's, the two clock times under it: a run
  // younger than the hour (when its trend is watched most) fills the width rather than the last
  // few pixels of an hour. A meter that stopped giving pH leaves the line's end empty.
  function sparkline(spark, newest) {
    const svg = (tag, attrs) => {
      const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
      for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value);
      return node;
    };
    const first = Math.max(0, spark.mean.findIndex(v => v != null));
    const W = 300, H = 40, n = spark.mean.length - first;
    const hhmm = epoch => B.clock(epoch).slice(0, 5), from = spark.start + first * spark.step;
    const values = spark.low.concat(spark.high).filter(v => v != null);
    const box = svg("svg", {class: "spark", viewBox: "0 0 " + W + " " + H, preserveAspectRatio: "none",
                            role: "img", "aria-label": "pH from " + hhmm(from) + " to " + hhmm(newest)});
    const drawn = B.el("div", {}, box, B.el("div", {class: "spark-times"},
                       B.el("span", {text: hhmm(from)}), B.el("span", {text: hhmm(newest)})));
    if (!values.length) return drawn;
    let low = Math.min(...values), high = Math.max(...values);
    if (high - low < 0.01) { const middle = (low + high) / 2; low = middle - 0.005; high = middle + 0.005; }
    const x = i => (i - first + 0.5) * W / n, y = v => H - 2 - (v - low) / (high - low) * (H - 4);
    const runs = [];  // stretches of minutes with readings
    for (let i = first; i < spark.mean.length; i++) {
      if (spark.mean[i] == null) continue;
      if (!runs.length || runs[runs.length - 1].end !== i - 1) runs.push({start: i, end: i}); else runs[runs.length - 1].end = i;
    }
    for (const {start, end} of runs) {
      const top = [], bottom = [], line = [];
      const half = W / n / 2;  // the band covers each minute's width, the line joins their middles
      for (let i = start; i <= end; i++) {
        for (const edge of [x(i) - half, x(i) + half]) {
          top.push(edge.toFixed(1) + "," + y(spark.high[i]).toFixed(1));
          bottom.unshift(edge.toFixed(1) + "," + y(spark.low[i]).toFixed(1));
        }
        line.push(x(i).toFixed(1) + "," + y(spark.mean[i]).toFixed(1));
      }
      box.append(svg("polygon", {class: "spark-band", points: top.concat(bottom).join(" ")}),
                 start === end ? svg("circle", {class: "spark-dot", cx: x(start), cy: y(spark.mean[start]), r: 2})
                               : svg("polyline", {class: "spark-line", points: line.join(" ")}));
    }
    box.append(svg("title", {}));
    box.lastChild.textContent = "pH from " + hhmm(from) + " to " + hhmm(newest) + ": " +
                                B.num(Math.min(...values), 3) + " to " + B.num(Math.max(...values), 3);
    return drawn;
  }

  function tile(meter) {
    const age = meter.age + (Date.now() - fetchedAt) / 1000;
    const ph = B.field("ph"), mean = B.field("mean"), temperature = B.field("temperature");
    const fact = (label, field, text) => [B.el("dt", {text: label}), B.el("dd", {"data-field": field, text: text})];
    return B.el("a", {class: "tile " + meter.status, href: "/meter?meter=" + encodeURIComponent(meter.meter),
                      "data-meter": meter.meter},
      B.el("div", {class: "top"}, B.el("span", {class: "name", text: meter.meter}),
           B.badge(meter.status, {"data-field": "status"})),
      B.el("div", {class: "ph", "data-field": "ph", text: B.num(meter.ph, 3)}, B.el("small", {text: ph.unit})),
      sparkline(meter.spark, meter.time),
      B.el("dl", {},
        ...fact(mean.label, "mean", B.num(meter.mean, mean.digits) + " ± " + B.se(meter.se)),
        ...B.plainFields().flatMap(field => fact(field.label, field.name, B.value(field, meter[field.name]))),
        ...fact(temperature.label, "temperature",
                meter.temperature == null ? "not read" : B.value(temperature, meter.temperature)),
        ...fact("last reading", "age", B.age(age)),
        ...fact("reading", "reading", "no. " + meter.reading + " at " + B.clock(meter.time) +
                (meter.row_status !== DECLARED.reading_ok ? " (" + meter.row_status + ")" : ""))));
  }

  function render() {
    const data = last;
    document.getElementById("where").textContent = data.folder;
    document.getElementById("run").textContent = data.run_id
      ? "Run " + data.run_id + " · " + data.meters.length + " meter" + (data.meters.length === 1 ? "" : "s") +
        (data.running ? "" : " · ended" + (data.alive ? ": logger not running since " + B.clock(data.alive) : "")) +
        " · from " + data.csv + " · times in " + B.zoneText()
      : "No readings yet in this folder: start brenlow log with --out pointing here.";
    // A logger that holds its run but no longer beats hangs: nothing watches the meters.
    const hung = data.stale ? [B.el("div", {class: "alarm logger", "data-field": "logger"},
      B.el("strong", {text: "logger"}), B.el("span", {text: "not running since " + B.clock(data.alive)}),
      B.el("span", {text: "it holds its run but does not answer: nothing watches the meters"}))] : [];
    alarms.replaceChildren(...hung, ...data.alarms.map(event => B.el("div", {class: "alarm " + event.kind},
      B.el("strong", {text: event.meter}), B.el("span", {text: B.levelText(event)}),
      B.el("span", {text: B.eventDetail(event)}), B.el("span", {text: "since " + B.clock(event.opened)}))));
    tiles.replaceChildren(...data.meters.map(meter => tile(meter)));
    tiles.setAttribute("data-run", data.run_id || "");
    tiles.setAttribute("data-ready", "1");
  }

  async function poll() {
    try {
      last = await B.json("/api/lab", true);
      fetchedAt = Date.now();
      B.show(message, false);
      render();
    } catch (error) {
      message.textContent = "Cannot read the lab: " + error.message;
      message.classList.add("error");
      B.show(message, true);
    }
  }
  document.getElementById("legend").replaceChildren(...DECLARED.states.map(state =>
    B.el("span", {}, B.badge(state.word), " " + state.meaning)));
  poll();
  setInterval(poll, 1000);
})();
