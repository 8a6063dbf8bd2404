// Starts plover, creates its root object and a crypto manager on the provider the test names, and
// signs a buffer with the signer certificate; the replies go to the test's local server, which
// checks the signature with openssl.
const HOST = "org.tandril.plover";

function report(result) {
  result.page = "plover";
  document.getElementById("out").textContent = JSON.stringify(result).slice(0, 2000);
  fetch("http://127.0.0.1:" + REPORT_PORT + "/result", {
    method: "POST",
    headers: {"Content-Type": "text/plain"},
    body: JSON.stringify(result),
  }).catch(() => setTimeout(() => report(result), 500));
}

function run() {
  const port = chrome.runtime.connectNative(HOST);
  const replies = [];
  let queryId = 0;
  let pending = null;
  let pieces = [];
  port.onMessage.addListener((message) => {
    // Long replies arrive as chunks (type 17) of the reply's text.
    if (message.type === 17) {
      pieces.push(message.chunk);
      if (message.num !== message.count) return;
      message = JSON.parse(pieces.join(""));
      pieces = [];
    }
    replies.push(message.type);
    if (pending) {
      const next = pending;
      pending = null;
      next(message);
    }
  });
  port.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
    report({ok: false, error: why, replies: replies});
  });
  const send = (message) => new Promise((resolve) => {
    pending = resolve;
    port.postMessage(message);
  });
  const call = (clsId, method, params) =>
      send({type: 2, cls_id: clsId, method: method, params: params, query_id: ++queryId});

  (async () => {
    await send({type: 0, version: "test", userAgent: navigator.userAgent});
    const root = await send({type: 4, create: "CryptoToolsManager", query_id: ++queryId});
    const manager = await call(root.cls_id, "ctorCryptoManager",
                               ["", PLOVER.provider, PLOVER.providerType, 0, 80320]);
    if (manager.type !== 3) throw new Error("ctorCryptoManager: " + JSON.stringify(manager));
    const signer = await call(root.cls_id, "ctorCertificate", [PLOVER.certificate, 80320]);
    if (signer.type !== 3) throw new Error("ctorCertificate: " + JSON.stringify(signer));
    const signed = await call(manager.retVal.cls_id, "signBB",
                              [PLOVER.data, {cls_id: signer.retVal.cls_id}, 1]);
    report({ok: signed.type === 3, root: root, signed: signed, replies: replies});
    port.disconnect();
  })().catch((e) => report({ok: false, error: String(e), replies: replies}));
}

run();
