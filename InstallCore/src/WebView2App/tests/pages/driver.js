// A test's driver script: asks for pictures of the page and reports each answer through the page's bridge.
(function () {
  const host = window.installerHost;
  window.qdxTestScreenshotTaken = (name, written) => host.postMessage("shot:" + name + ":" + written);
  const shoot = (name) => window.webkit.messageHandlers.qdxTestScreenshot.postMessage(name);
  host.addEventListener("message", (event) => {
    if (event.data === "shoot") shoot("bridge-page");
    else if (event.data === "shoot-bad") shoot("../escape");
  });
  host.postMessage("driver-ready");
})();
