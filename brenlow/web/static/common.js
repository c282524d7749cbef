// brenlow serve: helpers of every page (no framework; the DOM is built with textContent only).
"use strict";
const B = {
  el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children) if (child != null) node.append(child);
    return node;
  },
  // The answer's JSON; an Error with the server's one line otherwise. `poll`: the page's own
  // asking again, which does not keep the user's session from timing out.
  async json(url, poll) {
    const response = await fetch(url, {cache: "no-store", headers: poll ? {"X-Brenlow-Poll": "1"} : {}});
    if (response.status === 401) location.assign(B.loginAddress());  // logged out meanwhile (--require-login)
    return B.answer(response);
  },
  async answer(response) {
    if (!response.ok) {
      const text = (await response.text()).trim();
      const error = new Error(text || ("status " + response.status));
      error.status = response.status;
      throw error;
    }
    return response.json();
  },
  // A form sent as a POST with the session's CSRF token; the answer's JSON, or an Error with the
  // server's one line.
  async post(url, fields) {
    const session = await B.who();
    const headers = {"Content-Type": "application/x-www-form-urlencoded"};
    if (session.csrf) headers["X-CSRF-Token"] = session.csrf;
    return B.answer(await fetch(url, {method: "POST", headers: headers, body: new URLSearchParams(fields),
                                      cache: "no-store"}));
  },
  // Who this browser is logged in as ({user: null} when nobody), asked once a page.
  who() {
    if (!B.session) B.session = B.json("/api/session").catch(() => ({user: null}));
    return B.session;
  },
  // A path of this server to go back to after the login; anything else is the lab page.
  localTarget(value) {
    return value && value.startsWith("/") && !value.startsWith("//") && !value.includes("\\") ? value : "/";
  },
  loginAddress() {
    return "/login?next=" + encodeURIComponent(location.pathname + location.search);
  },
  // The header's login control: who is logged in and their role, and the way out; or the way in.
  async header() {
    const box = document.getElementById("who");
    if (!box) return;
    const session = await B.who();
    if (!session.user) {
      box.replaceChildren(location.pathname === "/login" ? "" : B.el("a", {href: B.loginAddress(), text: "Log in"}));
      return;
    }
    const out = B.el("button", {type: "button", text: "Log out"});
    out.addEventListener("click", async () => {
      try { await B.post("/logout", {}); } finally { location.reload(); }
    });
    box.replaceChildren(B.el("span", {class: "user", "data-user": session.user, "data-role": session.role,
                                      title: session.full_name, text: session.user + " · " + session.role}), out);
  },
  num(value, digits) { return value == null ? "–" : Number(value).toFixed(digits); },
  // The fields of a reading and the meter's states come from the server (declared.js).
  field(name) { return DECLARED.fields.find(field => field.name === name); },
  // The fields the lab and meter pages show their own way; every other one is a plain fact.
  own: ["reading", "time", "ph", "temperature", "mean", "se", "status"],
  plainFields() { return DECLARED.fields.filter(field => !B.own.includes(field.name)); },
  // A field's value with its decimals and unit; a count of 1 takes its unit's singular ("1 reading").
  value(field, value) {
    if (value == null) return "–";
    let unit = field.unit;
    if (field.digits == null && value === 1 && /^[a-z]{3,}s$/.test(unit)) unit = unit.slice(0, -1);
    return (field.digits == null ? String(value) : B.num(value, field.digits)) + (unit ? " " + unit : "");
  },
  // What a meter's state (a word of DECLARED.states) means.
  meaning(word) {
    const state = DECLARED.states.find(state => state.word === word);
    return state ? state.meaning : "";
  },
  // A meter's state as a badge: its word, drawn by its class, its meaning on hover.
  badge(word, attrs) { return B.el("span", {class: "badge " + word, text: word, title: B.meaning(word), ...attrs}); },
  se(value) {
    if (value == null) return "–";
    return value === 0 || value >= 0.0001 ? value.toFixed(4) : value.toExponential(1);
  },
  age(seconds) {
    if (seconds == null) return "–";
    if (seconds < 60) return seconds.toFixed(seconds < 10 ? 1 : 0) + " s ago";
    if (seconds < 3600) return Math.floor(seconds / 60) + " min " + Math.floor(seconds % 60) + " s ago";
    if (seconds < 86400) return Math.floor(seconds / 3600) + " h " + Math.floor(seconds % 3600 / 60) + " min ago";
    return Math.floor(seconds / 86400) + " d " + Math.floor(seconds % 86400 / 3600) + " h ago";
  },
  // One way to write a time on every page: the local wall clock, 24 hours, the date as
  // 2026-12-14, the zone named where times are shown (B.zoneText).
  zone: Intl.DateTimeFormat().resolvedOptions().timeZone || "local time",
  zoneText() {
    const minutes = -new Date().getTimezoneOffset(), sign = minutes < 0 ? "−" : "+", abs = Math.abs(minutes);
    return B.zone + " (UTC" + sign + String(Math.floor(abs / 60)).padStart(2, "0") + ":" +
           String(abs % 60).padStart(2, "0") + ")";
  },
  day(epoch) {
    const d = new Date(epoch * 1000), two = n => String(n).padStart(2, "0");
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
  },
  clock(epoch) {
    return epoch == null ? "–" : new Date(epoch * 1000).toLocaleTimeString("en-GB", {hour12: false});
  },
  dateTime(epoch) {
    return epoch == null ? "–" : B.day(epoch) + " " + B.clock(epoch);
  },
  // A length of time as a person says it: "45 s", "12 min", "3 h", "2 d".
  duration(seconds) {
    for (const [unit, size] of [["d", 86400], ["h", 3600], ["min", 60]])
      if (seconds >= size && seconds % size === 0) return seconds / size + " " + unit;
    return seconds >= 60 ? Math.round(seconds / 60) + " min" : B.num(seconds, seconds < 10 ? 1 : 0) + " s";
  },
  levelText(event) {
    const what = {ph: "pH", temperature: "temperature", offline: "offline"}[event.kind] || event.kind;
    if (event.kind === "offline") return "offline";
    return what + " " + {low: "low", high: "high", lowlow: "low-low", highhigh: "high-high"}[event.level];
  },
  eventDetail(event) {
    if (event.kind === "offline")
      return event.limit == null ? "no reading" : "no reading for over " + B.num(event.limit, 0) + " s";
    const unit = event.kind === "temperature" ? " °C" : "";
    const digits = event.kind === "temperature" ? 2 : 3;
    return "limit " + B.num(event.limit, digits) + unit + ", furthest " + B.num(event.extreme, digits) + unit;
  },
  param(name) { return new URLSearchParams(location.search).get(name); },
  show(node, visible) { node.classList.toggle("hidden", !visible); },
};
B.header();
