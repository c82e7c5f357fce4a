"use strict";
// The installer's page: talks to the installer only through the host bridge, in JSON requests of its own.
(function () {
  const sender = "page";
  const events = [
    "Precheck.Progress.Update", "OS.Check.Failed", "OverInstall.Check.Failed",
    "Internal.Product.Check.Failed", "External.Product.Check.Failed",
    "Install.Progress.Update", "Install.Succeeded", "Install.Failed",
    "OverInstall.Succeeded", "OverInstall.Failed"
  ];
  // The checks by the step types of the installer's progress: a final update below 100 % names the failed one.
  const checkFailures = { 1: "failure.os", 3: "failure.products", 4: "failure.products" };
  const overInstallCheck = 2;
  let texts = {};
  let phase = "welcome";

  // Modern host: an object with postMessage and a message event; older host: window.external.notify and a
  // global processMessage the installer calls.
  function send(text) {
    if (window.installerHost) window.installerHost.postMessage(text);
    else if (window.external && typeof window.external.notify === "function") window.external.notify(text);
  }
  function request(category, action, param) {
    send(JSON.stringify({ type: "request", sender, category, action, param: JSON.stringify(param) }));
  }
  const trigger = (name, data) => request("event", "trigger", data === undefined ? { name } : { name, data });

  function show(id) {
    phase = id;
    for (const screen of document.querySelectorAll(".screen")) screen.hidden = screen.id !== id;
    const focus = document.querySelector("#" + id + " button:not([disabled]), #" + id + " input");
    // Focusing must not scroll: at large text the screen would open scrolled past its heading.
    if (focus) focus.focus({ preventScroll: true });
    document.querySelector("main").scrollTop = 0;
    document.body.dataset.screen = id;
  }

  function applyTexts() {
    for (const element of document.querySelectorAll("[data-text]")) {
      const text = texts[element.dataset.text];
      if (text !== undefined) element.textContent = text;
    }
    if (texts["window.title"]) document.title = texts["window.title"];
  }

  async function loadCulture(culture, rightToLeft) {
    const names = [String(culture || "").toLowerCase(), String(culture || "").toLowerCase().split("-")[0], "en-us"];
    for (const name of names) {
      if (!/^[a-z]{2,3}(-[a-z0-9]{2,8})?$/.test(name)) continue;
      try {
        const answer = await fetch("locales/" + name + ".json");
        if (!answer.ok) continue;
        texts = await answer.json();
        document.documentElement.lang = name;
        break;
      } catch (error) {
        // the next candidate
      }
    }
    const rtl = rightToLeft === undefined ? texts["direction"] === "rtl" : rightToLeft;
    document.documentElement.dir = rtl ? "rtl" : "ltr";
    applyTexts();
  }

  function parse(text) {
    try { return JSON.parse(text); } catch (error) { return null; }
  }

  function onEvent(name, data) {
    const payload = parse(data) || {};
    if (name === "Precheck.Progress.Update") {
      const percent = Number(payload.progress_percent) || 0;
      document.getElementById("checks-bar").value = percent;
      if (!payload.final || phase !== "checks") return;
      if (percent === 100) {
        show("progress");
        trigger("Flow.Start.Installation");
      } else if (Number(payload.type) === overInstallCheck) {
        overInstall();
      } else {
        fail(texts[checkFailures[Number(payload.type)]]);
      }
    } else if (name === "OverInstall.Check.Failed") {
      if (phase === "checks" && payload.CanOverInstall !== false) overInstall();
      else if (phase === "checks") fail(texts["failure.text"]);
    } else if (name === "OS.Check.Failed") {
      if (phase === "checks") fail(texts["failure.os"]);
    } else if (name === "Internal.Product.Check.Failed" || name === "External.Product.Check.Failed") {
      if (phase === "checks") fail(texts["failure.products"]);
    } else if (name === "Install.Progress.Update") {
      const percent = Math.max(0, Math.min(100, Number(payload.progress_percent) || 0));
      const bar = document.getElementById("progress-bar");
      if (percent >= bar.value) {
        bar.value = percent;
        document.getElementById("progress-percent").textContent = String(percent);
      }
    } else if (name === "Install.Succeeded" || name === "OverInstall.Succeeded") {
      show("success");
    } else if (name === "Install.Failed" || name === "OverInstall.Failed") {
      fail(payload.message || texts["failure.text"], failureDetails(payload));
    }
  }

  // Already installed: the installer installs over it.
  function overInstall() {
    show("progress");
    trigger("Flow.Start.OverInstallation");
  }

  // What the installer reported about a failure, for support.
  function failureDetails(payload) {
    const parts = [];
    if (payload.error_type !== undefined) parts.push(String(payload.error_type));
    if (payload.error !== undefined) parts.push(String(payload.error));
    const code = parts.length ? (texts["failure.code"] || "Error") + " " + parts.join(".") : "";
    return [code, payload.debug_info || ""].filter((part) => part).join(" \u2013 ");
  }

  function fail(text, details) {
    document.getElementById("failure-text").textContent = text || texts["failure.text"] || "";
    document.getElementById("failure-details").textContent = details || "";
    show("failure");
  }

  function onResponse(message) {
    if (!message || message.type !== "response") return;
    const param = parse(message.param) || {};
    if (message.category === "event" && message.action === "triggered") {
      onEvent(param.name, param.data);
    } else if (message.category === "resource" && message.action === "got" && param.id === "default.product.name") {
      document.getElementById("product").textContent = param.value;
    } else if (message.category === "setting" && message.action === "got") {
      if (param.name === "Installer.DisplayCulture") loadCulture(param.value, undefined);
    }
  }

  // The installer's replies and events arrive here as text.
  function receive(text) { onResponse(parse(text)); }
  window.processMessage = receive;
  if (window.installerHost) window.installerHost.addEventListener("message", (event) => receive(event.data));

  document.getElementById("accept").addEventListener("change", (event) => {
    document.getElementById("install").disabled = !event.target.checked;
  });
  document.getElementById("install").addEventListener("click", () => {
    if (!document.getElementById("accept").checked) return;
    trigger("UI.EULA.Accepted");
    show("checks");
    trigger("Flow.Start.Prerequisite.Check", "");
  });
  for (const id of ["finish", "close"]) {
    document.getElementById(id).addEventListener("click", () => trigger("Flow.Exit"));
  }
  // The page is one window: Tab stays inside it.
  // WebKitGTK reports Shift+Tab as key "Unidentified" with code "Tab".
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" && event.code !== "Tab") return;
    const screen = document.getElementById(phase);
    const focusable = Array.from(screen.querySelectorAll("button, input, [tabindex='0']"))
      .filter((element) => !element.disabled && !element.hidden);
    if (focusable.length === 0) return;
    const first = focusable[0], last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) { last.focus(); event.preventDefault(); }
    else if (!event.shiftKey && document.activeElement === last) { first.focus(); event.preventDefault(); }
  });

  const query = new URLSearchParams(location.search);
  loadCulture(query.get("culture") || navigator.language || "en-us", undefined).then(() => {
    for (const name of events) request("event", "subscribe", { name });
    request("resource", "get", { id: "default.product.name" });
    request("setting", "get", { name: "Installer.DisplayCulture" });
    show("welcome");
  });
})();
