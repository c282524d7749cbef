// The meter page's notes and audit trail: the meter's newest audit records first (asked for
// again every 30 s), and, for an operator or higher, a form that adds a note (brenlow note's),
// about a moment or a span of the meter's time when one is given.
"use strict";
(function () {
  const meter = B.param("meter");
  const box = document.getElementById("audit");
  const form = document.getElementById("note-form");
  const text = document.getElementById("note-text"), from = document.getElementById("note-from");
  const to = document.getElementById("note-to"), message = document.getElementById("note-message");
  const AUDIT_EVERY = 30000, LAST = 50;

  const moment = iso => Date.parse(iso) / 1000;
  function about(record) {
    if (record.kind !== "note" || !record.old) return "";
    const start = moment(record.old), end = moment(record.new);
    return start === end ? "at " + B.dateTime(start) : B.dateTime(start) + " to " + B.dateTime(end);
  }
  function detail(record) {
    const change = record.kind !== "note" && (record.old || record.new) ? record.old + " → " + record.new : "";
    return [change, record.reason].filter(Boolean).join("; ");
  }

  function render(records) {
    if (!records.length) {
      box.replaceChildren(B.el("p", {class: "sub", text: "No notes or other audit records of this meter yet."}));
      return;
    }
    const head = ["when", "who", "kind", "what", "about", "detail"];
    box.replaceChildren(B.el("div", {class: "wide cards"}, B.el("table", {id: "audit-table"},
      B.el("tr", {}, ...head.map(h => B.el("th", {text: h}))),
      ...records.map(record => B.el("tr", {"data-seq": String(record.seq), "data-kind": record.kind},
        ...[B.dateTime(record.time), record.who, record.kind, record.what, about(record), detail(record)].map(
          (value, i) => B.el("td", {class: i === 3 || i === 5 ? "wrap" : "", "data-field": head[i],
                                    "data-label": head[i], text: value}))))),
      records.length === LAST ? B.el("p", {class: "sub", text: "The last " + LAST + " records; brenlow show --audit " +
                                                                "--meter " + meter + " lists them all."}) : null));
  }

  async function load(poll) {
    try {
      render((await B.json("/api/audit?meter=" + encodeURIComponent(meter) + "&last=" + LAST, poll)).records);
    } catch (error) {
      box.replaceChildren(B.el("p", {class: "message error", text: "Cannot read the audit trail: " + error.message}));
    }
  }

  function fail(line) {
    message.textContent = line;
    B.show(message, !!line);
  }
  form.addEventListener("submit", async event => {
    event.preventDefault();
    const fields = {meter: meter, text: text.value};
    const iso = local => new Date(local).toISOString();  // the browser's wall clock, as UTC
    if (to.value && !from.value) { fail("A span needs its start too (from)."); return; }
    if (from.value && to.value) { fields.from = iso(from.value); fields.to = iso(to.value); }
    else if (from.value) fields.at = iso(from.value);
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      await B.post("/api/note", fields);
      form.reset();
      fail("");
      await load(false);
    } catch (error) {
      fail("The note was not added: " + error.message);
    } finally {
      button.disabled = false;
    }
  });

  B.who().then(session => {
    const may = !!(session.may && session.may["/api/note"]);
    B.show(form, may);
    const line = document.getElementById("note-login");
    if (may) line.replaceChildren();
    else if (session.user) line.textContent = session.user + " is " + session.role + ": a note needs an operator or higher.";
    else line.replaceChildren(B.el("a", {href: B.loginAddress(), text: "Log in"}), " as an operator or higher to add a note.");
  });
  load(false);
  setInterval(() => load(true), AUDIT_EVERY);
})();
