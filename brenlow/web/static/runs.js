// Past runs: the runs of the database; a chosen run's summary, chart per meter and downloads.
"use strict";
(function () {
  const message = document.getElementById("message");
  let charts = null, chosen = B.param("run");

  function note(text, error) {
    message.textContent = text;
    message.classList.toggle("error", !!error);
    B.show(message, !!text);
  }

  const when = text => text ? B.dateTime(Date.parse(text) / 1000) : "–";
  const stat = (mean, se) => mean == null ? "no pH" : B.num(mean, 4) + " ± " + B.se(se);
  const spanText = (low, high, digits) => low == null ? "–" : B.num(low, digits) + " to " + B.num(high, digits);

  function summaryTable(rows, pickable) {
    const head = ["run", "meter", "started", "ended", "readings", "missed", "mean pH ± SE", "pH range", "temperature °C"];
    return B.el("div", {class: "wide cards"}, B.el("table", {id: pickable ? "runs-table" : null},
      B.el("tr", {}, ...head.map(h => B.el("th", {text: h}))),
      ...rows.map(r => {
        const row = B.el("tr", {class: pickable ? "pick" + (r.run_id === chosen ? " chosen" : "") : "", "data-run": r.run_id,
                                "data-meter": r.meter || ""},
          ...[r.run_id, r.meter || "–", when(r.started), r.running ? "running (last " + when(r.ended).slice(11) + ")" : when(r.ended),
              r.readings, r.missed || 0,
              stat(r.mean_ph, r.se_ph), spanText(r.min_ph, r.max_ph, 3),
              spanText(r.min_temperature, r.max_temperature, 2)].map((v, i) => B.el("td", {text: String(v),
                                                                                         "data-label": head[i]})));
        if (r.running) row.classList.add("running");
        if (pickable) row.addEventListener("click", () => choose(r.run_id, r.meter || ""));
        return row;
      })));
  }

  async function retrying(url, poll) {
    for (;;) {
      try { return await B.json(url, poll); }
      catch (error) {
        if (error.status !== 503 || !/busy/.test(error.message)) throw error;
        note(error.message + " Retrying…");
        await new Promise(done => setTimeout(done, 1000));
      }
    }
  }

  async function list(poll) {
    try {
      const data = await retrying("/api/runs", poll);
      note("");
      // Newest run first (by its first meter's start), its meters by name.
      const began = {};
      for (const r of data.runs) if (!(r.run_id in began) || r.started < began[r.run_id]) began[r.run_id] = r.started || "";
      const runs = data.runs.slice().sort((a, b) => began[b.run_id].localeCompare(began[a.run_id]) ||
        a.run_id.localeCompare(b.run_id) || (a.meter || "").localeCompare(b.meter || ""));
      document.getElementById("list").replaceChildren(runs.length ? summaryTable(runs, true)
        : B.el("p", {class: "message", text: "No runs recorded yet."}));
    } catch (error) { note("Cannot list the runs: " + error.message, true); }
  }

  function showMeter(run) {
    const meter = run.meter;
    for (const button of document.querySelectorAll("#meters button")) button.classList.toggle("on", button.dataset.meter === meter);
    // A phone shows the summary of the meter charted only (the buttons above pick another).
    for (const row of document.querySelectorAll("#summary tr[data-run]")) row.classList.toggle("other", row.dataset.meter !== meter);
    if (!charts) charts = Charts.make(document.getElementById("charts"), () => {});
    charts.update(run.points, false, {runs: run.runs, limits: run.limits, events: []});
    document.getElementById("charts").setAttribute("data-meter", meter);
    document.getElementById("shown").textContent = run.bucket
      ? "Each point is " + B.duration(run.bucket) + " of readings: their mean, with the lowest and highest pH as a band."
      : "Every reading of the run.";
    const q = "run=" + encodeURIComponent(run.run_id);
    document.getElementById("downloads").replaceChildren(
      B.el("a", {class: "button", href: "/download/plot.svg?" + q + (meter ? "&meter=" + encodeURIComponent(meter) : ""),
                 download: "", text: "Download the plot (SVG)" + (meter ? " of " + meter : "")}),
      B.el("a", {class: "button", href: "/download/run.parquet?" + q, download: "",
                 text: "Download the readings (Parquet)"}),
      B.el("a", {class: "button", href: "/report?" + q, download: "", text: "Download the report (HTML)"}));
  }

  async function choose(runId, meter) {
    chosen = runId;
    history.replaceState(null, "", "/runs?run=" + encodeURIComponent(runId));
    for (const row of document.querySelectorAll("#runs-table tr[data-run]")) row.classList.toggle("chosen", row.dataset.run === runId);
    try {
      const run = await retrying("/api/run?run=" + encodeURIComponent(runId) + (meter ? "&meter=" + encodeURIComponent(meter) : ""));
      note("");
      B.show(document.getElementById("run"), true);
      document.getElementById("run-title").textContent = "Run " + run.run_id + " · times in " + B.zoneText();
      document.getElementById("summary").replaceChildren(summaryTable(run.summary, false));
      document.getElementById("meters").replaceChildren(...(run.meters.length > 1 ? run.meters.map(name => {
        const button = B.el("button", {"data-meter": name, text: name});
        button.addEventListener("click", () => choose(runId, name));
        return button;
      }) : []));
      showMeter(run);
      if (Signatures.run !== runId) Signatures.show(runId);
      // Where the run is out of sight (below a long list; above it on a phone, where it comes first), go to it.
      const section = document.getElementById("run").getBoundingClientRect();
      if (section.top > innerHeight || section.bottom < 0) document.getElementById("run").scrollIntoView();
    } catch (error) { note("Cannot read run " + runId + ": " + error.message, true); }
  }

  list().then(() => { if (chosen) choose(chosen); });
  setInterval(() => list(true), 10000);  // a running run's counts, and runs begun since
})();
