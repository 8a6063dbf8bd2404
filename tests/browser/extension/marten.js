// Starts martenhost, loads libmarten's component and signs a text with CMSSign; every reply
// goes to the test's local server, which checks the signature with openssl.
const HOST = "org.tandril.martenhost";

function report(result) {
  result.page = "marten";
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
  port.onMessage.addListener((message) => {
    replies.push(message);
    // Events (type 15) may come between a request and its reply.
    if (message.type !== 15 && pending) {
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
    await call(0, "loadAddIn", ["AddIn.Crypto", "list"]);
    const created = await call(0, "createInstance", ["AddIn.Crypto.Marten"]);
    const site = created.retVal.cls_id;
    await call(site, "callExt", ["CreateCryptoManager", "", MARTEN.provider, MARTEN.providerType]);
    const signed = await call(site, "callExt",
                              ["CMSSign", MARTEN.text, MARTEN.certificate, "", 0, false, 1]);
    const errors = await call(site, "getPropertyValue", ["ErrorList"]);
    report({ok: signed.type === 3, signed: signed, errors: errors,
            replies: replies.map((r) => r.type)});
    port.disconnect();
  })().catch((e) => report({ok: false, error: String(e), replies: replies}));
}

run();
