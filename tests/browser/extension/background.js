// Opens the test page once the extension is ready, so the page never races the extension's start.
// The test's config.js names the page: martenhost's when it carries the MARTEN settings, plover's
// with the PLOVER settings.
importScripts("config.js");
chrome.runtime.onInstalled.addListener(() => {
  const page = typeof PLOVER !== "undefined" ? "plover.html"
             : typeof MARTEN !== "undefined" ? "marten.html" : "test.html";
  chrome.tabs.create({url: chrome.runtime.getURL(page)});
});
