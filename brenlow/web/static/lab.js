// The lab page: a tile per meter of the newest run, open alarms on top; asks again every second.
"use strict";
(function () {
  const tiles = document.getElementById("tiles");
  const alarms = document.getElementById("alarms");
  const message = document.getElementById("message");
  let last = null, fetchedAt = 0;

  function tile(meter, now) {
    const age = meter.age + (Date.now() - fetchedAt) / 1000;
    return B.el("a", {class: "tile " + meter.status, href: "/meter?meter=" + encodeURIComponent(meter.meter),
                      "data-meter": meter.meter},
      B.el("div", {class: "top"}, B.el("span", {class: "name", text: meter.meter}),
           B.el("span", {class: "badge " + meter.status, text: meter.status, "data-field": "status"})),
      B.el("div", {class: "ph", "data-field": "ph", text: B.num(meter.ph, 3)}, B.el("small", {text: "pH"})),
      B.el("dl", {},
        B.el("dt", {text: "window mean"}),
        B.el("dd", {"data-field": "mean", text: B.num(meter.mean, 4) + " ± " + B.se(meter.se)}),
        B.el("dt", {text: "window"}),
        B.el("dd", {"data-field": "samples", text: meter.samples + " reading" + (meter.samples === 1 ? "" : "s")}),
        B.el("dt", {text: "temperature"}),
        B.el("dd", {"data-field": "temperature", text: meter.temperature == null ? "not read" : B.num(meter.temperature, 2) + " °C"}),
        B.el("dt", {text: "last reading"}),
        B.el("dd", {"data-field": "age", text: B.age(age)}),
        B.el("dt", {text: "reading"}),
        B.el("dd", {"data-field": "reading", text: "no. " + meter.reading + " at " + B.clock(meter.time) +
                                                   (meter.row_status !== "ok" ? " (" + meter.row_status + ")" : "")})));
  }

  function render() {
    const data = last;
    document.getElementById("where").textContent = data.folder;
    document.getElementById("run").textContent = data.run_id
      ? "Run " + data.run_id + " · " + data.meters.length + " meter" + (data.meters.length === 1 ? "" : "s") +
        (data.running ? "" : " · ended") + " · from " + data.csv + " · times in " + B.zone
      : "No readings yet in this folder: start brenlow log with --out pointing here.";
    alarms.replaceChildren(...data.alarms.map(event => B.el("div", {class: "alarm " + event.kind},
      B.el("strong", {text: event.meter}), B.el("span", {text: B.levelText(event)}),
      B.el("span", {text: B.eventDetail(event)}), B.el("span", {text: "since " + B.clock(event.opened)}))));
    tiles.replaceChildren(...data.meters.map(meter => tile(meter)));
    tiles.setAttribute("data-run", data.run_id || "");
    tiles.setAttribute("data-ready", "1");
  }

  async function poll() {
    try {
      last = await B.json("/api/lab");
      fetchedAt = Date.now();
      B.show(message, false);
      render();
    } catch (error) {
      message.textContent = "Cannot read the lab: " + error.message;
      message.classList.add("error");
      B.show(message, true);
    }
  }
  poll();
  setInterval(poll, 1000);
})();
