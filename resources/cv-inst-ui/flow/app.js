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
  // Settings the page reads at start; each answers "got" or "failed".
  const startSettings = ["Installer.DisplayCulture", "Installer.PotentialQdxOverinstall", "Installer.DesktopShortcut",
                         "Installer.LogFolder"];
  // The check that a final check update below 100 % names, by the step types of the installer's progress.
  const checkEvents = { 1: "OS.Check.Failed", 2: "OverInstall.Check.Failed", 3: "Internal.Product.Check.Failed",
                        4: "External.Product.Check.Failed" };
  const overInstallCheck = 2;
  // Bounds on what the installer's messages may make the page show.
  const maxText = 2000, maxNames = 20, maxName = 200;

  let texts = {};
  // Whether the texts of a culture are in; until then, and until the first screen has its data, the page shows only
  // its background.
  let cultureLoaded = false;
  let pendingFocus = null;
  let phase = "welcome";
  const state = {
    product: "", productShown: false, overInstallLikely: false, overInstalling: false, logFolder: "",
    settingsPending: new Set(startSettings), checkType: 0, installType: 0, percent: 0, rebootRequired: false,
    failure: null, overInstallTimer: 0, olderProductRemoval: false
  };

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
  const setSetting = (name, value) => request("setting", "set", { name, value });

  const byId = (id) => document.getElementById(id);
  const bounded = (value) => String(value === undefined || value === null ? "" : value).slice(0, maxText);

  // A localised text with {name} fields filled; a field may be a node (kept as it is) or text.
  function text(key, values) {
    const template = typeof texts[key] === "string" ? texts[key] : "";
    return template.replace(/\{(\w+)\}/g, (whole, name) =>
      values && values[name] !== undefined && !(values[name] instanceof Node) ? String(values[name]) : whole);
  }
  function fill(element, key, values) {
    element.textContent = "";
    const template = typeof texts[key] === "string" ? texts[key] : "";
    for (const piece of template.split(/(\{\w+\})/)) {
      const field = /^\{(\w+)\}$/.exec(piece);
      const value = field && values ? values[field[1]] : undefined;
      if (value instanceof Node) element.append(value);
      else if (value !== undefined) element.append(String(value));
      else if (piece) element.append(piece);
    }
  }
  // Codes and paths keep their own left-to-right order inside right-to-left text.
  function isolated(value, className) {
    const bdi = document.createElement("bdi");
    bdi.dir = "ltr";
    if (className) bdi.className = className;
    bdi.textContent = bounded(value);
    return bdi;
  }

  // Read out by screen readers: step changes and results, never each percent.
  let lastAnnounced = "";
  function announce(message) {
    if (!message || message === lastAnnounced) return;
    lastAnnounced = message;
    byId("announcer").textContent = message;
  }

  // The state probe: which screen is shown and whether its data is on it.
  function setReady(ready) {
    if (ready) document.documentElement.dataset.screenReady = "1";
    else delete document.documentElement.dataset.screenReady;
    if (ready) reveal();
  }
  // The first screen shows whole, once: its texts, its data and its layout are in before its first frame.
  let revealTimer = 0;
  function reveal(anyway) {
    const root = document.documentElement;
    if (root.dataset.revealed === "1") return;
    if (!anyway && (!cultureLoaded || root.dataset.screenReady !== "1")) return;
    root.dataset.revealed = "1";
    clearTimeout(revealTimer);
    // A hidden control takes no focus: the screen's first focus comes now.
    if (pendingFocus && !pendingFocus.closest("[hidden]")) pendingFocus.focus({ preventScroll: true });
    pendingFocus = null;
  }
  // Should the installer never send what the first screen needs, the page still shows what it has.
  revealTimer = setTimeout(() => reveal(true), 15000);
  function welcomeReady() {
    return phase === "welcome" && state.productShown && state.settingsPending.size === 0;
  }

  function show(id) {
    const before = phase;
    phase = id;
    setReady(false);
    const active = document.activeElement;
    for (const screen of document.querySelectorAll(".screen")) screen.hidden = screen.id !== id;
    if (id === "success" || id === "failure") byId("close-notice").hidden = true;
    const screen = byId(id);
    // Keyboard users land on the licence's acceptance; elsewhere on the heading, which names the new screen.
    const target = id === "welcome" ? byId("accept") : byId(id + "-title");
    // Focusing must not scroll: at large text the screen would open scrolled past its heading.
    if (before !== id || !active || active === document.body || active.closest("[hidden]")) {
      if (document.documentElement.dataset.revealed === "1") target.focus({ preventScroll: true });
      else pendingFocus = target;
    }
    for (const content of screen.querySelectorAll(".content")) content.scrollTop = 0;
    document.documentElement.dataset.screen = id;
    document.body.dataset.screen = id;
    if (id === "welcome" && welcomeReady()) setReady(true);
    if (id === "success" || id === "failure") setReady(true);
  }

  function applyTexts() {
    for (const element of document.querySelectorAll("[data-text]")) {
      if (typeof texts[element.dataset.text] === "string") {
        element.textContent = text(element.dataset.text, { product: productName() });
      }
    }
    byId("product").textContent = state.product;
    renderLicence();
    renderProgress();
    renderChecks();
    if (state.failure) renderFailure();
    renderSuccess();
  }

  function renderLicence() {
    const box = byId("licence");
    box.textContent = "";
    const body = Array.isArray(texts["licence.body"]) ? texts["licence.body"] : [];
    for (const section of body) {
      if (!section || typeof section !== "object") continue;
      if (typeof section.heading === "string") {
        const heading = document.createElement("h3");
        heading.textContent = section.heading;
        box.append(heading);
      }
      for (const paragraph of Array.isArray(section.text) ? section.text : [section.text]) {
        if (typeof paragraph !== "string") continue;
        const p = document.createElement("p");
        p.textContent = paragraph;
        box.append(p);
      }
    }
    fill(byId("licence-version"), "licence.version.label", { version: isolated(licenceVersion()) });
  }
  const productName = () => state.product || texts["product.fallback"] || "";
  const licenceVersion = () => (typeof texts["licence.version"] === "string" ? texts["licence.version"] : "");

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
    // Even without any text file the page goes on (with empty texts) rather than stay blank.
    cultureLoaded = true;
    applyTexts();
    reveal();
  }

  function parse(value) {
    try { return JSON.parse(value); } catch (error) { return null; }
  }
  // A member as the installer's monitor reads it: a signed 32-bit integer, else absent.
  function integer(payload, name) {
    const value = payload ? payload[name] : undefined;
    return Number.isInteger(value) && value >= -2147483648 && value <= 2147483647 ? value : undefined;
  }
  function productNames(payload) {
    const list = payload && Array.isArray(payload.incompatible_products) ? payload.incompatible_products : [];
    return list.filter((name) => typeof name === "string" && name !== "").slice(0, maxNames)
      .map((name) => name.slice(0, maxName));
  }

  // The result code that the installer ends with for a failure event, as its flow-event monitor records it.
  function resultCode(event, payload) {
    if (event === "OS.Check.Failed") return { 1: 502, 3: 504, 4: 503, 5: 508 }[integer(payload, "error")] || 501;
    if (event === "OverInstall.Check.Failed") return 505;
    if (event === "Internal.Product.Check.Failed") return 506;
    if (event === "External.Product.Check.Failed") return 507;
    if (event === "OverInstall.Failed") return integer(payload, "error") === 2 ? 702 : 700;
    if (event === "Install.Failed") {
      const type = integer(payload, "error_type");
      if (type === 1) return ((integer(payload, "error") || 0) & 0xffff) === 15615 ? 601 : 607;
      return { 2: 602, 3: 603, 4: 604, 5: 605, 6: 606 }[type] || 600;
    }
    return 600;
  }
  // The system errors that say the installer's own files are not the signed ones: a program refused for its
  // signature (577), an instruction script whose signature does not hold (0x80096010), a file without one
  // (0x800B0100).
  const damagedFiles = new Set([577, -2146869232, -2146762496]);
  // What the system error of a failed file step says happened.
  const fileCauses = {
    2: "path", 3: "path", 5: "access", 19: "readonly", 32: "busy", 33: "busy", 170: "busy", 39: "space",
    112: "space", 267: "folder"
  };
  // The update check's own codes for a service it got no answer from: the connection could not be set up, the
  // request or its reply failed (reset, nothing listening), or the secure channel failed. The connection, a proxy or
  // a firewall explain these, not the installer's own information.
  const unansweredQueries = new Set([2, 3, 8]);
  // The service answered, with an HTTP status other than 200 (busy, down for maintenance): only a later try helps.
  const serviceErrorQuery = 4;
  // Which explanation fits: the result code, refined by what the installer says happened where it tells more than
  // the code does (its "error": the system error of the step that failed).
  function causeKey(event, payload, code) {
    if (event !== "Install.Failed") return String(code);
    const type = integer(payload, "error_type");
    const error = integer(payload, "error");
    if (code === 600 && type === 8) return "600.settings";
    // App-package failures carry the package manager's own codes.
    if (type !== 1 && damagedFiles.has(error)) return "damaged";
    if (code === 605 && fileCauses[error]) return "605." + fileCauses[error];
    if (code === 602 && unansweredQueries.has(error)) return "602.connection";
    if (code === 602 && error === serviceErrorQuery) return "602.service";
    // A download or an unpacking that filled the disk needs space, not a connection or another try.
    if ((code === 603 || code === 604) && fileCauses[error] === "space") return "605.space";
    return String(code);
  }

  function fail(event, payload, source) {
    state.failure = { event, payload: payload || {}, source };
    renderFailure();
    if (phase !== "failure") show("failure");
    // Screen readers hear the whole result: what happened, what to do, and the code support asks for.
    announce(byId("failure-title").textContent + ". " + [byId("failure-text"), byId("failure-action"),
      byId("failure-code")].map((element) => element.textContent).join(" "));
  }

  function renderFailure() {
    const { event, payload } = state.failure;
    const code = resultCode(event, payload);
    const key = causeKey(event, payload, code);
    const found = productNames(payload);
    const values = { product: productName(), names: found.join(", ") };
    const title = event === "OverInstall.Failed" ? "failure.overinstall.title" : "failure.title";
    byId("failure-title").textContent = text(title, values);
    // Product names keep their own direction inside the sentence.
    const names = document.createElement("bdi");
    names.textContent = values.names;
    const known = typeof texts["failure.cause." + key] === "string" ? key : "600";
    fill(byId("failure-text"), "failure.cause." + known, { product: values.product, names });
    fill(byId("failure-action"), "failure.action." + known, { product: values.product, names: names.cloneNode(true) });
    fill(byId("failure-code"), "failure.code", { code: isolated(code, "code") });
    const log = byId("failure-log");
    if (state.logFolder) fill(log, "failure.log", { folder: isolated(state.logFolder, "code") });
    log.hidden = !state.logFolder;
    // What the installer reported, for support: one "name=value" a line, left to right in every language.
    const lines = ["event=" + event];
    for (const name of ["error_type", "error", "CantOverInstallReason", "debug_info"]) {
      if (payload[name] !== undefined && payload[name] !== null) lines.push(name + "=" + bounded(payload[name]));
    }
    if (found.length) lines.push("incompatible_products=" + found.join(","));
    byId("failure-details").textContent = lines.join("\n");
  }

  function renderSuccess() {
    const values = { product: productName() };
    byId("success-title").textContent = text(state.overInstalling ? "success.overinstall.title" : "success.title", values);
    byId("success-text").textContent = text(state.overInstalling ? "success.overinstall.text" : "success.text", values);
    byId("restart-notice").hidden = !state.rebootRequired;
  }

  // The step the installer reports, with its percentage; the bar's value is read out on demand.
  function renderProgress() {
    const bar = byId("progress-bar");
    const values = { product: productName() };
    if (state.overInstalling) {
      byId("progress-title").textContent = text("overinstall.title", values);
      byId("progress-step").textContent = text("overinstall.step", values);
      bar.classList.add("indeterminate");
      bar.querySelector(".fill").style.width = "";
      bar.removeAttribute("aria-valuenow");
      bar.setAttribute("aria-valuetext", text("overinstall.step", values));
      byId("progress-percent-text").hidden = true;
      return;
    }
    const step = text("progress.step." + state.installType, values) || text("progress.step.1", values);
    const percent = formatPercent(state.percent);
    byId("progress-step").textContent = step;
    byId("progress-percent").textContent = percent;
    bar.querySelector(".fill").style.width = state.percent + "%";
    bar.setAttribute("aria-valuenow", String(state.percent));
    bar.setAttribute("aria-valuetext", text("progress.valuetext", { step, percent }));
  }
  function renderChecks() {
    const bar = byId("checks-bar");
    const step = state.checkType ? text("checks.step." + state.checkType, { product: productName() }) : "";
    byId("checks-step").textContent = step;
    bar.setAttribute("aria-valuetext", step || text("checks.text", { product: productName() }));
  }
  function formatPercent(value) {
    try {
      return new Intl.NumberFormat(document.documentElement.lang || "en", { style: "percent" }).format(value / 100);
    } catch (error) {
      return value + "\u202f%";
    }
  }

  function onCheckProgress(payload) {
    const percent = Math.max(0, Math.min(100, integer(payload, "progress_percent") || 0));
    const type = integer(payload, "type") || 0;
    const bar = byId("checks-bar");
    bar.querySelector(".fill").style.width = percent + "%";
    bar.setAttribute("aria-valuenow", String(percent));
    if (!payload.final && type && type !== state.checkType && phase === "checks") {
      state.checkType = type;
      renderChecks();
      announce(byId("checks-step").textContent);
    }
    if (phase === "checks") setReady(true);
    if (!payload.final || phase !== "checks") return;
    if (percent === 100) {
      show("progress");
      trigger("Flow.Start.Installation");
    } else if (type === overInstallCheck) {
      // Whether the installed product may be installed over comes with the check's own event; should that never
      // come, the installer's default applies.
      if (!state.overInstallTimer) state.overInstallTimer = setTimeout(() => { if (phase === "checks") overInstall(); }, 3000);
    } else {
      // The check's own event tells more; until it comes, what the step type says.
      const event = checkEvents[type];
      if (event && (!state.failure || state.failure.event !== event)) fail(event, {}, "checks");
    }
  }

  function onCheckFailed(name, payload) {
    const fromChecks = phase === "checks" || (phase === "failure" && state.failure && state.failure.source === "checks");
    if (!fromChecks) return;
    if (name === "OverInstall.Check.Failed") clearTimeout(state.overInstallTimer);
    if (name === "OverInstall.Check.Failed" && payload.CanOverInstall !== false) {
      if (phase === "checks") overInstall();
      return;
    }
    fail(name, payload, "checks");
  }

  function onInstallProgress(payload) {
    if (state.overInstalling) return;
    const percent = Math.max(0, Math.min(100, integer(payload, "progress_percent") || 0));
    const type = integer(payload, "type") || 1;
    const stepChanged = type !== state.installType;
    state.percent = Math.max(state.percent, percent);
    state.installType = type;
    renderProgress();
    if (stepChanged && phase === "progress") announce(byId("progress-step").textContent);
    if (phase === "progress") setReady(true);
  }

  function onEvent(name, data) {
    const payload = parse(data);
    const object = payload && typeof payload === "object" && !Array.isArray(payload) ? payload : {};
    if (name === "Precheck.Progress.Update") onCheckProgress(object);
    else if (checkEvents[1] === name || checkEvents[2] === name || checkEvents[3] === name || checkEvents[4] === name) {
      onCheckFailed(name, object);
    } else if (name === "Install.Progress.Update") onInstallProgress(object);
    else if (name === "Install.Succeeded" || name === "OverInstall.Succeeded") {
      state.rebootRequired = object.reboot_required === true;
      // The older product this one replaced goes now, before the user opens the new one or leaves.
      if (object.uninstall_zrt === true && !state.olderProductRemoval) {
        state.olderProductRemoval = true;
        trigger("Flow.Start.ZrtUninstall");
      }
      renderSuccess();
      show("success");
      announce(byId("success-title").textContent + ". " + byId("success-text").textContent +
               (state.rebootRequired ? " " + byId("restart-notice").textContent : ""));
    } else if (name === "Install.Failed" || name === "OverInstall.Failed") {
      fail(name, object, "installation");
    }
  }

  // Already installed: the installer installs over it; it reports no percentage meanwhile.
  function overInstall() {
    clearTimeout(state.overInstallTimer);
    state.overInstalling = true;
    renderProgress();
    show("progress");
    setReady(true);
    announce(byId("progress-step").textContent);
    trigger("Flow.Start.OverInstallation");
  }

  function onSetting(name, value, found) {
    if (name === "Installer.DisplayCulture") {
      // The first texts loaded are those of the installer's culture (else the desktop's): the page never shows
      // another language first. The welcome is ready once they are in.
      const culture = found ? value : new URLSearchParams(location.search).get("culture") || navigator.language;
      loadCulture(culture || "en-us", undefined).then(() => {
        state.settingsPending.delete(name);
        settle();
      });
      return;
    }
    state.settingsPending.delete(name);
    if (name === "Installer.PotentialQdxOverinstall") {
      state.overInstallLikely = found && value === "true";
      byId("overinstall-notice").hidden = !state.overInstallLikely;
      // Over an installed product the installer keeps its shortcuts: nothing to choose.
      byId("shortcut-choice").hidden = state.overInstallLikely;
    } else if (name === "Installer.DesktopShortcut") {
      byId("shortcut").checked = found && value === "true";
    } else if (name === "Installer.LogFolder") {
      state.logFolder = found ? bounded(value) : "";
      if (state.failure) renderFailure();
    }
    settle();
  }
  function settle() {
    if (welcomeReady()) setReady(true);
  }

  function onResponse(message) {
    if (!message || message.type !== "response") return;
    const param = parse(message.param) || {};
    if (message.category === "event" && message.action === "triggered") {
      onEvent(param.name, param.data);
    } else if (message.category === "resource" && message.action === "got" && param.id === "default.product.name") {
      state.product = bounded(param.value);
      state.productShown = true;
      applyTexts();
      settle();
    } else if (message.category === "resource" && message.action === "failed" &&
               (parse(param.param) || {}).id === "default.product.name") {
      // Without the product's display name the page names it with its own fallback.
      state.productShown = true;
      applyTexts();
      settle();
    } else if (message.category === "resource" && message.action === "got" && param.id === "window.title") {
      // The window's title and the page's come from the same display string.
      document.title = bounded(param.value);
    } else if (message.category === "setting" && message.action === "got") {
      onSetting(param.name, String(param.value), true);
    } else if (message.category === "setting" && message.action === "failed" && param.action === "get") {
      onSetting((parse(param.param) || {}).name, "", false);
    }
  }

  // The installer's replies and events arrive here as text.
  function receive(value) { onResponse(parse(value)); }
  window.processMessage = receive;
  if (window.installerHost) window.installerHost.addEventListener("message", (event) => receive(event.data));

  // The presenter tells the page that it kept the window open: closing is locked while the installation finishes.
  window.addEventListener("qdx-close-refused", () => {
    const notice = byId("close-notice");
    notice.textContent = "";
    notice.hidden = false;
    // A fresh text each time, so a second refusal is read out again.
    const key = state.overInstalling ? "close.refused.overinstall" : "close.refused";
    requestAnimationFrame(() => { notice.textContent = text(key, { product: productName() }); });
  });

  byId("accept").addEventListener("change", (event) => {
    byId("install").disabled = !event.target.checked;
  });
  byId("install").addEventListener("click", () => {
    if (!byId("accept").checked) return;
    // The accepted licence's version is what the installer reports with the acceptance.
    if (licenceVersion()) setSetting("Product.EULAVersion", licenceVersion());
    trigger("UI.EULA.Accepted");
    if (!byId("shortcut-choice").hidden) setSetting("Installer.DesktopShortcut", byId("shortcut").checked ? "true" : "false");
    show("checks");
    trigger("Flow.Start.Prerequisite.Check", "");
  });
  byId("open").addEventListener("click", () => {
    // The installer gives no answer to this: the page closes as Close does.
    trigger("Flow.Launch.InstalledApp");
    trigger("Flow.Exit");
  });
  for (const id of ["finish", "close"]) byId(id).addEventListener("click", () => trigger("Flow.Exit"));

  // The page is one window: Tab stays inside it.
  // WebKitGTK reports Shift+Tab as key "Unidentified" with code "Tab".
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" && event.code !== "Tab") return;
    const scope = [byId("close-notice"), byId(phase)];
    const focusable = scope.flatMap((element) =>
      Array.from(element.querySelectorAll("button, input, summary, [tabindex='0']")))
      .filter((element) => !element.disabled && !element.closest("[hidden]") && element.getClientRects().length > 0 &&
                           (!element.checkVisibility || element.checkVisibility()));
    if (focusable.length === 0) return;
    const first = focusable[0], last = focusable[focusable.length - 1];
    const inside = focusable.includes(document.activeElement);
    if (event.shiftKey && (document.activeElement === first || !inside)) { last.focus(); event.preventDefault(); }
    else if (!event.shiftKey && (document.activeElement === last || !inside)) { first.focus(); event.preventDefault(); }
  });

  // Everything the first screen needs is asked for at once; the culture's texts follow its setting's answer.
  for (const name of events) request("event", "subscribe", { name });
  request("resource", "get", { id: "default.product.name" });
  request("resource", "get", { id: "window.title" });
  for (const name of startSettings) request("setting", "get", { name });
  show("welcome");
})();
