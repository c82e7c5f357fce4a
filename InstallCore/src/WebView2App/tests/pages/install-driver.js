// The end-to-end test's driver: pictures every screen the installer's page shows and answers it as a user would.
// The test puts window.qdxDriver in front of this script: the screens to picture ("shots"), the pictures' name prefix,
// the page direction to wait for, and the mode ("install" walks through, "look" leaves from the welcome screen).
(function () {
  const seen = new Set();
  let queue = Promise.resolve();
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  // Waits for a state of the page, for at most about ten seconds; whether it came.
  async function until(condition) {
    for (let i = 0; i < 200 && !condition(); ++i) await pause(50);
    return condition();
  }
  function shoot(name) {
    return new Promise((resolve) => {
      window.qdxTestScreenshotTaken = (taken, written) => { if (taken === name) resolve(written); };
      window.webkit.messageHandlers.qdxTestScreenshot.postMessage(name);
    });
  }
  function trigger(name) {
    window.installerHost.postMessage(JSON.stringify({
      type: "request", sender: "page", category: "event", action: "trigger", param: JSON.stringify({ name })
    }));
  }
  async function onScreen(screen) {
    if (!screen || seen.has(screen)) return;
    seen.add(screen);
    // A screen that never reached the expected state is pictured under another name, which the test misses.
    let settled = true;
    if (screen === "welcome") {
      settled = await until(() => document.getElementById("product").textContent !== "" &&
                                  document.documentElement.dir === qdxDriver.direction);
    }
    if (screen === "progress") {
      // The bar once the installer has reported some progress, unless the installation ends first.
      await until(() => document.getElementById("progress-percent").textContent !== "0" ||
                        document.body.dataset.screen !== "progress");
    }
    await painted();
    if (qdxDriver.shots.includes(screen)) await shoot(qdxDriver.prefix + screen + (settled ? "" : "-unsettled"));
    if (screen === "welcome" && qdxDriver.mode === "look") {
      trigger("Flow.Exit");
    } else if (screen === "welcome") {
      document.getElementById("accept").click();
      document.getElementById("install").click();
    } else if (screen === "success" || screen === "failure") {
      document.querySelector("#" + screen + " button").click();
    }
  }
  // The screen is read when it changes, not when its turn comes: a screen shown only while an earlier one was being
  // handled is still handled (it may be pictured after the page has moved on).
  const next = () => {
    const screen = document.body.dataset.screen;
    queue = queue.then(() => onScreen(screen));
  };
  new MutationObserver(next).observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });
  next();
})();
