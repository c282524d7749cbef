// The time-series charts of a meter (uPlot): pH above, temperature in a panel of its own below,
// on a local wall-clock axis. Readings are drawn with the window mean and its ±SE band; a long
// stretch comes as buckets of time, its line drawn through each bucket's first, lowest, highest
// and last reading (so it looks as the line through every reading would) over the bucket's
// lowest-to-highest band. Both charts mark the runs' starts and ends,
// shade alarm (red) and offline (grey) stretches and draw the meter's limits. Cursor and zoom
// are shared; hovering shows the values in the legend.
"use strict";
const Charts = (function () {
  const PH = "#5b6770", MEAN = "#1f5fbf", BAND = "rgba(31,95,191,0.16)", RANGE = "rgba(91,103,112,0.22)",
        TEMP = "#d2691e", ALARM = "rgba(198,40,40,0.12)", OFFLINE = "rgba(107,117,128,0.18)",
        LIMIT = "#c27c0e", ALARM_LIMIT = "#c62828", RUN = "#4a5d78";

  // The points of the pH line in a row of a history: its first, lowest, highest and last pH
  // reading in time order, each once; null for the rows of a live answer, which are readings.
  function linePoints(cols, i) {
    if (!cols.ph_first_time) return null;
    const points = [[cols.ph_first_time[i], cols.ph_first[i]], [cols.ph_min_time[i], cols.ph_min[i]],
                    [cols.ph_max_time[i], cols.ph_max[i]], [cols.ph_last_time[i], cols.ph_last[i]]]
      .filter(([at, value]) => at != null && value != null).sort((a, b) => a[0] - b[0]);
    return points.filter((p, k) => k === 0 || p[0] !== points[k - 1][0] || p[1] !== points[k - 1][1]);
  }

  // Columns for uPlot, with a break (null) where readings stop for more than 3 usual steps, so
  // an outage shows as a gap rather than a straight line across it. A bucket is a row at its
  // middle (its band, mean and temperature) and a row per point of its pH line, each leaving
  // the other's values out (undefined, which uPlot's lines pass over).
  function build(cols) {
    const n = cols.time.length, steps = [];
    for (let i = Math.max(1, n - 200); i < n; i++) steps.push(cols.time[i] - cols.time[i - 1]);
    steps.sort((a, b) => a - b);
    const usual = steps.length ? steps[steps.length >> 1] : 0;
    const low = cols.ph_min || [], high = cols.ph_max || [];
    const t = [], ph = [], mean = [], hi = [], lo = [], top = [], bottom = [], temp = [];
    const all = [t, ph, mean, hi, lo, top, bottom, temp];
    const push = row => row.forEach((value, k) => all[k].push(value));
    for (let i = 0; i < n; i++) {
      if (i > 0 && usual > 0 && cols.time[i] - cols.time[i - 1] > 3 * usual)
        push([(cols.time[i] + cols.time[i - 1]) / 2, ...Array(7).fill(null)]);
      const m = cols.mean[i], s = cols.se[i];
      const row = [cols.time[i], cols.ph[i], m, m == null || s == null ? null : m + s,
                   m == null || s == null ? null : m - s, high[i] == null ? null : high[i],
                   low[i] == null ? null : low[i], cols.temperature[i]];
      const points = linePoints(cols, i);
      if (!points || !points.length || points.every(([at]) => at === cols.time[i])) { push(row); continue; }
      row[1] = undefined;
      const rows = [row, ...points.map(([at, value]) => [at, value, ...Array(6).fill(undefined)])];
      rows.sort((a, b) => a[0] - b[0]);
      rows.forEach(push);
    }
    return {ph: [t, ph, mean, hi, lo, top, bottom], temp: [t, temp]};
  }

  // The y range: the data with a margin, at least `minimum` wide, widened to the nearest limits.
  function span(minimum, limitsOf) {
    return (u, min, max) => {
      if (min == null || max == null) return [0, 1];
      for (const value of limitsOf()) { min = Math.min(min, value); max = Math.max(max, value); }
      const middle = (min + max) / 2, half = Math.max(max - min, minimum) * 0.55;
      return [middle - half, middle + half];
    };
  }

  // A legend value: the hovered point's, or the newest one's while the cursor is off the chart.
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
  // (as everywhere on the pages) under the first tick and under every tick of a new day.
  function timeTicks(u, splits, axis, space, step) {
    const two = n => String(n).padStart(2, "0");
    return splits.map((v, i) => {
      const d = new Date(v * 1000);
      let clock = two(d.getHours()) + ":" + two(d.getMinutes());
      if (step < 60) clock += ":" + two(d.getSeconds());
      if (step < 1) clock += "." + String(d.getMilliseconds()).padStart(3, "0").slice(0, step < 0.1 ? 2 : 1);
      const newDay = i === 0 || B.day(splits[i - 1]) !== B.day(v);
      return newDay ? clock + "\n" + B.day(v) : clock;
    });
  }

  // Draws the marks of `marks()` under a chart's lines: shaded events of the given kinds, the
  // limit lines, the runs' starts and ends.
  function decorate(marks, kinds, limitKeys) {
    return u => {
      const m = marks(), ctx = u.ctx, {left, top, width, height} = u.bbox;
      const x = v => u.valToPos(v, "x", true), y = v => u.valToPos(v, "y", true);
      const xMin = u.scales.x.min, xMax = u.scales.x.max;
      if (xMin == null) return;
      ctx.save();
      ctx.beginPath(); ctx.rect(left, top, width, height); ctx.clip();
      for (const event of m.events || []) {
        if (!kinds.includes(event.kind)) continue;
        const from = Math.max(event.opened, xMin), to = Math.min(event.closed == null ? xMax : event.closed, xMax);
        if (to < from) continue;
        ctx.fillStyle = event.kind === "offline" ? OFFLINE : ALARM;
        ctx.fillRect(x(from), top, Math.max(2, x(to) - x(from)), height);
      }
      ctx.setLineDash([6, 4]); ctx.lineWidth = 1.5;
      for (const [key, colour] of limitKeys) {
        for (const value of (m.limits || {})[key] || []) {
          ctx.strokeStyle = colour;
          ctx.beginPath(); ctx.moveTo(left, y(value)); ctx.lineTo(left + width, y(value)); ctx.stroke();
        }
      }
      ctx.setLineDash([2, 3]); ctx.strokeStyle = RUN; ctx.fillStyle = RUN; ctx.lineWidth = 1;
      ctx.font = (11 * devicePixelRatio) + "px system-ui, sans-serif";
      // A run's start is named; a name that would run into the one before goes a line lower.
      const line = 13 * devicePixelRatio, ends = [];
      for (const [runId, first, last] of m.runs || []) {
        for (const at of [first, last]) {
          if (at < xMin || at > xMax || (at === last && m.running === runId)) continue;
          ctx.beginPath(); ctx.moveTo(x(at), top); ctx.lineTo(x(at), top + height); ctx.stroke();
        }
        if (first < xMin || first > xMax) continue;
        const word = "▶ run " + runId, size = ctx.measureText(word).width;
        // Right of its line, or left of it where the plot ends first.
        const from = Math.min(x(first) + 4 * devicePixelRatio, left + width - size - 2 * devicePixelRatio);
        let row = 0;
        while (row < ends.length && ends[row] > from) row++;
        ends[row] = from + size + 8 * devicePixelRatio;
        ctx.fillText(word, from, top + line * (row + 1));
      }
      ctx.restore();
    };
  }

  function make(container, onUserZoom) {
    container.replaceChildren();
    const phBox = B.el("div", {class: "chart ph-chart"}, B.el("div", {class: "title",
      text: "pH: readings (grey), window mean (blue) with its ± standard-error band; over long spans the " +
            "line goes through each stretch's first, lowest, highest and last reading, over its lowest-to-highest " +
            "band · dashed: limits · times in " + B.zoneText()}));
    const tempBox = B.el("div", {class: "chart temp-chart"}, B.el("div", {class: "title", text: "Temperature, °C"}));
    container.append(phBox, tempBox);
    const width = () => Math.max(280, container.clientWidth - 18);
    let se = [], marks = {};
    const limitValues = keys => () => keys.flatMap(key => (marks.limits || {})[key] || []);
    const sync = uPlot.sync("brenlow-" + Math.random());
    const common = {
      width: width(),
      cursor: {sync: {key: sync.key, setSeries: false}, drag: {x: true, y: false}},
      scales: {x: {time: true}},
      hooks: {setSelect: [u => {
        if (u.select.width > 2) onUserZoom(u.posToVal(u.select.left, "x"), u.posToVal(u.select.left + u.select.width, "x"));
      }]},
    };
    const phChart = new uPlot({...common, height: 330,
      series: [
        {label: "time", value: timeValue},
        {label: "pH", stroke: PH, width: 1, points: {size: 4, fill: PH, stroke: PH}, value: shown(v => B.num(v, 4))},
        {label: "window mean", stroke: MEAN, width: 2, points: {show: false}, value: shown(v => B.num(v, 4))},
        {label: "± SE", stroke: "rgba(31,95,191,0.35)", width: 1, points: {show: false},
         value: shown((v, i) => se[i] == null ? "–" : B.se(se[i]))},
        {label: "mean − SE", stroke: "rgba(31,95,191,0.35)", width: 1, points: {show: false}},
        {label: "highest", stroke: "rgba(91,103,112,0.5)", width: 1, points: {show: false}, value: shown(v => B.num(v, 4))},
        {label: "lowest", stroke: "rgba(91,103,112,0.5)", width: 1, points: {show: false}, value: shown(v => B.num(v, 4))},
      ],
      bands: [{series: [3, 4], fill: BAND}, {series: [5, 6], fill: RANGE}],
      scales: {x: {time: true}, y: {range: span(0.02, limitValues(["ph_limits"]))}},
      axes: [{values: timeTicks, space: 90}, {label: "pH", size: 64}],
      hooks: {...common.hooks, drawClear: [decorate(() => marks, ["ph", "offline"],
                                                    [["ph_limits", LIMIT], ["ph_alarm_limits", ALARM_LIMIT]])]},
    }, [[], [], [], [], [], [], []], phBox);
    const tempChart = new uPlot({...common, height: 170,
      series: [{label: "time", value: timeValue},
               {label: "temperature", stroke: TEMP, width: 1.5, points: {size: 4, fill: TEMP, stroke: TEMP},
                value: shown(v => B.num(v, 2) + " °C")}],
      scales: {x: {time: true}, y: {range: span(0.5, limitValues(["temperature_limits"]))}},
      axes: [{values: timeTicks, space: 90}, {label: "°C", size: 64}],
      hooks: {...common.hooks, drawClear: [decorate(() => marks, ["temperature", "offline"],
        [["temperature_limits", LIMIT], ["temperature_alarm_limits", ALARM_LIMIT]])]},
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
      // New columns and marks ({runs, events, limits, running}); keepZoom leaves the time range
      // where the user put it.
      update(cols, keepZoom, newMarks) {
        marks = newMarks || {};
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
