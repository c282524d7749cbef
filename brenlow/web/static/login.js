// The login page: the form is sent by fetch (never as a navigation, so that the password is in
// no address), then the browser goes back to the page that sent it here.
"use strict";
(function () {
  const form = document.getElementById("login");
  const message = document.getElementById("message");
  const next = B.localTarget(B.param("next"));
  if (B.param("next")) document.getElementById("why").textContent = "This page needs a login.";

  form.addEventListener("submit", async event => {
    event.preventDefault();
    const button = form.querySelector("button");
    button.disabled = true;
    try {
      await B.post("/login", {user: document.getElementById("user").value,
                              password: document.getElementById("password").value});
      location.replace(next);
    } catch (error) {
      message.textContent = error.message;
      B.show(message, true);
      document.getElementById("password").select();
    } finally {
      button.disabled = false;
    }
  });
})();
