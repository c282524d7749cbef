// The time-series charts of a meter (uPlot): pH readings with the window mean and its ±SE band
// above, temperature in a panel of its own below, on a local wall-clock axis. Cursor and zoom are
// shared by the two; hovering shows the values in the legend.
"use strict";
const Charts = (function () {
  const PH = "#5b6770", MEAN = "#1f5fbf", BAND = "rgba(31,95,191,0.16)", TEMP = "#d2691e";

  // Columns for uPlot, with a break (null) where readings stop for more than 3 usual steps, so
  // an outage shows as a gap rather than a straight line across it.
  function build(cols) {
    const n = cols.time.length, steps = [];
    for (let i = Math.max(1, n - 200); i < n; i++) steps.push(cols.time[i] - cols.time[i - 1]);
    steps.sort((a, b) => a - b);
    const usual = steps.length ? steps[steps.length >> 1] : 0;
    const t = [], ph = [], mean = [], hi = [], lo = [], temp = [];
    for (let i = 0; i < n; i++) {
      if (i > 0 && usual > 0 && cols.time[i] - cols.time[i - 1] > 3 * usual) {
        t.push((cols.time[i] + cols.time[i - 1]) / 2);
        ph.push(null); mean.push(null); hi.push(null); lo.push(null); temp.push(null);
      }
      const m = cols.mean[i], s = cols.se[i];
      t.push(cols.time[i]); ph.push(cols.ph[i]); mean.push(m); temp.push(cols.temperature[i]);
      hi.push(m == null || s == null ? null : m + s); lo.push(m == null || s == null ? null : m - s);
    }
    return {ph: [t, ph, mean, hi, lo], temp: [t, temp]};
  }

  function span(minimum) {
    return (u, min, max) => {
      if (min == null || max == null) return [0, 1];
      const middle = (min + max) / 2, half = Math.max(max - min, minimum) * 0.55;
      return [middle - half, middle + half];
    };
  }

  // A legend value: the hovered reading's, or the newest one's while the cursor is off the chart.
  function shown(format) {
    return (u, v, si, i) => {
      if (i == null) {
        const column = u.data[si];
        for (let j = column.length - 1; j >= 0; j--) if (column[j] != null) return format(column[j], j);
        return "–";
      }
      return v == null ? "–" : format(v, i);
    };
  }
  const timeValue = shown(v => B.dateTime(v));
  // Time ticks on a 24-hour clock (seconds when the ticks are under a minute apart), the date
  // under the first tick and under every tick of a new day.
  function timeTicks(u, splits, axis, space, step) {
    return splits.map((v, i) => {
      const d = new Date(v * 1000);
      const clock = d.toLocaleTimeString([], {hour: "2-digit", minute: "2-digit", hour12: false,
                                               second: step < 60 ? "2-digit" : undefined,
                                               fractionalSecondDigits: step < 1 ? (step < 0.1 ? 2 : 1) : undefined});
      const newDay = i === 0 || new Date(splits[i - 1] * 1000).toDateString() !== d.toDateString();
      return newDay ? clock + "\n" + d.toLocaleDateString([], {day: "numeric", month: "short", year: "numeric"}) : clock;
    });
  }

  function make(container, onUserZoom) {
    container.replaceChildren();
    const phBox = B.el("div", {class: "chart ph-chart"}, B.el("div", {class: "title",
      text: "pH: readings (grey), window mean (blue) with its ± standard-error band · times in " + B.zone}));
    const tempBox = B.el("div", {class: "chart temp-chart"}, B.el("div", {class: "title", text: "Temperature, °C"}));
    container.append(phBox, tempBox);
    const width = () => Math.max(320, container.clientWidth - 18);
    let se = [];
    const sync = uPlot.sync("brenlow-" + Math.random());
    const common = {
      width: width(),
      cursor: {sync: {key: sync.key, setSeries: false}, drag: {x: true, y: false}},
      scales: {x: {time: true}},
      hooks: {setSelect: [u => { if (u.select.width > 2) onUserZoom(); }]},
    };
    const phChart = new uPlot({...common, height: 330,
      series: [
        {label: "time", value: timeValue},
        {label: "pH reading", stroke: PH, width: 1, points: {size: 4, fill: PH, stroke: PH},
         value: shown(v => B.num(v, 4))},
        {label: "window mean", stroke: MEAN, width: 2, points: {show: false}, value: shown(v => B.num(v, 4))},
        {label: "± SE", stroke: "rgba(31,95,191,0.35)", width: 1, points: {show: false},
         value: shown((v, i) => se[i] == null ? "–" : B.se(se[i]))},
        {label: "mean − SE", stroke: "rgba(31,95,191,0.35)", width: 1, points: {show: false}},
      ],
      bands: [{series: [3, 4], fill: BAND}],
      scales: {x: {time: true}, y: {range: span(0.02)}},
      axes: [{values: timeTicks, space: 90}, {label: "pH", size: 64}],
    }, [[], [], [], [], []], phBox);
    const tempChart = new uPlot({...common, height: 170,
      series: [{label: "time", value: timeValue},
               {label: "temperature", stroke: TEMP, width: 1.5, points: {size: 4, fill: TEMP, stroke: TEMP},
                value: shown(v => B.num(v, 2) + " °C")}],
      scales: {x: {time: true}, y: {range: span(0.5)}},
      axes: [{values: timeTicks, space: 90}, {label: "°C", size: 64}],
    }, [[], []], tempBox);
    // Zooming one zooms the other.
    let mirroring = false;
    for (const [from, to] of [[phChart, tempChart], [tempChart, phChart]]) {
      from.hooks.setScale = from.hooks.setScale || [];
      from.hooks.setScale.push((u, key) => {
        if (key !== "x" || mirroring) return;
        mirroring = true;
        to.setScale("x", {min: u.scales.x.min, max: u.scales.x.max});
        mirroring = false;
      });
    }
    window.addEventListener("resize", () => {
      phChart.setSize({width: width(), height: 330});
      tempChart.setSize({width: width(), height: 170});
    });
    return {
      ph: phChart, temp: tempChart,
      // New columns; keepZoom leaves the time range where the user put it.
      update(cols, keepZoom) {
        const data = build(cols);
        se = data.ph[0].map((_, i) => data.ph[3][i] == null ? null : data.ph[3][i] - data.ph[2][i]);
        const x = keepZoom ? {min: phChart.scales.x.min, max: phChart.scales.x.max} : null;
        phChart.setData(data.ph, !keepZoom);
        tempChart.setData(data.temp, !keepZoom);
        if (x) { phChart.setScale("x", x); }
      },
    };
  }
  return {make};
})();
