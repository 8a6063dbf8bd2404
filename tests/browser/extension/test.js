// Connects to the native host, sends init and reports the first reply (or the failures) to the
// test's local server. The first message is retried while the extension and host start.
const HOST = "org.tandril.larkspur";
const ATTEMPTS = 20;

function report(result) {
  document.getElementById("out").textContent = JSON.stringify(result);
  fetch("http://127.0.0.1:" + REPORT_PORT + "/result", {
    method: "POST",
    headers: {"Content-Type": "text/plain"},
    body: JSON.stringify(result),
  }).catch(() => setTimeout(() => report(result), 500));
}

function attempt(n) {
  let answered = false;
  let port;
  try {
    port = chrome.runtime.connectNative(HOST);
  } catch (e) {
    retry(n, String(e));
    return;
  }
  port.onMessage.addListener((message) => {
    answered = true;
    report({ok: true, attempt: n, reply: message});
    port.disconnect();
  });
  port.onDisconnect.addListener(() => {
    if (!answered)
      retry(n, chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected");
  });
  port.postMessage({type: 0, version: "test", userAgent: navigator.userAgent,
                    environment: {methodPermissionRequests: true, probe: n}});
  // A host that starts but never answers counts as a failed attempt too.
  setTimeout(() => { if (!answered) { try { port.disconnect(); } catch (e) {} retry(n, "timeout"); } }, 5000);
}

let lastTried = 0;
function retry(n, why) {
  if (n !== lastTried)
    return;  // this attempt was already retried
  if (n >= ATTEMPTS) {
    report({ok: false, error: why});
    return;
  }
  lastTried = n + 1;
  setTimeout(() => attempt(n + 1), 500);
}

lastTried = 1;
attempt(1);
