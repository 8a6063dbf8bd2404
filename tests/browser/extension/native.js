// What the test pages share: reporting to the test's local server, and a connection to a native
// host whose replies are matched to requests one at a time.

function report(page, result) {
  result.page = page;
  document.getElementById("out").textContent = JSON.stringify(result).slice(0, 2000);
  fetch("http://127.0.0.1:" + REPORT_PORT + "/result", {
    method: "POST",
    headers: {"Content-Type": "text/plain"},
    body: JSON.stringify(result),
  }).catch(() => setTimeout(() => report(page, result), 500));
}

// send(message) resolves with the next reply; events of an add-in (type 15) are kept in `replies`
// only, and long replies sent in chunks (type 17) are joined first.
function connectHost(host, page) {
  const port = chrome.runtime.connectNative(host);
  const replies = [];
  let queryId = 0;
  let pending = null;
  let pieces = [];
  port.onMessage.addListener((message) => {
    if (message.type === 17) {
      pieces.push(message.chunk);
      if (message.num !== message.count) return;
      message = JSON.parse(pieces.join(""));
      pieces = [];
    }
    replies.push(message);
    if (message.type !== 15 && pending) {
      const next = pending;
      pending = null;
      next(message);
    }
  });
  port.onDisconnect.addListener(() => {
    const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "disconnected";
    report(page, {ok: false, error: why, replies: replies.map((r) => r.type)});
  });
  const send = (message) => new Promise((resolve) => {
    pending = resolve;
    port.postMessage(message);
  });
  return {
    port: port,
    replies: replies,
    send: send,
    nextQueryId: () => ++queryId,
    call: (clsId, method, params) =>
        send({type: 2, cls_id: clsId, method: method, params: params, query_id: ++queryId}),
  };
}
