// The end-to-end test's driver: pictures every screen the installer's page shows once the screen shows its data, and
// answers it as a user would. The test puts window.qdxDriver in front of this script: the screens to picture
// ("shots"), the pictures' name prefix, the mode ("install" walks through, "look" leaves from the welcome screen,
// "launch" asks for the installed product from the success screen), and "holdProgress": the installer's messages
// that follow its report of 40 % or more (or that end the installation) reach the page only once the progress screen
// has been pictured, so that a quick installation's progress screen is pictured as it showed.
// Beside each picture <name>.png it records <name>.txt: the page's state probe and what the screen says, so the test
// can tell which screen a picture shows. At the end it records <prefix>bridge.txt: every text the installer sent the
// page, one per line, and the answer to its own read of the log folder setting.
(function () {
  const root = document.documentElement;
  const seen = new Set();
  const bridge = [];
  const kBridgeLines = 2000;
  let queue = Promise.resolve();
  let finished = false;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // Waits for a state of the page, for at most about twenty seconds; whether it came.
  async function until(condition) {
    for (let i = 0; i < 400 && !condition(); ++i) await pause(50);
    return condition();
  }
  function answered(register, name, post) {
    return new Promise((resolve) => {
      window[register] = (done, ok) => { if (done === name) resolve(ok); };
      post();
    });
  }
  const shoot = (name) => answered("qdxTestScreenshotTaken", name,
      () => window.webkit.messageHandlers.qdxTestScreenshot.postMessage(name));
  const record = (name, text) => answered("qdxTestRecorded", name,
      () => window.webkit.messageHandlers.qdxTestRecord.postMessage(name + "\n" + text));
  function request(category, action, param) {
    window.installerHost.postMessage(JSON.stringify({
      type: "request", sender: "qdxdriver", category, action, param: JSON.stringify(param)
    }));
  }
  const trigger = (name) => request("event", "trigger", { name });

  // The installer's messages reach the page through an event target of the host; while held they wait, in order.
  const deliver = EventTarget.prototype.dispatchEvent;
  const held = [];
  let holding = false;
  let progressPictured = !qdxDriver.holdProgress;
  // An installer event the message delivers (not an answer to a subscription, which names an event too).
  const eventOf = (data) => {
    try {
      const message = JSON.parse(String(data));
      if (message.category !== "event" || message.action !== "triggered") return null;
      const param = JSON.parse(message.param);
      return { name: String(param.name), data: JSON.parse(param.data || "{}") || {} };
    } catch (error) {
      return null;
    }
  };
  const ending = /^(Install|OverInstall)\.(Succeeded|Failed)$/;
  EventTarget.prototype.dispatchEvent = function (event) {
    if (!progressPictured && this.constructor === EventTarget && event instanceof MessageEvent) {
      const named = eventOf(event.data);
      if (holding || (named && ending.test(named.name))) {
        holding = true;
        held.push([this, event]);
        return true;
      }
    }
    return deliver.call(this, event);
  };
  function releaseHeld() {
    progressPictured = true;
    holding = false;
    for (const [target, event] of held.splice(0)) deliver.call(target, event);
  }

  // What the installer tells the page, as the page receives it.
  window.installerHost.addEventListener("message", (event) => {
    if (bridge.length < kBridgeLines) bridge.push(String(event.data).replace(/\n/g, " ").slice(0, 2000));
    const named = eventOf(event.data);
    if (!progressPictured && named && named.name === "Install.Progress.Update" && named.data.progress_percent >= 40) {
      holding = true;
    }
  });
  request("setting", "get", { name: "Installer.LogFolder" });

  // The probe of the screen shown, and its visible text.
  function probe() {
    const screen = document.getElementById(root.dataset.screen || "");
    const heading = screen && screen.querySelector("h1");
    return JSON.stringify({
      screen: root.dataset.screen || "",
      ready: root.dataset.screenReady || "",
      lang: root.lang || "",
      dir: root.dir || "",
      title: document.title,
      heading: heading ? heading.textContent.trim() : "",
      text: screen ? screen.innerText.replace(/\s+/g, " ").trim().slice(0, 1500) : ""
    });
  }

  async function finish() {
    if (finished) return;
    finished = true;
    // The last answers of the installer (a launch request has none) have had their time to arrive.
    await pause(300);
    // Within what the driver's record handler takes (256 KiB).
    await record(qdxDriver.prefix + "bridge", bridge.join("\n").slice(0, 250000));
  }

  async function onScreen(screen) {
    if (!screen || seen.has(screen)) return;
    seen.add(screen);
    // A screen that never showed its data is pictured under another name, which the test misses.
    await until(() => root.dataset.screenReady === "1" || root.dataset.screen !== screen);
    if (screen === "progress" && !progressPictured) await until(() => holding);
    await painted();
    const settled = root.dataset.screen === screen && root.dataset.screenReady === "1";
    if (qdxDriver.shots.includes(screen)) {
      const name = qdxDriver.prefix + screen + (settled ? "" : "-unsettled");
      await record(name, probe());
      await shoot(name);
    }
    if (screen === "progress" && !progressPictured) releaseHeld();
    if (screen === "welcome" && qdxDriver.mode === "look") {
      await finish();
      trigger("Flow.Exit");
    } else if (screen === "welcome") {
      const accept = document.getElementById("accept");
      if (!accept.checked) accept.click();
      document.getElementById("install").click();
    } else if (screen === "success" && qdxDriver.mode === "launch") {
      const open = document.getElementById("open");
      if (open) {
        await finish();
        open.click();
      } else {
        trigger("Flow.Launch.InstalledApp");
        await finish();
        trigger("Flow.Exit");
      }
    } else if (screen === "success" || screen === "failure") {
      await finish();
      trigger("Flow.Exit");
    }
  }
  // The screen is read when it changes, not when its turn comes: a screen shown only while an earlier one was being
  // handled is still handled (it may be pictured after the page has moved on, under its "-unsettled" name).
  const next = () => {
    const screen = root.dataset.screen;
    queue = queue.then(() => onScreen(screen));
  };
  new MutationObserver(next).observe(root, { attributes: true, attributeFilter: ["data-screen"] });
  next();
})();
