// Starts plover, creates its root object and a crypto manager on the provider the test names, and
// signs a buffer with the signer certificate; the replies go to the test's local server, which
// checks the signature with openssl.
const HOST = "org.tandril.plover";

function run() {
  const host = connectHost(HOST, "plover");
  (async () => {
    await host.send({type: 0, version: "test", userAgent: navigator.userAgent});
    const root = await host.send({type: 4, create: "CryptoToolsManager", query_id: host.nextQueryId()});
    const manager = await host.call(root.cls_id, "ctorCryptoManager",
                                    ["", PLOVER.provider, PLOVER.providerType, 0, 80320]);
    if (manager.type !== 3) throw new Error("ctorCryptoManager: " + JSON.stringify(manager));
    const signer = await host.call(root.cls_id, "ctorCertificate", [PLOVER.certificate, 80320]);
    if (signer.type !== 3) throw new Error("ctorCertificate: " + JSON.stringify(signer));
    const signed = await host.call(manager.retVal.cls_id, "signBB",
                                   [PLOVER.data, {cls_id: signer.retVal.cls_id}, 1]);
    report("plover", {ok: signed.type === 3, root: root, signed: signed,
                      replies: host.replies.map((r) => r.type)});
    host.port.disconnect();
  })().catch((e) => report("plover", {ok: false, error: String(e), replies: host.replies.map((r) => r.type)}));
}

run();
