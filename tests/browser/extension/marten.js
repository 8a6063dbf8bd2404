// Starts martenhost, loads libmarten's component and signs a text with CMSSign; every reply
// goes to the test's local server, which checks the signature with openssl.
const HOST = "org.tandril.martenhost";

function run() {
  const host = connectHost(HOST, "marten");
  (async () => {
    await host.send({type: 0, version: "test", userAgent: navigator.userAgent});
    await host.call(0, "loadAddIn", ["AddIn.Crypto", "list"]);
    const created = await host.call(0, "createInstance", ["AddIn.Crypto.Marten"]);
    const site = created.retVal.cls_id;
    await host.call(site, "callExt", ["CreateCryptoManager", "", MARTEN.provider, MARTEN.providerType]);
    const signed = await host.call(site, "callExt",
                                   ["CMSSign", MARTEN.text, MARTEN.certificate, "", 0, false, 1]);
    const errors = await host.call(site, "getPropertyValue", ["ErrorList"]);
    report("marten", {ok: signed.type === 3, signed: signed, errors: errors,
                      replies: host.replies.map((r) => r.type)});
    host.port.disconnect();
  })().catch((e) => report("marten", {ok: false, error: String(e), replies: host.replies.map((r) => r.type)}));
}

run();
