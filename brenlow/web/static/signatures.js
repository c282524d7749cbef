// Past runs: the chosen run's electronic signatures, each with whether it still holds (the
// records it signed unchanged), and for a supervisor or higher a form that signs it, the
// password asked again at every signature.
"use strict";
const Signatures = (function () {
  const box = document.getElementById("signatures");
  const form = document.getElementById("sign-form");
  const password = document.getElementById("sign-password"), message = document.getElementById("sign-message");
  const shown = {run: null, show: show};

  const state = entry => entry.holds === true ? "holds" : entry.holds === false ? "broken" : "earlier";
  function render(list) {
    if (!list.length) { box.replaceChildren(B.el("p", {class: "sub", text: "Not signed yet."})); return; }
    const head = ["meaning", "signed by", "when", "state"];
    box.replaceChildren(B.el("div", {class: "wide cards"}, B.el("table", {id: "signatures-table"},
      B.el("tr", {}, ...head.map(h => B.el("th", {text: h}))),
      ...list.map(entry => B.el("tr", {"data-seq": String(entry.seq)},
        ...[entry.meaning, entry.name + " (" + entry.who + ")", B.dateTime(entry.time), entry.state].map((value, i) =>
          B.el("td", {class: i === 3 ? "wrap " + state(entry) : "", "data-label": head[i], text: value})))))));
  }

  async function load() {
    const asked = shown.run;
    for (let tries = 0; ; tries++) {
      try {
        const data = await B.json("/api/signatures?run=" + encodeURIComponent(asked));
        if (asked === shown.run) render(data.signatures);
        return;
      } catch (error) {
        if (error.status === 503 && tries < 20) { await new Promise(done => setTimeout(done, 1000)); continue; }
        box.replaceChildren(B.el("p", {class: "message error", text: "Cannot read the signatures: " + error.message}));
        return;
      }
    }
  }

  function show(runId) {
    shown.run = runId;
    document.getElementById("sign-run").textContent = runId;
    B.show(message, false);
    load();
  }

  form.addEventListener("submit", async event => {
    event.preventDefault();
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      await B.post("/api/sign", {run: shown.run, meaning: document.getElementById("sign-meaning").value,
                                 password: password.value});
      B.show(message, false);
      await load();
    } catch (error) {
      message.textContent = "Not signed: " + error.message;
      B.show(message, true);
    } finally {
      password.value = "";
      button.disabled = false;
    }
  });

  B.who().then(session => {
    const may = !!(session.may && session.may["/api/sign"]);
    B.show(form, may);
    const line = document.getElementById("sign-login");
    if (may) document.getElementById("sign-name").textContent = session.full_name + " (" + session.user + ")";
    else if (session.user) line.textContent = session.user + " is " + session.role + ": a signature needs a supervisor or higher.";
    else line.replaceChildren(B.el("a", {href: B.loginAddress(), text: "Log in"}), " as a supervisor or higher to sign a run.");
  });
  return shown;
})();
